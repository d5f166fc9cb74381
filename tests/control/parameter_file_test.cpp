/*
 * Tests the writer and the reader of the parameter file as a pair that meets in the global option
 * blocks. Typically a test fills the blocks with base_options(), lays a row of combinations() over
 * them and writes a file. It then compares the text, edits single lines by index, or reads the
 * file back and compares two snapshot() copies. The blocks outlive a test, so the tests that use
 * them begin with base_options() or clear_options(), and those that change the working directory,
 * rank or output channel put it back.
 */
#include "control/parameter_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "control/units.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

// ---------------------------------------------------------------------------------------------
// Fixtures: every option the file carries, set, collected and compared.

void clear_options() {
  // Most blocks are replaced whole by a default-constructed one. Where single members are assigned
  // instead, the rest of the block keeps what an earlier test left there; actio.ifile and
  // actio.what are examples.
  typef = Typef{};
  cgas = Cgas{};
  varet = Varet{};
  cheml = Cheml{};
  tming = Tming{};
  stepopt = Stepopt{};
  init = Init{};
  recor = Recor{};
  files = Files{};
  integ = Integ{};
  numpa.alphamin = numpa.alphamax = numpa.alphavisc = numpa.betavisc = 0;
  dissi = Dissi{};
  divbcontrol = Divbcontrol{};
  rotat = Rotat{};
  expan = Expan{};
  rbnd = Rbnd{};
  diskbd = Diskbd{};
  binary = Binary{};
  crpart = Crpart{};
  presb = Presb{};
  useles = Useles{};
  xforce = Xforce{};
  planet2 = Planet2{};
  planetl = Planetl{};
  pxpy = Pxpy{};
  initpt = Initpt{};
  ptbin = Ptbin{};
  mpichar = Mpichar{};
  mpireal = Mpireal{};
  planetesimal.radplan.fill(0);
  planetesimal.rhoplan.fill(0);
  planetesimal.eccmaxplan = planetesimal.incmaxplan = 0;
  planetesimal_c = PlanetesimalC{};
  planetesimal_i.n_planetesimal_types = 0;
  planetesimal_l = PlanetesimalL{};
  prdrag = Prdrag{};
  grain = Grain{};
  ptmass.hacc = ptmass.haccin = ptmass.radcrit = ptmass.rhocrit = 0;
  ptmass.iptcreate = 0;
  ptmass.nptmasstot = 0;
  actio.namerun = "";
  actio.namenext = "";
  // Channel 6 and rank 0 are the normal state of these tests. The two tests of the run output file
  // switch to channel 9 and go back to 6 themselves.
  logun.iprint = 6;
  mpiall.iproc = 0;
}

// An adiabatic run in a sphere with no optional record.
void base_options() {
  // Clearing comes first, so a value set by an earlier row cannot survive into the next one. Rows
  // then need to state just their differences from this base.
  clear_options();
  unit();
  // The writer puts namenext, not namerun, into record 1. The name has no final digit, so the
  // reader's step to the next run name leaves it as it is and a second write can match the first
  // byte for byte.
  actio.namenext = "discA";
  files.dumpfiles(1) = "dsc0041";
  varet.statevar = "entropy";
  cgas.encal = "a";
  cheml.latomic = true;
  mpichar.mpitype = "p";
  mpireal.centrempi(1) = 0.125;
  mpireal.centrempi(2) = -2.5;
  mpireal.centrempi(3) = 1.0e-3;
  mpireal.rhorecentre = 3.75e5;
  ptbin.accradmode = "f";
  typef.ipres = 1;
  typef.igrav = -1;
  typef.ivisc = 6;
  // The file has one pair of viscosity numbers for both pairs of fields. A read sets alphamin from
  // alphavisc and alphamax from betavisc, so they must be equal here or the round trip would not
  // give the same snapshot.
  numpa.alphavisc = numpa.alphamin = 0.1;
  numpa.betavisc = numpa.alphamax = 2.0;
  divbcontrol.divbover = 1.0;
  typef.ishock = 1;
  typef.ipdv = 1;
  typef.ibound = 3;
  tming.nstep = 4;
  tming.nfullevery = 3;
  // Must be a power of two: the reader rounds this value up, so 5 would come back as 8.
  ptdump.nptdump = 16;
  integ.tolgas = 0.3;
  integ.tolptm = 0.25;
  integ.tolh = 1.0e-3;
  recor.nbindump = 41;
  tming.tmaxwall = 2880.0;
  tming.tstop = 12.5;
  // This record is written with seven decimals, 1.2345678E-02, where most real numbers get five.
  // The value uses them all, so a narrower format would show up in the layout test.
  stepopt.dtmax = 1.2345678e-2;
  init.dtini = 1.0e-5;
  diskbd.rdiskin = 0.05;
  rbnd.rmax = 1.5;
  rbnd.xmin = -1.5;
  rbnd.xmax = 1.5;
  rbnd.ymin = -1.25;
  rbnd.ymax = 1.25;
  rbnd.zmin = -0.5;
  rbnd.zmax = 0.5;
}

// Switches, counters and flags are held as double next to the real values. Such small integers are
// exact in a double, so one loop can compare them without a separate integer map.
struct Snapshot {
  std::map<std::string, double> num;
  std::map<std::string, std::string> text;
};

