// The start of a run for the dump-tool tests: the one-block dump "sph0000" and the parameter
// file "SPH" of a self-gravitating isothermal sphere, written by the sphere_start program, and the
// particles of a dump read back by identifier.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/storage.h"
#include "dump/dump.h"
#include "support/run_program.h"

namespace nubis::test {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A sphere of `across` particles across a diameter (552 for 10) in a fresh directory.
inline std::string sphere_run(const std::string& name, int across = 10) {
  const std::string dir = fresh_dir(name);
  const ProgramResult start = run_program({SPHERE_START, dir, std::to_string(across)}, dir);
  EXPECT_EQ(start.exit_code, 0) << start.out << start.err;
  return dir;
}

// One particle of a dump as read back.
struct Held {
  double x[3], v[3], m, h, u;
  int type;
  int slot;
};

struct ReadBack {
  std::map<std::int64_t, Held> by_id;
  int npart = 0, n1 = 0, n2 = 0, nptmass = 0, nlistinactive = 0;
  double gt = 0;
  std::int64_t iuniquemax = 0;
  std::vector<std::int64_t> sink_ids;  // in sink order
};

// Reads the full dump at `path` with the program's reader (one process keeps the whole block).
inline ReadBack read_back(const std::string& path) {
  release_blocks();
  set_particle_capacity(8192);
  allocate_blocks();
  mpiall.numproc = 1;
  mpiall.iproc = 0;
  open_records_in(11, path);
  int ierr = 0;
  rdump(11, ierr, 0);
  close_channel(11);
  ReadBack r;
  r.npart = part.npart;
  r.n1 = bodys.n1;
  r.n2 = bodys.n2;
  r.nptmass = ptmass.nptmass;
  r.nlistinactive = inactive.nlistinactive;
  r.gt = gtime.gt;
  r.iuniquemax = unique.iuniquemax;
  for (int i = 1; i <= part.npart; ++i) {
    Held p{};
    for (int c = 0; c < 3; ++c) {
      p.x[c] = part.xyzmh(c + 1, i);
      p.v[c] = part.vxyzu(c + 1, i);
    }
    p.m = part.xyzmh(4, i);
    p.h = part.xyzmh(5, i);
    p.u = part.vxyzu(4, i);
    p.type = phase.iphase(i);
    p.slot = i;
    EXPECT_TRUE(r.by_id.emplace(unique.iunique(i), p).second) << "identifier twice: " << unique.iunique(i);
  }
  for (int k = 1; k <= ptmass.nptmass; ++k) r.sink_ids.push_back(unique.iunique(ptmass.listpm(k)));
  return r;
}

}  // namespace nubis::test
