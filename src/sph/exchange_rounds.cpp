// The skeleton of the exchanges between processes; see exchange_rounds.h.
#include "sph/exchange_rounds.h"

namespace nubis {

RecordType::RecordType(int n, MPI_Datatype of) {
  if (!mpi_active()) return;
  MPI_Type_contiguous(n, of, &type_);
  MPI_Type_commit(&type_);
}

RecordType::~RecordType() {
  if (type_ != MPI_DATATYPE_NULL && mpi_active()) MPI_Type_free(&type_);
}

void send_listed(const void* base, MPI_Datatype record, const int* displ, int n, int dest,
                 int tag) {
  MPI_Datatype listed;
  MPI_Type_create_indexed_block(n, 1, displ, record, &listed);
  MPI_Type_commit(&listed);
  MPI_Send(base, 1, listed, dest, tag, MPI_COMM_WORLD);
  MPI_Type_free(&listed);
}

namespace {

// Size of a message in records (-1 when it is not a whole number of them).
int records_in(const MPI_Status& st, MPI_Datatype record) {
  int count = 0;
  MPI_Get_count(&st, record, &count);
  return count == MPI_UNDEFINED ? -1 : count;
}

}  // namespace

Arrival receive_within(void* dest, MPI_Datatype record, long room, int source, int tag) {
  MPI_Status st;
  MPI_Probe(source, tag, MPI_COMM_WORLD, &st);
  Arrival a;
  a.count = records_in(st, record);
  a.source = st.MPI_SOURCE;
  if (a.count < 0 || a.count > room) return a;
  MPI_Recv(dest, a.count, record, a.source, tag, MPI_COMM_WORLD, &mpireq.istatus);
  a.count = records_in(mpireq.istatus, record);
  a.taken = true;
  return a;
}

Arrival send_receive_within(const void* send, int n, MPI_Datatype send_type, int dest, void* recv,
                            MPI_Datatype recv_type, long room, int source, int tag) {
  MPI_Request req;
  MPI_Isend(send, n, send_type, dest, tag, MPI_COMM_WORLD, &req);
  const Arrival a = receive_within(recv, recv_type, room, source, tag);
  // A message left unreceived stops the run before the send is waited for.
  if (a.taken) MPI_Wait(&req, MPI_STATUS_IGNORE);
  return a;
}

}  // namespace nubis