// The list decides what the round trip can notice: an option added to the file needs an entry
// here, or its loss goes undetected. rorbit_orig has no entry because the file does not carry it;
// the tests put it back by hand.
Snapshot snapshot() {
  Snapshot s;
  auto& n = s.num;
  n["tolrt"] = integ.tolrt;
  n["boundtemp"] = rbnd.boundtemp;
  n["bounddens"] = rbnd.bounddens;
  n["opdivisor"] = rbnd.opdivisor;
  n["iopmodel"] = rbnd.iopmodel;
  n["metallicity"] = rbnd.metallicity;
  n["latomic"] = cheml.latomic;
  for (int k = 1; k <= 3; ++k) n["centrempi" + std::to_string(k)] = mpireal.centrempi(k);
  n["rhorecentre"] = mpireal.rhorecentre;
  n["initialptm"] = initpt.initialptm;
  n["rochefrac"] = ptbin.rochefrac;
  n["iptcreate"] = ptmass.iptcreate;
  n["ipres"] = typef.ipres;
  n["igrav"] = typef.igrav;
  n["ivisc"] = typef.ivisc;
  n["alphavisc"] = numpa.alphavisc;
  n["betavisc"] = numpa.betavisc;
  n["alphamin"] = numpa.alphamin;
  n["alphamax"] = numpa.alphamax;
  n["ndivbsub"] = divbcontrol.ndivbsub;
  n["divbover"] = divbcontrol.divbover;
  n["ifcor"] = typef.ifcor;
  n["ishock"] = typef.ishock;
  n["ipdv"] = typef.ipdv;
  n["damp"] = dissi.damp;
  n["ibound"] = typef.ibound;
  n["iexf"] = typef.iexf;
  n["iexpan"] = typef.iexpan;
  n["nstep"] = tming.nstep;
  n["nfullevery"] = tming.nfullevery;
  n["nptdump"] = ptdump.nptdump;
  n["tolgas"] = integ.tolgas;
  n["tolptm"] = integ.tolptm;
  n["tolh"] = integ.tolh;
  n["nbindump"] = recor.nbindump;
  n["tmaxwall"] = tming.tmaxwall;
  n["tstop"] = tming.tstop;
  n["dtmax"] = stepopt.dtmax;
  n["dtini"] = init.dtini;
  n["omega"] = rotat.omega;
  n["vexpan"] = expan.vexpan;
  n["hmax"] = useles.hmax;
  n["pext"] = presb.pext;
  n["rdead"] = binary.rdead;
  n["fractang"] = binary.fractang;
  n["fracrad"] = binary.fracrad;
  n["nstop"] = binary.nstop;
  n["nstopmargin"] = binary.nstopmargin;
  n["nshell"] = crpart.nshell;
  n["rshell"] = crpart.rshell;
  n["radvar"] = planet2.radvar;
  n["phirange"] = planet2.phirange;
  n["flowrate"] = planet2.flowrate;
  n["sigma"] = planet2.sigma;
  n["HoverR"] = planet2.HoverR;
  n["partmass"] = planet2.partmass;
  n["centralmass"] = planet2.centralmass;
  n["ltprof"] = planetl.ltprof;
  n["tprof"] = planet2.tprof;
  n["imigrate"] = pxpy.imigrate;
  n["pmrate"] = pxpy.pmrate;
  n["migdist"] = pxpy.migdist;
  n["xmass"] = xforce.xmass;
  n["planetmass"] = xforce.planetmass;
  n["rplanet"] = planet2.rplanet;
  n["iplanheat"] = typef.iplanheat;
  n["eccmaxplan"] = planetesimal.eccmaxplan;
  n["incmaxplan"] = planetesimal.incmaxplan;
  n["rhill"] = planet2.rhill;
  n["rhill2"] = planet2.rhill2;
  n["hacc"] = ptmass.hacc;
  n["haccin"] = ptmass.haccin;
  n["radcrit"] = ptmass.radcrit;
  n["rhocrit"] = ptmass.rhocrit;
  n["coolrate"] = cgas.coolrate;
  n["rdiskin"] = diskbd.rdiskin;
  n["rmax"] = rbnd.rmax;
  n["rcyl"] = rbnd.rcyl;
  n["xmin"] = rbnd.xmin;
  n["xmax"] = rbnd.xmax;
  n["ymin"] = rbnd.ymin;
  n["ymax"] = rbnd.ymax;
  n["zmin"] = rbnd.zmin;
  n["zmax"] = rbnd.zmax;
  n["lexpdrag"] = planetesimal_l.lexpdrag;
  n["idragscheme"] = typef.idragscheme;
  n["lprdrag"] = prdrag.lprdrag;
  n["betapr"] = prdrag.betapr;
  n["n_planetesimal_types"] = planetesimal_i.n_planetesimal_types;
  for (int k = 1; k <= nplanetesimal_maxtype; ++k) {
    n["radplan" + std::to_string(k)] = planetesimal.radplan(k);
    n["rhoplan" + std::to_string(k)] = planetesimal.rhoplan(k);
  }
  n["igrowthmodel"] = grain.igrowthmodel;
  n["vfrag"] = grain.vfrag;
  n["rgrain_min"] = grain.rgrain_min;
  s.text["dumpfile"] = files.dumpfiles(1).str();
  s.text["statevar"] = varet.statevar.str();
  s.text["encal"] = cgas.encal.str();
  s.text["mpitype"] = mpichar.mpitype.str();
  s.text["accradmode"] = ptbin.accradmode.str();
  const char c = planetesimal_c.csolid[0];
  // Letters other than p and g stand for no solid section, and the file then carries nothing to
  // restore them from. Mapping them to the empty text lets the row with "x" compare equal after a
  // read.
  s.text["csolid"] = (c == 'p' || c == 'g') ? planetesimal_c.csolid.str() : "";
  return s;
}

// Equal up to the six significant digits of the file (`rel` 0: exactly).
void expect_same(const Snapshot& want, const Snapshot& got, double rel, const std::string& what) {
  // The tolerance scales with the wanted value, so a wanted 0 has to come back as exactly 0. With
  // five decimals the rounding error is at most half of 1e-5 of the value, which stays inside the
  // 1e-5 used for the first read.
  for (const auto& [name, v] : want.num) {
    const double g = got.num.at(name);
    if (rel == 0.0)
      EXPECT_EQ(g, v) << what << ": " << name;
    else
      EXPECT_NEAR(g, v, rel * std::abs(v)) << what << ": " << name;
  }
  EXPECT_EQ(got.text, want.text) << what;
}

std::string read_text(const std::string& path) { return test::read_file(path); }

