// Scenes for the set-up tests: fresh storage with the option and set-up blocks at their start,
// answers on the answer channel, and the screen sent to standard error inside death tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/random.h"
#include "control/units.h"
#include "setup/dialogue.h"
#include "setup/setup.h"
#include "setup/setup_blocks.h"
#include "support/run_program.h"

namespace nubis::setuptest {

// Fresh zero-filled storage for `capacity` particles, the units, and every scalar block the set-up
// reads back at its start.
inline void fresh_blocks(long capacity = 20000) {
  release_blocks();
  set_particle_capacity(capacity);
  allocate_blocks();
  unit();
  typef = Typef{};
  cgas = Cgas{};
  varet = Varet{};
  rbnd = Rbnd{};
  diskbd = Diskbd{};
  planet2 = Planet2{};
  planetl = Planetl{};
  polyk2 = Polyk2{};
  presb = Presb{};
  xforce = Xforce{};
  initpt = Initpt{};
  binary = Binary{};
  bodys = Bodys{};
  new_ = New{};
  setbin = Setbin{};
  setbf = Setbf{};
  polytropes = Polytropes{};
  flag = Flag{};
  bespheres = Bespheres{};
  part.npart = 0;
  ptmass.nptmass = ptmass.nptmasstot = ptmass.nptmasslocal = ptmass.iptcreate = 0;
  ptmass.hacc = ptmass.haccin = ptmass.rhocrit = ptmass.radcrit = 0;
  unique.iuniquemax = 0;
  mpichar.mpitype = "";
  logun.iread = 10;
  ran1(kSetupSeed);
}

// Writes `text` as the answer file of the running test and opens it on the answer channel.
inline void answers(const std::string& text) {
  const std::string path = test::fresh_dir("answers") + "/setup.txt";
  std::ofstream(path) << text;
  open_text_in(logun.iread, path);
}

// Inside a death test: the screen goes to standard error, where the test reads it.
inline void screen_to_stderr() {
  std::fflush(stdout);
  dup2(2, 1);
}

// Positions of the particles of slots first .. last.
struct Pos {
  double x, y, z;
};
inline Pos pos(long i) { return {part.xyzmh(1, i), part.xyzmh(2, i), part.xyzmh(3, i)}; }

}  // namespace nubis::setuptest
