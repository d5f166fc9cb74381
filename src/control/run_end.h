// The run banner and the orderly end of a run.
#pragma once

namespace nubis {

enum class EndStatus {
  Normal,   // the run finished: MPI is finalised, exit status 0
  Failure   // an error ended the run: after the end banner every process is aborted (status 65)
};

// Prints the end banner (rank 0), closes the run's files, writes "stopped" to "notify" in
// "evolution" runs, and ends the process. A failure also ends every other process, so that no
// process is left waiting for one that has stopped.
[[noreturn]] void endrun(EndStatus status = EndStatus::Normal);

// Prints the run banner on the report channel (and the run lines on the screen).
void labrun();

// Source revision and build stamp printed by the banner ("Mmm dd yyyy", "hh:mm:ss").
const char* build_revision();
const char* build_date();
const char* build_time();

}  // namespace nubis