void write_text(const std::string& path, const std::string& text) {
  // Binary mode keeps the line ends as given, which matters where files are compared byte for
  // byte.
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // The line end is dropped and a final one adds no empty entry, so index k is line k + 1 of the
  // file and back() is the last record. join() puts the line ends back, which makes the two
  // functions inverse for text that ends in a line end.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Reads with the screen captured; returns what was printed.
std::string read_quietly(const std::string& path) {
  // The capture has to be closed before another can start, so both calls stay together here. A
  // reader that ends the run would take the whole test program with it; bad files go through
  // read_expecting_failure() inside a death test.
  testing::internal::CaptureStdout();
  read_parameter_file(path);
  return testing::internal::GetCapturedStdout();
}

// Death-test body: the screen goes to standard error, where the death test looks for the message.
void read_expecting_failure(const std::string& path) {
  // Anything buffered is flushed before the descriptor changes hands. The redirection is not
  // undone, so this function belongs in the child process of EXPECT_EXIT.
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  read_parameter_file(path);
}

// A parameter file kept in golden/parameter_files: the writer's bytes for a switch combination
// and the files the set-up commands write for the shipped answer files.
std::string golden_file(const std::string& name) {
  // Built from the source directory given at compile time, so the path does not depend on the
  // directory the tests run in.
  return std::string(NUBIS_SOURCE_DIR) + "/tests/control/golden/parameter_files/" + name;
}

// ---------------------------------------------------------------------------------------------
// Round trip over the switch combinations: written as the kept file, read back with the same
// values, and written again byte for byte.

struct Combination {
  const char* name;
  const char* golden;  // the file the writer gives, in golden/parameter_files
  // Works on top of base_options(), which the caller has to run first.
  std::function<void()> set;
};

const std::vector<Combination>& combinations() {
  // Other tests pick rows by position (1, 2 and 4 to 9), so new rows belong at the end. A row may
  // set a conditional value only together with the switch that brings its record into the file:
  // omega without ifcor, for example, is reset to 0 by the reader and would fail the first
  // comparison.
  static const std::vector<Combination> rows = {
      {"adiabatic sphere, nothing optional", "adiabatic_sphere", [] {}},
      {"radiative transfer, rotating about z, expanding", "radiative_rotating_expanding",
       [] {
         cgas.encal = "r";
         integ.tolrt = 1.0e-4;
         // Has to be exactly 1 for the reader to accept the record; 1.0000001 is refused in
         // OptionErrorsStopTheRun. Written as 1.00000E+00 it reads back without loss.
         rbnd.boundtemp = 1.0;
         rbnd.bounddens = 2.5e-21;
         rbnd.opdivisor = 3.0;
         rbnd.iopmodel = 12;
         rbnd.metallicity = 0.5;
         typef.ifcor = 1;
         rotat.omega = 0.75;
         typef.iexpan = 1;
         expan.vexpan = 0.04;
       }},
      {"cooling, rotating about x, external pressure, Roche radii, sinks merged away", "cooling_external_pressure",
       [] {
         cgas.encal = "c";
         cgas.coolrate = 7.5;
         typef.ifcor = 2;
         rotat.omega = -1.5;
         typef.ibound = 7;
         rbnd.rmax = 0;
         rbnd.rcyl = 0.75;
         useles.hmax = 0.2;
         presb.pext = 3.25e-3;
         ptbin.accradmode = "v";
         ptbin.rochefrac = 0.8;
         initpt.initialptm = 1;  // point masses at the start, all merged away since:
         // The accretion radii and critical values below are still expected back, so their records
         // must not depend on the current number of point masses.
         ptmass.nptmasstot = 0;
         ptmass.iptcreate = 2;
         ptmass.hacc = 5.0e-3;
         ptmass.haccin = 1.0e-3;
         ptmass.radcrit = 0.01;
         ptmass.rhocrit = -1.0e-13;
       }},
      {"isothermal, accreting boundary", "isothermal_accreting",
       [] {
         cgas.encal = "i";
         typef.ipdv = 0;
         typef.ishock = 0;
         typef.ibound = 8;
         binary.rdead = 0.1;
         binary.fractang = 0.5;
         binary.fracrad = -0.25;
         binary.nstop = 120000;
         binary.nstopmargin = 500;
       }},
      {"injection shells", "injection_shells",
       [] {
         typef.ibound = 93;
         binary.rdead = 0.2;
         binary.fractang = 1.0;
         binary.fracrad = 0.0;
         crpart.nshell = 4;
         crpart.rshell = 2.5;
       }},
      {"disc section inflow, central star", "disc_section_inflow",
       [] {
         typef.ibound = 100;
         rbnd.rmax = 0;
         rbnd.rcyl = 2.0;
         planet2.radvar = 0.4;
         planet2.phirange = 0.785398;
         planet2.flowrate = 1.0e-6;
         planet2.sigma = 2.0e-4;
         planet2.HoverR = 0.05;
         planet2.partmass = 1.0e-9;
         // Must equal xmass below, since the reader ends the run when the two masses differ. The
         // same holds for the other rows that have both an external force mass and a central mass.
         planet2.centralmass = 1.0;
         typef.iexf = 5;
         xforce.xmass = 1.0;
       }},
      {"disc with planet potential, temperature law, prescribed migration", "disc_planet_migration",
       [] {
         typef.ibound = 102;
         rbnd.rmax = 0;
         rbnd.rcyl = 2.5;
         planetl.ltprof = true;
         planet2.tprof = -0.5;
         planet2.sigma = 1.0e-3;
         planet2.HoverR = 0.07;
         planet2.partmass = 2.0e-10;
         planet2.centralmass = 1.0;
         pxpy.imigrate = 1;
         pxpy.pmrate = -1.0e-6;
         pxpy.rorbit_orig = 1.0;
         // In memory migdist is a duration, in the file a stopping radius: 1.0 + (-1.0e-6)(2.0e5)
         // = 0.8. That is why rate, duration and set-up orbit have to be given together.
         pxpy.migdist = 2.0e5;  // stops at radius 0.8
         typef.iexf = 6;
         xforce.xmass = 1.0;
         // Nine significant digits, as many as the planet mass record holds with its eight
         // decimals.
         xforce.planetmass = 1.23456789e-3;
         planet2.rplanet = 1.0e-4;
       }},
      {"disc with planet sink, no temperature law", "disc_planet_sink",
       [] {
         typef.ibound = 103;
         rbnd.rmax = 0;
         rbnd.rcyl = 2.5;
         planet2.sigma = 1.0e-3;
         planet2.HoverR = 0.07;
         planet2.partmass = 2.0e-10;
         planet2.centralmass = 0.0;
         initpt.initialptm = 5;
         planet2.rhill = 0.5;
         planet2.rhill2 = 0.25;
         ptmass.hacc = 1.0e-3;
         ptmass.haccin = 1.0e-3;
       }},
      {"disc section with planetesimals", "disc_section_planetesimals",
       [] {
         typef.ibound = 104;
         rbnd.rmax = 0;
         rbnd.rcyl = 3.0;
         planet2.radvar = 0.3;
         planet2.phirange = 6.28319;
         planet2.sigma = 1.5e-3;
         planet2.HoverR = 0.05;
         planet2.partmass = 3.0e-10;
         planet2.centralmass = 1.0;
         typef.iexf = 7;
         xforce.xmass = 1.0;
         xforce.planetmass = 3.0e-6;
         planet2.rplanet = 2.0e-5;
         typef.iplanheat = 1;
         planetesimal.eccmaxplan = 0.01;
         planetesimal.incmaxplan = 0.005;
         planetesimal_c.csolid = "p";
         planetesimal_l.lexpdrag = true;
         typef.idragscheme = 2;
         prdrag.lprdrag = true;
         prdrag.betapr = 0.1;
         planetesimal_i.n_planetesimal_types = 3;
         // Radii in cm and densities in g/cm^3, the units of the file. Dividing by udist and udens
         // gives code units, so the records show round numbers such as 1.00000E+05. The plain
         // arrays start at 0 and the option arrays at 1, hence k - 1.
         const double r[] = {1.0e5, 1.0e6, 1.0e7}, rho[] = {1.0, 2.0, 3.0};
         for (int k = 1; k <= 3; ++k) {
           planetesimal.radplan(k) = r[k - 1] / units.udist;
           planetesimal.rhoplan(k) = rho[k - 1] / units.udens;
         }
       }},
      {"disc section with temperature law and grain growth", "disc_section_grains",
       [] {
         typef.ibound = 105;
         rbnd.rmax = 0;
         rbnd.rcyl = 3.0;
         planetl.ltprof = true;
         planet2.tprof = -0.75;
         planet2.radvar = 0.3;
         planet2.phirange = 1.5;
         planet2.sigma = 1.5e-3;
         planet2.HoverR = 0.05;
         planet2.partmass = 3.0e-10;
         planet2.centralmass = 0.0;
         planetesimal_c.csolid = "g";
         grain.igrowthmodel = 2;
         // A speed in cm/s becomes code units by utime / udist, the reverse of the factor the
         // writer applies. The sign survives the conversion and carries a meaning of its own: a
         // negative value switches fragmentation off.
         grain.vfrag = -1.0e3 * units.utime / units.udist;
         grain.rgrain_min = 1.0e-4 / units.udist;
       }},
      {"cylinder", "cylinder",
       [] {
         typef.ibound = 2;
         rbnd.rmax = 0;
         rbnd.rcyl = 1.75;
       }},
      {"sphere of type 6 with a cylinder wall force", "sphere_type6",
       [] {
         typef.ibound = 6;
         typef.iexf = 10;  // a cylinder wall as external force
       }},
      {"no boundary, rmax equal to rcyl", "no_boundary",
       [] {
         typef.ibound = 0;
         diskbd.rdiskin = 0;
         rbnd.rmax = 4.0;
         rbnd.rcyl = 4.0;
       }},
      {"values wider than their fields", "wide_values",
       [] {
         tming.nstep = 150;
         tming.nfullevery = 250;
         // 1048576 has seven digits, one more than the six columns this counter takes in the
         // layout test. It is also a power of two, so the reader's rounding leaves it alone.
         ptdump.nptdump = 1 << 20;
         recor.nbindump = 123456;
         // The viscosity record prints three decimals. 123.5 and -45.25 fit into that exactly; a
         // value such as 0.1234 would return as 0.123 and fail the comparison.
         numpa.alphavisc = numpa.alphamin = 123.5;
         numpa.betavisc = numpa.alphamax = -45.25;
         // Needs an exponent of three digits, as does phirange with 1.0e150 below; the reader has
         // to understand whatever form the writer gives them.
         mpireal.rhorecentre = 1.0e-120;
         typef.ibound = 100;
         rbnd.rmax = 0;
         rbnd.rcyl = 2.0;
         planet2.radvar = -0.4;  // negative in an 11-column field
         planet2.phirange = 1.0e150;
         planetesimal_c.csolid = "x";  // no solid section
       }},
  };
  return rows;
}

TEST(ParameterFile, RoundTripOverSwitchCombinations) {
  const std::string dir = test::fresh_dir("parameter_roundtrip");
  int row = 0;
  for (const Combination& c : combinations()) {
    SCOPED_TRACE(c.name);
    const std::string first = dir + "/first" + std::to_string(row);
    const std::string second = dir + "/second" + std::to_string(row++);
    base_options();
    c.set();
    Snapshot want = snapshot();
    // Saved before the blocks are cleared, because the parameter file cannot bring it back.
    const double rorbit = pxpy.rorbit_orig;
    write_parameter_file(first);
    EXPECT_EQ(read_text(first), read_text(golden_file(c.golden)));

    // Read into cleared blocks; the restart then supplies the set-up orbit from the dump.
    clear_options();
    // From here on the values can come only from the file or from the reader's defaults, so an
    // option that the writer dropped shows up as a difference.
    unit();
    read_quietly(first);
    EXPECT_EQ(actio.namerun, "discA");
    EXPECT_EQ(actio.namenext, "discA");
    pxpy.rorbit_orig = rorbit;
    // The reader leaves the stopping radius in migdist, and this call turns it into a duration
    // using rorbit_orig, so the orbit has to be set first. Without the call the comparison would
    // see 0.8 in place of 2.0e5. It runs for rows without migration too, where migdist has to stay
    // 0.
    migration_duration_from_stop_radius();
    const Snapshot got = snapshot();
    expect_same(want, got, 1e-5, "first read");

    // Written after the conversion, since the writer expects a duration in migdist and works out
    // the radius from it. Rounding happened in the first write; writing the rounded values again
    // must not move a digit.
    write_parameter_file(second);
    EXPECT_EQ(read_text(second), read_text(first));
    clear_options();
    unit();
    read_quietly(second);
    pxpy.rorbit_orig = rorbit;
    migration_duration_from_stop_radius();
    // Both files hold the same bytes by now, so the values must agree exactly and no tolerance is
    // given.
    expect_same(got, snapshot(), 0.0, "second read");
  }
}

// The files the set-up commands leave for the example and the physics problems: read and written
// again, every byte is kept (none of these run names ends in a digit, so the next run keeps it),
// and the values read back are the same.
TEST(ParameterFile, SetUpFilesReadAndWrittenAgainUnchanged) {
  const std::string dir = test::fresh_dir("parameter_setup_files");
  for (const char* name : {"setup_cloud", "setup_boss-bodenheimer", "setup_energy", "setup_rotating",
                           "setup_free_fall"}) {
    SCOPED_TRACE(name);
    const std::string kept = read_text(golden_file(name));
    // Two empty texts would compare equal, so an empty kept file ends the test here.
    ASSERT_FALSE(kept.empty());
    clear_options();
    unit();
    read_quietly(golden_file(name));
    const Snapshot first = snapshot();
    write_parameter_file(dir + "/p");
    // Unlike the round trip above, the starting point is a kept file and not values set in memory.
    // The file's own spacing and digits therefore have to be exactly what the writer produces.
    EXPECT_EQ(read_text(dir + "/p"), kept);
    clear_options();
    unit();
    read_quietly(dir + "/p");
    expect_same(first, snapshot(), 0.0, name);
  }
}

// The layouts the writer must give, labels included, for a file with many optional records.
TEST(ParameterFile, WriterLayout) {
  const std::string dir = test::fresh_dir("parameter_layout");
  base_options();
  // Laid over the base before the changes below, which add the dead particle boundary, the
  // velocity record and the four point mass records. Together with the transfer record this covers
  // many of the optional records in one file.
  combinations()[1].set();  // radiative, rotating, expanding
  typef.ibound = 8;
  binary.rdead = 0.1;
  binary.fractang = 0.5;
  binary.fracrad = -0.25;
  binary.nstop = 120000;
  binary.nstopmargin = 500;
  ptmass.iptcreate = 1;
  ptmass.hacc = 5.0e-3;
  ptmass.haccin = 1.0e-3;
  ptmass.radcrit = 0.01;
  ptmass.rhocrit = 1.0e-13;
  // In the expected text the code values 0.75 and 0.04 appear as 5.04234E-14 and 8.29902E+02:
  // omega is divided by utime, and the expansion velocity is multiplied by udist / utime. The dump
  // name line has no padding, while the run name is filled up to 20 columns.
  write_parameter_file(dir + "/p");
  const std::string want =
      "discA               \n"
      "dsc0041\n"
      "entropy\n"
      "Brho\n"
      "r\n"
      "   1.00000E-04  1.00000E+00  2.50000E-21  3.00000E+00 12  5.00000E-01 Implicit radiative transfer"
      " tolerance, boundtemp, bounddens, opacity divisor, opacity model, metallicity\n"
      "a\n"
      "p  1.250000000E-01 -2.500000000E+00  1.000000000E-03  3.750000000E+05  Type of MPI decomposition "
      "(s)phere, (d)isc, (c)artesian with origin\n"
      "   0  Point Masses Initially\n"
      "f  Variable:Roche,Sep/Fixed Accretion Radii (v/s/f)\n"
      "   1  Point Mass Creation\n"
      "   1  Pressure\n"
      "  -1  Self-gravity (1=on, 0=off, -1=no back-reaction on sinks from gas,etc)\n"
      "   6  0.100  2.000  0.000  0.000 Artificial Viscosity & Resistivity\n"
      "   0  1.000  0  0.000  MHD: DivB-Subcycles, DivB-Overclean, Ohmic Resistivity "
      "(1=const,2,3=func,4=Ferrox; Negative is implicit),eta\n"
      "   1  Coriolis Forces\n"
      "   1  Heating from Shocks\n"
      "   1  PdV\n"
      "   0.00000E+00  Damping\n"
      "   8  Boundry\n"
      "   0  External Forces\n"
      "   1  Expansion\n"
      "   4  Binary Dump Every N Max Time Steps\n"
      "   3  Full Binary Dump Every N Binary Dumps\n"
      "    16  N Ptmass Dumps Per Max Timestep\n"
      "   3.00000E-01  2.50000E-01  1.00000E-03 Tolerance (Gas, Ptmass, Smooth Len)\n"
      "    41  Binary Dump Counter\n"
      "   2.88000E+03  Max Time (min) (Status Written)\n"
      "   1.25000E+01  Max Dynamic Time\n"
      "   1.2345678E-02  Max Timestep\n"
      "   1.00000E-05  Initial Timestep\n"
      "   5.04234E-14  Omega\n"
      "   8.29902E+02  Expansion Velocity\n"
      "   1.00000E-01  Dead Particle Boundary\n"
      "   5.00000E-01 -2.50000E-01 120000    500  New Particle Velocities And Nstop\n"
      "   5.00000E-03  Outer Accretion Radius\n"
      "   1.00000E-03  Inner Accretion Radius\n"
      "   1.00000E-02  Critical Radius\n"
      "   1.00000E-13  Critical Density\n"
      "  5.00000E-02  1.50000E+00 -1.50000E+00  1.50000E+00 -1.25000E+00  1.25000E+00 -5.00000E-01  5.00000E-01\n";
  EXPECT_EQ(read_text(dir + "/p"), want);
  // The conversions behind the two physical values: rad/s and cm/s.
  EXPECT_NEAR(0.75 / units.utime, 5.04234e-14, 1e-19);
  EXPECT_NEAR(0.04 * units.udist / units.utime, 829.902, 1e-3);
}

TEST(ParameterFile, SolidSectionLayout) {
  const std::string dir = test::fresh_dir("parameter_solid_layout");
  base_options();
  combinations()[8].set();  // planetesimals
  write_parameter_file(dir + "/p");
  std::vector<std::string> l = lines_of(read_text(dir + "/p"));
  // The solid section of this row has nine lines: five up to the grain beta, the number of types,
  // and one line for each of the three types. It closes the file, so counting from the end does
  // not depend on the optional records before it.
  const std::vector<std::string> tail(l.end() - 9, l.end());
  const std::vector<std::string> want = {
      "p     Planetesimal or dust grain info (p/g)",
      "  T   Explicit planetesimal-gas drag (T/F)",
      "   2  Drag scheme (0,1,2)",
      "  T   PR-drag & rad. pres. switch",
      "   1.00000E-01 Grain beta (Burns et al. 1979)",
      "   3  Number of planetesimal types",
      "      1.00000E+05  1.00000E+00 planetesimal radius (cm), density (g/cm^3)",
      "      1.00000E+06  2.00000E+00 planetesimal radius (cm), density (g/cm^3)",
      "      1.00000E+07  3.00000E+00 planetesimal radius (cm), density (g/cm^3)"};
  EXPECT_EQ(tail, want);
  // Counted from the end: nine solid lines, the boundary record at size - 10, then inclination,
  // eccentricity, heating, planet radius, planet mass at size - 15 and the external mass at size -
  // 16.
  EXPECT_EQ(l[l.size() - 16], "   1.00000E+00  External Forces Mass");
  EXPECT_EQ(l[l.size() - 15], "   3.00000000E-06  Planet Mass");

  // Starts over from the base, because the next row would otherwise inherit the drag switches and
  // planetesimal types of the row before.
  base_options();
  combinations()[9].set();  // grain growth
  write_parameter_file(dir + "/g");
  l = lines_of(read_text(dir + "/g"));
  // Six lines here, since the drag switch is F and the drag scheme record is therefore left out.
  // Likewise there is no grain beta line after the second F.
  const std::vector<std::string> gtail(l.end() - 6, l.end());
  const std::vector<std::string> gwant = {
      "g     Planetesimal or dust grain info (p/g)",
      "  F   Explicit planetesimal-gas drag (T/F)",
      "  F   PR-drag & rad. pres. switch",
      "  2   Growth model (1:monodisperse 2:polydisperse)",
      "  -1.00000E+03 Dust fragmentation velocity (cm/s)(negative value to switch frag off)",
      "   1.00000E-04 Minimum grain size (cm)(negative value to remove minimum size)"};
  EXPECT_EQ(gtail, gwant);
}

// The layouts and labels of the conditional records that WriterLayout does not reach.
TEST(ParameterFile, ConditionalRecordLayouts) {
  const std::string dir = test::fresh_dir("parameter_conditional_layout");
  // Pairs the index of a row in combinations() with whole lines that its file must contain.
  const std::vector<std::pair<int, std::vector<std::string>>> rows = {
      {2,
       {"   8.00000E-01  Fraction of Roche lobe size", "   2.00000E-01  Maximum h (0 to disable)",
        "   3.25000E-03  Const. External Pressure", "   7.50000E+00  Cooling Rate for encal.EQ.c",
        "  -1.50000E+00  Omega"}},
      {4,
       {"   2.00000E-01  Dead Particle Boundary",
        "   1.00000E+00  0.00000E+00      4  2.50000E+00  New Part. Vels., Nshell, and Rshell"}},
      {5,
       {"  4.00000E-01 7.85398E-01 1.00000E-06 2.00000E-04 5.00000E-02 1.00000E-09 1.00000E+00   Rad "
        "variation, Phi, flowrate, sigma, HoverR, partmass, centralmass (for u)",
        "   1.00000E+00  External Forces Mass"}},
      {6,
       {"   T t-profile switch", "  -5.00000E-01  Temperature profile",
        "   1.00000E-03  7.00000E-02  2.00000E-10  1.00000E+00   sigma, HoverR, partmasscentralmass (for u)",
        "   1 prescribed migration", "   8.00000E-01 stopping radius (code units)",
        "   1.23456789E-03  Planet Mass", "   1.00000E-04  Planet Radius"}},
      {7, {"   F t-profile switch", "   0 prescribed migration", "   5.00000E-01  Uniform Timestep radius"}},
      {8,
       {"   3.00000E-01  6.28319E+00  1.50000E-03  5.00000E-02  3.00000E-10  1.00000E+00   Rad "
        "variation, Phi, sigma, HoverR, partmass, centralmass (for u)",
        "   1  Include planetesimal heating", "   1.00000E-02  Planetesimal eccentricity max",
        "   5.00000E-03  Planetesimal inclination max"}},
  };
  for (const auto& [row, want] : rows) {
    SCOPED_TRACE(combinations()[row].name);
    base_options();
    combinations()[row].set();
    // The writer divides omega by utime, so this makes the file show exactly -1.50000E+00 and the
    // expected line needs no unit factor.
    if (row == 2) rotat.omega = -1.5 * units.utime;
    write_parameter_file(dir + "/p");
    const std::vector<std::string> l = lines_of(read_text(dir + "/p"));
    // Looks for the complete line anywhere in the file. A change of spacing or label fails the
    // test, a change in the order of the records does not.
    for (const std::string& w : want) EXPECT_NE(std::find(l.begin(), l.end(), w), l.end()) << w;
  }
  // The migration rate goes back to AU/Myr: -1e-6 code units.
  base_options();
  combinations()[6].set();
  write_parameter_file(dir + "/p");
  const std::vector<std::string> l = lines_of(read_text(dir + "/p"));
  char want[64];
  // The expected line is computed, since the factor depends on the units. With udist / utime =
  // 829.902 / 0.04 = 20747.55 the rate of -1e-6 becomes about -4.37E-02 AU/Myr.
  std::snprintf(want, sizeof want, "  %12.5E applied migration rate (AU/Myr)",
                -1.0e-6 / (0.47437214611872147 * units.utime / units.udist));
  EXPECT_NE(std::find(l.begin(), l.end(), std::string(want)), l.end()) << want;
}

// Boundary type 0 with both radii 0 is the record -1.0, 0.0, ... and reads back as zeros; type 6
// keeps rmax next to a cylinder radius that the record cannot carry.
TEST(ParameterFile, BoundaryRecord) {
  const std::string dir = test::fresh_dir("parameter_bound");
  base_options();
  typef.ibound = 0;
  rbnd = Rbnd{};
  // Not carried by the -1.0, 0.0 form of the record, which is why it is expected back as 0 and not
  // as 0.3.
  diskbd.rdiskin = 0.3;
  write_parameter_file(dir + "/p0");
  EXPECT_EQ(lines_of(read_text(dir + "/p0")).back(),
            " -1.00000E+00  0.00000E+00  0.00000E+00  0.00000E+00  0.00000E+00  0.00000E+00  0.00000E+00  0.00000E+00");
  // Values that differ from the file, so the zeros checked below must have been set by the read.
  rbnd.rmax = rbnd.rcyl = 9.0;
  read_quietly(dir + "/p0");
  EXPECT_EQ(rbnd.rmax, 0.0);
  EXPECT_EQ(rbnd.rcyl, 0.0);
  EXPECT_EQ(diskbd.rdiskin, 0.0);

  base_options();
  typef.ibound = 6;
  rbnd.rmax = 1.5;
  rbnd.rcyl = 0.75;
  write_parameter_file(dir + "/p6");
  // Clears rdiskin and rmax as well, so 0.05 and 1.5 below come from the record and not from
  // memory.
  clear_options();
  read_quietly(dir + "/p6");
  EXPECT_EQ(rbnd.rmax, 1.5);
  EXPECT_EQ(diskbd.rdiskin, 0.05);

  // A type-6 file in the older form (-1, rmax) keeps rmax and has no inner radius.
  std::vector<std::string> l = lines_of(read_text(dir + "/p6"));
  // The boundary record is the last line when there is no solid section, so back() is the one to
  // replace. Its -1 in first place marks the older form and is not taken as an inner radius.
  l.back() = " -1.00000E+00  2.00000E+00 0 0 0 0 0 0";
  write_text(dir + "/p6old", join(l));
  read_quietly(dir + "/p6old");
  EXPECT_EQ(rbnd.rmax, 2.0);
  EXPECT_EQ(diskbd.rdiskin, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Reader rules

TEST(ParameterFile, NextRunName) {
  // A name without a final digit is kept. Otherwise the last digit goes up by one, and a 9 turns
  // to 0 and carries into a digit just before it: run19 gives run20, but run9 gives run0 because n
  // cannot take the carry. Trailing blanks do not count as the end of the name.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"run09", "run10"}, {"run19", "run20"}, {"run9", "run0"},   {"run1     ", "run2"},
      {"runA", "runA"},   {"", ""},           {"9", "0"},         {"r 9", "r 0"},
      {"run108", "run109"}, {"aaaaaaaaaaaaaaaaaaa9", "aaaaaaaaaaaaaaaaaaa0"}};
  for (const auto& [name, want] : cases) {
    FText<20> next;
    EXPECT_TRUE(next_run_name(FText<20>(name), next)) << name;
    EXPECT_EQ(next, want) << name;
  }
  FText<20> next;
  // Two nines at the end have no successor, even with a digit in front: disc199 does not become
  // disc200. The reader reports this as an error of record 1.
  EXPECT_FALSE(next_run_name(FText<20>("run99"), next));
  EXPECT_FALSE(next_run_name(FText<20>("disc199"), next));
}

TEST(ParameterFile, PointMassRecordsRoundedUpToPowersOfTwo) {
  // Zero and negative counts give 0, and the smallest positive result is 2. Above 2^30 =
  // 1073741824 the next power, 2^31, does not fit a 32-bit int: 1100000000 gives 0, while a value
  // just one above 2^30 still gives 2^30.
  const std::vector<std::pair<int, int>> cases = {{0, 0}, {-5, 0},   {1, 2},         {2, 2},
                                                  {3, 4}, {4, 4},    {5, 8},         {100, 128},
                                                  {1024, 1024}, {1025, 2048}, {1 << 30, 1 << 30},
                                                  {(1 << 30) + 1, 1 << 30}, {1100000000, 0}, {2147483647, 0}};
  for (const auto& [n, want] : cases) EXPECT_EQ(round_nptdump(n), want) << n;
}

// Values the reader adjusts, and the defaults of records that are absent.
TEST(ParameterFile, ReaderAdjustsAndResets) {
  const std::string dir = test::fresh_dir("parameter_adjust");
  base_options();
  write_parameter_file(dir + "/p");
  std::vector<std::string> l = lines_of(read_text(dir + "/p"));
  // Records 24 to 26 (records 6 and 11 are absent: record n >= 12 is on line n - 2).
  l[21] = "   0";
  l[22] = "  -3  Full Binary Dump Every N Binary Dumps";
  l[23] = "5, 17";  // free-form: only the first value counts
  write_text(dir + "/q", join(l));
  // Conditional fields that the file does not carry are reset, magnetic options switched off.
  rotat.omega = expan.vexpan = presb.pext = useles.hmax = xforce.xmass = 1.0;
  typef.iplanheat = pxpy.imigrate = 1;
  planetl.ltprof = true;
  divbcontrol.ndivbsub = 5;
  divbcontrol.divbover = 3.0;
  planetesimal_l.lexpdrag = prdrag.lprdrag = true;
  // Two types with a radius in the second place: the reset must clear the arrays as well as the
  // count.
  planetesimal_i.n_planetesimal_types = 2;
  planetesimal.radplan(2) = 1.0;
  typef.idragscheme = 2;
  const std::string screen = read_quietly(dir + "/q");
  EXPECT_EQ(tming.nstep, 1);
  EXPECT_EQ(tming.nfullevery, 1);
  EXPECT_EQ(ptdump.nptdump, 8);
  for (double v : {rotat.omega, expan.vexpan, presb.pext, useles.hmax, xforce.xmass}) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(typef.iplanheat, 0);
  EXPECT_EQ(pxpy.imigrate, 0);
  EXPECT_FALSE(planetl.ltprof);
  EXPECT_EQ(divbcontrol.ndivbsub, 0);
  EXPECT_EQ(divbcontrol.divbover, 1.0);
  // The file ends after the boundary record: both notes, solid options off.
  EXPECT_NE(screen.find("NOTE: Explicit gasdrag is assumed to be FALSE"), std::string::npos) << screen;
  EXPECT_NE(screen.find("NOTE: Poynting-Robertson is assumed to be OFF"), std::string::npos) << screen;
  EXPECT_FALSE(planetesimal_l.lexpdrag);
  EXPECT_FALSE(prdrag.lprdrag);
  EXPECT_EQ(planetesimal_i.n_planetesimal_types, 0);
  EXPECT_EQ(planetesimal.radplan(2), 0.0);
  EXPECT_EQ(typef.idragscheme, 0);
  // The four numbers of the decomposition record are echoed.
  EXPECT_NE(screen.find("0.125"), std::string::npos) << screen;
}

TEST(ParameterFile, SolidSectionEndingEarly) {
  const std::string dir = test::fresh_dir("parameter_solid_early");
  base_options();
  combinations()[8].set();
  write_parameter_file(dir + "/p");
  const std::vector<std::string> l = lines_of(read_text(dir + "/p"));
  // The solid section is the last nine lines, so adding keep = 1 leaves its p line and keep = 3
  // leaves also the T of the drag switch and the scheme.
  const std::size_t n61 = l.size() - 9;  // lines up to and including record 62 ("p")
  struct Case {
    std::size_t keep;  // lines kept after record 61
    bool gas_note, pr_note, lexpdrag;
  };
  // After record 62: both notes; after record 63 (T) and 64: the drag scheme is read, only the
  // Poynting-Robertson note.
  for (const Case c : {Case{1, true, true, false}, Case{3, false, true, true}}) {
    std::vector<std::string> cut(l.begin(), l.begin() + static_cast<long>(n61 + c.keep));
    write_text(dir + "/q", join(cut));
    const std::string screen = read_quietly(dir + "/q");
    EXPECT_NE(screen.find("p value p"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Explicit gasdrag is assumed") != std::string::npos, c.gas_note) << screen;
    EXPECT_EQ(screen.find("Poynting-Robertson is assumed") != std::string::npos, c.pr_note) << screen;
    EXPECT_EQ(planetesimal_l.lexpdrag, c.lexpdrag);
    EXPECT_FALSE(prdrag.lprdrag);
  }
}

TEST(ParameterFile, OpacityModelIsShownWhenBoundaryTemperatureIsOne) {
  const std::string dir = test::fresh_dir("parameter_rt");
  base_options();
  // This row has boundtemp 1.0 and opacity model 12, the number looked for on the screen.
  combinations()[1].set();
  write_parameter_file(dir + "/p");
  const std::string screen = read_quietly(dir + "/p");
  EXPECT_NE(screen.find("Opacity model"), std::string::npos) << screen;
  EXPECT_NE(screen.find("12"), std::string::npos);
}

TEST(ParameterFile, RunOutputFileOpensUnderTheRunName) {
  const std::string dir = test::fresh_dir("parameter_output");
  base_options();
  actio.namenext = "outrun1";
  write_parameter_file(dir + "/p");
  const std::string cwd = std::filesystem::current_path();
  // The output file is opened by its bare run name, so the process has to stand in the test
  // directory while the reader runs.
  std::filesystem::current_path(dir);
  // Channel 9 in place of the screen, together with what = "evolution", makes the reader open the
  // run output file.
  logun.iprint = 9;
  actio.what = "evolution";
  read_quietly("p");
  // Closing the channel brings buffered text to disk before the file is read, and frees the number
  // for later tests.
  close_channel(9);
  logun.iprint = 6;
  std::filesystem::current_path(cwd);
  // The file is named after the run just read, outrun1, while namenext has already moved on to the
  // following one.
  EXPECT_EQ(actio.namenext, "outrun2");
  EXPECT_NE(read_text(dir + "/outrun1").find(" SPH run outrun1"), std::string::npos);
}

// Once rank 0 has opened the run output file, the reader's failures are reported there.
TEST(ParameterFile, FailuresAfterTheOutputFileOpensAreReportedThere) {
  const std::string dir = test::fresh_dir("parameter_output_errors");
  base_options();
  actio.namenext = "outrun1";
  typef.iexf = 5;  // record 49, the central mass
  xforce.xmass = 1.0;
  planet2.centralmass = 1.0;
  write_parameter_file(dir + "/p");
  const std::vector<std::string> good = lines_of(read_text(dir + "/p"));
  struct Case {
    std::size_t line;
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {good.size() - 2, "  2.0  External Forces Mass", "ERROR - xmass must equal centralmass"},  // 49
      {21, "  x  Binary Dump Every N Max Time Steps", "record 24 (nstep): line 22"},
  };
  const std::string cwd = std::filesystem::current_path();
  for (const auto& [line, text, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> l = good;
    l[line] = text;
    write_text(dir + "/q", join(l));
    // Removes the output of the previous case, so a message found below must have been written by
    // this one.
    std::filesystem::remove(dir + "/outrun1");
    std::filesystem::current_path(dir);
    logun.iprint = 9;
    actio.what = "evolution";
    // The child process takes over the directory and the channel set just above. The pattern is
    // empty because the message goes to the output file, which the parent then reads; the exit
    // status is still checked.
    EXPECT_EXIT(read_expecting_failure("q"), ::testing::ExitedWithCode(kAbortCode), "");
    logun.iprint = 6;
    std::filesystem::current_path(cwd);
    EXPECT_NE(read_text(dir + "/outrun1").find(message), std::string::npos) << read_text(dir + "/outrun1");
  }
}

// The migration record carries the stopping radius; after the start dump the restart turns it
// into the duration the planet potential uses, and the writer gives the same radius back.
TEST(ParameterFile, MigrationStopRadius) {
  const std::string dir = test::fresh_dir("parameter_migration");
  base_options();
  combinations()[6].set();
  write_parameter_file(dir + "/p");
  const std::vector<std::string> l = lines_of(read_text(dir + "/p"));
  const auto radius = std::find(l.begin(), l.end(), "   8.00000E-01 stopping radius (code units)");
  EXPECT_NE(radius, l.end());
  clear_options();
  unit();
  read_quietly(dir + "/p");
  // Straight after the read migdist still holds the radius from the file.
  EXPECT_NEAR(pxpy.migdist, 0.8, 1e-12);
  pxpy.rorbit_orig = 1.0;  // from the start dump
  // Duration from the radius: (0.8 - 1.0) / -1.0e-6 = 2.0e5. The tolerance is relative, 1e-5,
  // because the migration rate went through six digits in AU/Myr.
  migration_duration_from_stop_radius();
  EXPECT_NEAR(pxpy.migdist, 2.0e5, 2.0e5 * 1e-5);
}

// ---------------------------------------------------------------------------------------------
// Writer refusals and ranks

TEST(ParameterFile, WriterRefusesWhatItsReaderCannotTakeBack) {
  const std::string dir = test::fresh_dir("parameter_refuse");
  base_options();
  write_parameter_file(dir + "/p");
  const std::string before = read_text(dir + "/p");
  // The three bodies below change the blocks in a child process, so the faults do not add up: the
  // second and third start again from the good base. Files on disk are shared, though, which gives
  // the comparison at the end its meaning.
  auto long_dump_name = [&] {
    files.dumpfiles(1) = "dsc00041";
    write_parameter_file(dir + "/p");
  };
  EXPECT_EXIT(long_dump_name(), ::testing::ExitedWithCode(kAbortCode), "");
  auto too_many_types = [&] {
    planetesimal_c.csolid = "p";
    planetesimal_i.n_planetesimal_types = 11;
    write_parameter_file(dir + "/p");
  };
  EXPECT_EXIT(too_many_types(), ::testing::ExitedWithCode(kAbortCode), "");
  auto not_a_number = [&] {
    integ.tolh = std::nan("");
    write_parameter_file(dir + "/p");
  };
  EXPECT_EXIT(not_a_number(), ::testing::ExitedWithCode(kAbortCode), "");
  EXPECT_EQ(read_text(dir + "/p"), before);  // the last good file is left as it was
}

TEST(ParameterFile, OnlyRankZeroWrites) {
  const std::string dir = test::fresh_dir("parameter_rank");
  base_options();
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  actio.ifile = "pfile";
  // Any rank but 0 has to return without creating the file. Rank 1 goes first, since a file left
  // by rank 0 would hide a wrong write.
  mpiall.iproc = 1;
  wrinsph();
  EXPECT_FALSE(std::filesystem::exists("pfile"));
  mpiall.iproc = 0;
  wrinsph();
  EXPECT_TRUE(std::filesystem::exists("pfile"));
  std::filesystem::current_path(cwd);
}

// ---------------------------------------------------------------------------------------------
// Bad input: one line naming the file, the record and what was expected; failure status.

TEST(ParameterFile, BadInputStopsWithTheRecordNamed) {
  const std::string dir = test::fresh_dir("parameter_bad");
  base_options();
  typef.iexf = 5;  // record 49 present
  write_parameter_file(dir + "/good");
  const std::vector<std::string> good = lines_of(read_text(dir + "/good"));
  // Records 6 and 11 are absent: record n >= 12 is on line n - 2, at index n - 3.
  struct Case {
    const char* name;
    // Takes the lines by value and returns the changed copy, so the good lines stay intact for the
    // next case.
    std::function<std::vector<std::string>(std::vector<std::string>)> edit;
    const char* message;  // regular expression
  };
  const std::vector<Case> cases = {
      {"missing tolerance record",
       [](auto l) {
         // Index 24 is record 27. The reader does not notice the gap as such: it takes the
         // following line, the dump counter, for the three tolerances and names that line as
         // number 25.
         l.erase(l.begin() + 24);  // record 27
         return l;
       },
       "parameter file .*/bad, record 27 \\(tolgas, tolptm, tolh\\): line 25 \"    41  Binary Dump Counter\""},
      {"letter for a number",
       [](auto l) {
         l[21] = "  x  Binary Dump Every N Max Time Steps";  // record 24
         return l;
       },
       "record 24 \\(nstep\\): line 22 .*x.*"},
      {"truncated last line",
       [](auto l) {
         // Values take 13 columns, so 30 characters keep two of the eight and the first characters
         // of the third.
         l.back().resize(30);
         return l;
       },
       "record 61 \\(boundary record.*\\): line [0-9]+ .* holds too few values"},
      {"file ends early",
       [](auto l) {
         // Keeps indices 0 to 24, that is up to record 27, so record 28 is the first one not
         // found.
         l.resize(25);
         return l;
       },
       "record 28 \\(nbindump\\): the file ends before this record"},
      {"synchronisation step that is not a number",
       [](auto l) {
         l[28] = "  NaN  Max Timestep";  // record 31
         return l;
       },
       "record 31 \\(dtmax\\): line 29 .*: a value is not a finite number"},
      {"rotating frame out of range",
       [](auto l) {
         l[14] = "   3  Coriolis Forces";  // record 17
         return l;
       },
       "record 17 \\(ifcor\\): line 15: ifcor = 3 is not one of the allowed values \\(0 to 2\\)"},
      {"unknown energy equation",
       [](auto l) {
         l[4] = "q";
         return l;
       },
       "record 5 \\(encal\\).*\"q\" is not one of the allowed values"},
      {"run name longer than its field",
       [](auto l) {
         l[0] = "a_run_name_of_25_letters_";
         return l;
       },
       "record 1 \\(run name\\).*longer than 20 characters"},
      {"run name with a directory",
       [](auto l) {
         // The run name also names the output file, which is opened in the working directory.
         l[0] = "../other";
         return l;
       },
       "record 1 \\(run name\\): \"../other\" must name a file in the working directory"},
      {"next run name cannot be formed",
       [](auto l) {
         // Refused while reading record 1, because the reader forms the name of the following run
         // at once.
         l[0] = "run99";
         return l;
       },
       "record 1 \\(run name\\): no next run name can follow \"run99\""},
      {"dump name longer than its field",
       [](auto l) {
         l[1] = "dsc00041";
         return l;
       },
       "record 2 \\(start dump file name\\).*longer than 7 characters"},
      {"external mass differs from the central mass",
       [](auto l) {
         // The second line from the end, as record 49 stands just before the boundary record.
         l[l.size() - 2] = "  2.0  External Forces Mass";  // record 49
         return l;
       },
       "ERROR - xmass must equal centralmass\n xmass is for gravity external force\n centralmass is for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir + "/bad", join(c.edit(good)));
    EXPECT_EXIT(read_expecting_failure(dir + "/bad"), ::testing::ExitedWithCode(kAbortCode), c.message);
  }
  EXPECT_EXIT(read_expecting_failure(dir + "/missing"), ::testing::ExitedWithCode(kAbortCode),
              "ERROR - cannot open parameter file .*/missing");
}

// The option errors of the reader itself.
TEST(ParameterFile, OptionErrorsStopTheRun) {
  const std::string dir = test::fresh_dir("parameter_option_errors");
  struct Case {
    const char* name;
    int row;  // combination
    std::function<void(std::vector<std::string>&)> edit;
    const char* message;
  };
  // Edits count from the end of the file, where the solid section lies. For row 8, size - 4 is the
  // number of types, and dropping seven of the nine lines leaves p and T without the scheme. For
  // row 9, size - 3 is the growth model, and the two lines after it are the velocity and the
  // minimum size.
  const std::vector<Case> cases = {
      {"boundary temperature not 1", 1,
       [](auto& l) { l[5] = "  1.0E-04  1.0000001  2.5E-21  3.0  12  0.5"; },
       "ERROR - boundtemp should be 1 K for RT with diffuse ISM physics"},
      {"grain growth without fragmentation velocity", 9, [](auto& l) { l.resize(l.size() - 2); },
       "ERROR: grain growth must specify vfrag & rgrain_min"},
      {"unknown growth model", 9, [](auto& l) { l[l.size() - 3] = "  3"; },
       "ERROR - igrowthmodel should be 1 or 2"},
      {"too many planetesimal types", 8, [](auto& l) { l[l.size() - 4] = " 11"; },
       "ERROR - n_planetesimal_types.GT.nplanetesimal_maxtype"},
      {"no planetesimal type", 8, [](auto& l) { l[l.size() - 4] = " 0"; },
       "ERROR - n_planetesimal_types.LT.1"},
      {"explicit drag without its scheme", 8, [](auto& l) { l.resize(l.size() - 7); },
       "ERROR: Explicit drag, need to define idragscheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_options();
    combinations()[c.row].set();
    // The writer gets a valid set of options and the error is put into the text afterwards, so the
    // refusal tested is the reader's and not the writer's.
    write_parameter_file(dir + "/p");
    std::vector<std::string> l = lines_of(read_text(dir + "/p"));
    c.edit(l);
    write_text(dir + "/bad", join(l));
    EXPECT_EXIT(read_expecting_failure(dir + "/bad"), ::testing::ExitedWithCode(kAbortCode), c.message);
  }
}

}  // namespace
}  // namespace nubis
