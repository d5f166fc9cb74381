// The "initial" command: a new run from the answer file "setup.txt".
#pragma once

#include "common/ftext.h"

namespace nubis {

// The kind of initialisation as answered: "scratch" (or "s") builds a new particle set, "exist"
// (or "e") merges two dumps.
struct Task {
  FText<7> inittype;
};
inline namespace blocks {
extern Task task;
}  // namespace blocks

// newrun (declared with the other command routines in control/commands.h) reads the head of
// "setup.txt" on the answer channel: line 1 the run name (20 characters), line 2 the kind of
// initialisation (7 characters), line 3 the name of the first dump (7 characters; for a merge
// lines 3 to 5 name the two dumps and the result). A new set-up then runs the set-up dialogue on
// the rest of the file, writes the first dump and the parameter and result reports, and ends the
// run.

}  // namespace nubis
