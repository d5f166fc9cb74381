// The skeleton of every exchange of particle data between processes.
//
// Messages are blocking point-to-point on the world communicator. Every process visits the ranks
// 0 .. numproc-1 in the same order: in its own turn it ships to the other processes in rank order
// (and takes their answers), while the others post the matching operations for that process
// only. No data are packed by hand: a shipment is one element of an indexed datatype over the
// listed slots, and a receive lands in place. Every receive first learns the size of its message
// and takes it only when it fits the room left, so that no receive writes past its array.
//
// All calls from the master thread, outside parallel regions; every process makes the same calls.
#pragma once

#include <mpi.h>

#include "common/process.h"

namespace nubis {

// True when the run has more than one MPI process (and so messages to exchange).
inline bool several_processes() { return mpi_active() && mpiall.numproc > 1; }

// Calls own() in this process's turn and other(r) in the turn of every other rank r, for
// r = 0 .. numproc-1 in order.
template <class Own, class Other>
void each_turn(Own&& own, Other&& other) {
  for (int r = 0; r < mpiall.numproc; ++r) {
    if (r == mpiall.iproc)
      own();
    else
      other(r);
  }
}

// A committed contiguous datatype of n elements of `of`, freed with the object.
class RecordType {
 public:
  RecordType(int n, MPI_Datatype of);
  ~RecordType();
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;
  operator MPI_Datatype() const { return type_; }

 private:
  MPI_Datatype type_ = MPI_DATATYPE_NULL;
};

// Sends to `dest` with `tag` the `n` records of `base` (the array's first slot) at the
// displacements displ[0 .. n-1] (slot - 1), packed in list order, as one element of an indexed
// datatype over `record`; n = 0 sends an empty message.
void send_listed(const void* base, MPI_Datatype record, const int* displ, int n, int dest,
                 int tag);

// What a receive found: the number of records of the message (-1 when it is not a whole number
// of records), its source, and whether it was taken (it fitted the room).
struct Arrival {
  int count = 0;
  int source = 0;
  bool taken = false;
};

// Waits for the message with `tag` from `source` (MPI_ANY_SOURCE: the first to arrive), reads
// its size in records of `record` and receives it into `dest` only when it holds at most `room`
// records. A message that does not fit is left unreceived: the caller stops the run. The status
// of a taken message is left in `mpireq.istatus`.
Arrival receive_within(void* dest, MPI_Datatype record, long room, int source, int tag);

// Sends `n` records of `send_type` from `send` to `dest` and receives from `source` the message
// of the same tag into `recv` when it holds at most `room` records of `recv_type`: the one
// exchange of a ring step in which every process sends and receives.
Arrival send_receive_within(const void* send, int n, MPI_Datatype send_type, int dest, void* recv,
                            MPI_Datatype recv_type, long room, int source, int tag);

}  // namespace nubis
