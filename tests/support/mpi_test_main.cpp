// Test main of the GoogleTest programs run under mpirun: MPI started with funnelled threads (MPI
// from the master thread only, as in the program), every process runs every test, and a test that
// fails on any process fails on every process, so that all processes end with the same status.
// Process 0 prints the usual progress; the others print only their own failures.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdio>

#include "common/process.h"

namespace {

// The agreement runs on a communicator of its own, so that it can never be matched with a
// collective that a test left unfinished on another process.
MPI_Comm agreement = MPI_COMM_NULL;

class AgreeOnFailures : public ::testing::EmptyTestEventListener {
  // Called before the result printer's report of the test (listeners added later hear of the end
  // of a test first), while failures still count for the test.
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const int failed_here = info.result()->Failed() ? 1 : 0;
    int failed_anywhere = 0;
    MPI_Allreduce(&failed_here, &failed_anywhere, 1, MPI_INT, MPI_MAX, agreement);
    if (failed_anywhere && !failed_here) ADD_FAILURE() << "the test failed on another process";
  }
};

// The failures of a process other than 0, each line marked with the process number.
class FailuresOfThisProcess : public ::testing::EmptyTestEventListener {
 public:
  explicit FailuresOfThisProcess(int rank) : rank_(rank) {}
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed()) return;
    std::printf("[process %d] %s:%d: %s\n", rank_, r.file_name() ? r.file_name() : "?",
                r.line_number(), r.message());
    std::fflush(stdout);
  }

 private:
  int rank_;
};

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  if (provided < MPI_THREAD_FUNNELED) {
    std::fprintf(stderr, "MPI does not provide funnelled threads\n");
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  MPI_Comm_dup(MPI_COMM_WORLD, &agreement);
  MPI_Comm_rank(MPI_COMM_WORLD, &nubis::blocks::mpiall.iproc);
  MPI_Comm_size(MPI_COMM_WORLD, &nubis::blocks::mpiall.numproc);

  ::testing::InitGoogleTest(&argc, argv);
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  if (nubis::blocks::mpiall.iproc != 0) {
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new FailuresOfThisProcess(nubis::blocks::mpiall.iproc));
  }
  listeners.Append(new AgreeOnFailures);

  const int status = RUN_ALL_TESTS();
  MPI_Comm_free(&agreement);
  MPI_Finalize();
  return status;
}
