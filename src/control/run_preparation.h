// Preparation of a run after its parameter file is read: the start dump and the side files of an
// "evolution" run, the run state that no dump carries, and the physics tables the options need.
#pragma once

#include "common/ftext.h"
#include "common/storage.h"

namespace nubis {

// Names of the run's binary logs: 1 accretion "A", 2 removal "K", 3 injection "R", each the letter
// followed by the run name.
struct Binfile {
  FArray<FText<25>, 3> binfile{};
};
inline namespace blocks {
extern Binfile binfile;
}  // namespace blocks

// iflag 0: an "evolution" run (reads the start dump, opens the side files and "notify");
// iflag 1: a set-up, whose particles are in memory already. Every process calls it.
void preset(int iflag);

// Replaces `name` by its first 7 characters of name(1:n), a point and `irank` in three digits
// with leading zeros ("run.003"). A rank that three digits cannot hold stops the run.
void appendiproc(int n, FText<25>& name, int irank);

}  // namespace nubis
