// The program entry: start-up under MPI and OpenMP, the command words and the dispatch.
#pragma once

#include <string_view>

#include "common/ftext.h"

namespace nubis {

// Runs the start-up sequence and the command; ends the process through quit, never returns.
[[noreturn]] void program_main(int argc, char** argv);

// Starts MPI with funnelled thread support (only the master thread calls MPI) and records the
// process count and rank; stops when the library cannot give that support.
void start_mpi(int& argc, char**& argv);

// Copies command-line words 1 and 2 into the two 11-character texts (cut at 11 characters, blank
// when missing) and prints "Job: " with both on the screen.
void getcom(int argc, char** argv, FText<11>& what, FText<11>& ifile);

// The command routine that a command word selects, in dispatch order; nullptr when none does.
using CommandRoutine = void (*)();
struct CommandChoice {
  const char* name;        // "initial", "evolution", ...
  CommandRoutine routine;
  bool ends_by_endrun;     // the routine ends the run itself ("initial", "evolution", "planet")
};
const CommandChoice* choose_command(const FText<11>& what);

}  // namespace nubis
