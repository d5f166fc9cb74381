// Run preparation: start dump, side files, run state and physics tables.
#include "control/run_preparation.h"

#include "common/storage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "common/channels.h"
#include "common/options.h"
#include "common/particle_arrays.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "common/run_settings.h"
#include "common/sink_state.h"
#include "common/sph_state.h"
#include "control/error_catalogue.h"
#include "control/evolution.h"
#include "control/physics_tables.h"
#include "control/units.h"
#include "tree/external_forces.h"
#include "dump/dump.h"
#include "dump/restart.h"
#include "planets/planet_orbit.h"
#include "radiation/disc_boundary.h"
#include "radiation/interstellar.h"
#include "sph/kernel.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Binfile binfile;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::binfile);
}  // namespace

namespace {

constexpr int kDumpChannel = 11;
constexpr int kPointMassLog = 14;
constexpr int kAccretionLog = 15;
constexpr int kRemovalLog = 16;
constexpr int kInjectionLog = 17;
constexpr int kNotify = 18;

bool root() { return mpiall.iproc == 0; }

// A progress line of this process, after its rank.
template <class... A>
void progress(const A&... a) {
  writel(kScreen, mpiall.iproc, a...);
}

// Every process finds the same option that this build cannot run and stops before the run starts:
// the line once on the screen and in the run's report.
[[noreturn]] void refuse_not_built(const std::string& what) {
  const std::string line = " ERROR - " + what + " is not built yet in this version; the run cannot start.";
  if (root() && logun.iprint != kScreen) warning(line);
  stop_together(Failure(line, kScreen));
}

// Options whose physics needs routines that are not part of this build (known from the
// parameter file).
void refuse_unbuilt_options() {
  if (typef.ipdv == 4) refuse_not_built("the interstellar cooling and chemistry of energy option ipdv = 4");
  if (typef.ibound == 100 && typef.iexf == 7)
    refuse_not_built("the planet/disc-section injection tables of ibound = 100 with iexf = 7");
}

bool removal_boundary(int ibound) {
  return ibound == 8 || (ibound >= 90 && ibound <= 99) || (ibound >= 100 && ibound <= 108);
}

// A binary log of the run: rank 0 creates it empty, then every other process opens it for
// appending its own records after those already written. A file that cannot be opened stops every
// process together.
void open_shared_log(int unit, const FText<25>& name) {
  const std::string path = name.trim();
  auto open_where = [&](bool mine, OpenMode mode) {
    std::optional<Failure> failed;
    if (mine) try {
        open_records_out(unit, path, mode);
      } catch (const std::exception& e) {
        failed = Failure(free_line(mpiall.iproc, std::string(": ERROR - cannot open the log file: ") + e.what()),
                         kScreen);
      }
    stop_if_any(failed);  // also keeps the others from appending before rank 0 has created it
  };
  open_where(root(), OpenMode::Replace);
  open_where(!root(), OpenMode::Append);
}

FText<25> side_file_name(char letter) {
  return FText<25>(std::string(1, letter) + actio.namerun.str());
}

void read_start_dump() {
  const FText<11>& name = files.dumpfiles(1);
  writel(kScreen, "About to open ", name);
  // Every process opens the dump itself; all agree that they could before the collective read.
  std::optional<Failure> unopened;
  try {
    open_records_in(kDumpChannel, name.trim());
  } catch (const std::exception& e) {
    unopened = Failure(free_line(mpiall.iproc, std::string(": ERROR - cannot open the start dump: ") + e.what()),
                       kScreen);
  }
  stop_if_any(unopened);
  int ierr = 0;
  rdump_wrapper(kDumpChannel, ierr, 0);
  close_channel(kDumpChannel);
  if (ierr == 1) fatal_error("preset ", 1);
}

void open_side_files() {
  ptdump.ptfile = side_file_name('P');
  binfile.binfile(1) = side_file_name('A');
  if (ptmass.nptmasstot != 0 || ptmass.iptcreate != 0) {
    progress(": Preset ", ptdump.ptfile);
    if (root()) {
      open_records_out(kPointMassLog, ptdump.ptfile.trim(), OpenMode::Replace);
      close_channel(kPointMassLog);
    }
    open_shared_log(kAccretionLog, binfile.binfile(1));
  }
  binfile.binfile(2) = side_file_name('K');
  binfile.binfile(3) = side_file_name('R');
  if (removal_boundary(typef.ibound)) {
    open_shared_log(kRemovalLog, binfile.binfile(2));
    open_shared_log(kInjectionLog, binfile.binfile(3));
  }
  if (typef.irotpot == 1) open_shared_log(kRemovalLog, binfile.binfile(2));
  if (root()) open_text_out(kNotify, "notify", OpenMode::Replace);
}

void read_tables(int iflag) {
  writel(kScreen, "Reading tables in preset");
  const std::string dir = table_directory();
  const char encal = cgas.encal[0];
  const int ibound = typef.ibound;
  if (encal == 'r') read_opacity_tables(dir);
  if (encal == 'r' || (encal == 'i' && (ibound == 102 || ibound == 103)) || std::abs(typef.iresist) == 2 ||
      std::abs(typef.iresist) == 3)
    read_gas_tables(dir);
  if (ibound == 100) read_gap_table(dir);
  if (typef.irotpot == 1) {
    // The planet of the rotating potential at the current time.
    Pxpy& p = pxpy;
    planetpotential(p.px, p.py, p.pz, p.imigrate, p.migdist, p.pmrate, p.rorbit_orig, gtime.gt);
    writel(kScreen, "PX PY PZ");
    writel(kScreen, p.px, p.py, p.pz);
    writel(kScreen, p.imigrate, p.migdist);
    writel(kScreen, p.pmrate, p.rorbit_orig);
    writel(kScreen, gtime.gt);
  }
  vorlan.heatpl.zero();  // pages given back: they read as zero and cost nothing until used
  radtran3.uimpact.zero();
  if (typef.iplanheat == 1) read_planetesimal_heating_table(dir);
  if ((ibound == 101 || ibound == 102 || ibound == 103) && encal == 'r') {
    discboundary(ibound);
    writel(kScreen, "Disc optically thin boundary set");
  }
  if (iflag != 1 && ibound == 100 && typef.iexf == 7)
    refuse_not_built("the planet/disc-section injection tables of ibound = 100 with iexf = 7");
  // Sightlines, interstellar-field and Planck-mean tables; column densities in the gravity walk.
  init_interstellar();
  // The galactic potential's parameters (external force 8).
  if (typef.iexf == 8) read_potpar();
}

}  // namespace

void appendiproc(int n, FText<25>& name, int irank) {
  if (irank < 0 || irank > 999) fatal_on(kScreen, free_line("ERROR: string ", irank));
  const std::string head = name.str().substr(0, static_cast<std::size_t>(std::clamp(n, 0, 25)));
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%03d", irank);
  name = FText<7>(head).str() + tail;
}

void preset(int iflag) {
  const bool evolution = iflag != 1;

  // The start dump and the side files.
  if (evolution) {
    refuse_unbuilt_options();
    read_start_dump();
    open_side_files();
  }

  // Viscosity switches: a run that starts at time 0 with per-particle viscosity starts
  //    every particle at alphamin; a restart keeps the dumped values and fills only zeros.
  progress(": Preset B");
  if (typef.ivisc >= 6) {
    numpa.alphamin = numpa.alphavisc;
    numpa.alphamax = numpa.betavisc;
  }
  const bool fresh_alpha = typef.ivisc >= 6 && std::fabs(gtime.gt) < 1e-20;
  for (long i = 1; i <= part.npart; ++i)
    if (fresh_alpha || numpa.alpha(i) == 0) numpa.alpha(i) = static_cast<float>(numpa.alphamin);

  // Tree tolerance, stop request, neighbour-number limits.
  progress(": Preset C");
  btree.tolbtree = 0.5;
  stop.istop = 0;
  nlim.nlimmin = 30;
  nlim.nlimmax = 70;

  // Smallest particle mass and the masses of the two objects.
  double mmin = 1e10;
  bodys.objmass1 = bodys.objmass2 = 0;
  for (long i = 1; i <= part.npart; ++i) {
    if (is_removed(phase.iphase(i))) continue;
    const double m = part.xyzmh(4, i);
    mmin = std::min(mmin, m);
    if (unique.iunique(sort.iorder(i)) <= bodys.n1)
      bodys.objmass1 += m;
    else
      bodys.objmass2 += m;
  }
  nextmpt.pmassmin = mmin / 100;

  // Sink-creation density.
  nextmpt.rhocreate = polyk2.rhozero * ptmass.rhocrit;

  // The point masses present take the type of the initial point masses.
  progress(": Preset D ", ptmass.nptmass, initpt.initialptm);
  for (int k = 1; k <= ptmass.nptmass; ++k) {
    progress(": Preset Ds ", ptmass.nptmass, k);
    progress(": Preset Ds ", ptmass.listpm(k));
    if (initpt.initialptm < 1 || initpt.initialptm > 6) fatal_error("preset ", 2);
    phase.iphase(ptmass.listpm(k)) = static_cast<std::int8_t>(initpt.initialptm);
  }

  // Accretion vetoes, updated flags, point-mass softening and merger radius.
  progress(": Preset Da ");
  delay.notacc.zero();
  updated.iupdated.zero();
  ptsoft.hsoftpt = 2.992e11 / units.udist;
  const double rmerge = 4.1757e11 / units.udist;
  ptsoft.rmergept2 = rmerge * rmerge;
  ptsoft.iptsoft = 1;

  progress(": Preset Db ");
  useles.hmin = 0;
  progress(": Preset E");
  if (evolution) ktable();

  read_tables(iflag);

  progress(": Preset F");
}

}  // namespace nubis
