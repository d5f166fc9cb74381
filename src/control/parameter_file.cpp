#include "control/parameter_file.h"

#include <cmath>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/channels.h"
#include "common/exit.h"
#include "common/fortran_format.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "control/option_checks.h"
#include "control/run_end.h"
#include "control/units.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr int kChannel = 19;

// ---------------------------------------------------------------------------------------------
// Presence rules of the conditional records, shared by the reader and the writer.

bool disc_planet_bound(int ib) { return ib == 102 || ib == 103; }
bool tprofile_bound(int ib) { return ib == 102 || ib == 103 || ib == 105; }
bool section_bound(int ib) { return ib == 104 || ib == 105; }
bool shell_bound(int ib) { return ib / 10 == 9; }  // 90 .. 99
bool star_force(int iexf) { return iexf >= 5 && iexf <= 7; }
bool planet_records(int iexf, int ib, int initialptm) {
  return iexf == 7 || (disc_planet_bound(ib) && initialptm == 0);
}
bool roche_fraction_record(char mode) { return mode == 'v' || mode == 's'; }
bool solid_section(char csolid) { return csolid == 'p' || csolid == 'g'; }

// Record 61: which radii the boundary record carries.
enum class BoundRecord { Sphere, Cylinder, Either };
BoundRecord bound_record(int ib) {
  // Types 3 and 6 are both spheres of radius rmax.
  if (ib == 1 || ib == 3 || ib == 6 || ib == 8 || shell_bound(ib)) return BoundRecord::Sphere;
  if (ib == 2 || ib == 104) return BoundRecord::Cylinder;
  return BoundRecord::Either;
}

const char kEnergyLetters[] = "itacpvxrm";

// ---------------------------------------------------------------------------------------------
// Writer: the record layouts. A value that does not fit its field is written wider (the
// reader is free-form), never as asterisks.

[[noreturn]] void refuse_write(const std::string& path, const std::string& why) {
  fatal("ERROR - parameter file " + path + " not written: " + why);
}

class Line {
 public:
  explicit Line(const std::string& path) : path_(path) {}

  Line& x(int n) {
    s_.append(static_cast<std::size_t>(n), ' ');
    return *this;
  }
  // A(w): the first w characters, blank-padded.
  Line& a(std::string_view t, std::size_t w) {
    std::string f(t.substr(0, std::min(w, t.size())));
    f.resize(w, ' ');
    s_ += f;
    return *this;
  }
  Line& l(bool v) {
    s_ += v ? 'T' : 'F';
    return *this;
  }
  // I(w), right-aligned.
  Line& i(long long v, int w) {
    std::string f = fmt("(I" + std::to_string(w) + ")", v);
    if (f.find('*') != std::string::npos) f = fmt("(I0)", v);
    s_ += f;
    return *this;
  }
  // F(w.d).
  Line& f(double v, int w, int d) {
    finite(v);
    std::string t = fmt("(F" + std::to_string(w) + "." + std::to_string(d) + ")", v);
    if (t.find('*') != std::string::npos) t = fmt("(F0." + std::to_string(d) + ")", v);
    s_ += t;
    return *this;
  }
  // E(w.d): one non-zero digit before the point, d decimals, exponent sign and two digits. An
  // exponent of three digits is written with its letter E (1.00000E-100), readable anywhere.
  Line& e(double v, int w, int d) {
    finite(v);
    char probe[48];
    std::snprintf(probe, sizeof probe, "%.*e", d, v);  // the exponent after rounding to d decimals
    const int exponent = std::atoi(std::strchr(probe, 'e') + 1);
    std::string tail = ".";
    tail += std::to_string(d);
    tail += std::abs(exponent) >= 100 ? "E3)" : ")";
    std::string t;
    for (int ww = w;; ++ww) {
      std::string f = "(1PE";
      f += std::to_string(ww);
      f += tail;
      t = fmt(f, v);
      if (t.find('*') == std::string::npos) break;
    }
    s_ += t;
    return *this;
  }
  Line& t(std::string_view label) {
    s_ += label;
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  void finite(double v) const {
    if (!std::isfinite(v)) refuse_write(path_, "a value is not a finite number (" + std::to_string(v) + ")");
  }
  const std::string& path_;
  std::string s_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

bool next_run_name(const FText<20>& name, FText<20>& next) {
  next = name;
  int p = static_cast<int>(FText<20>::length()) - 1;
  while (p >= 0 && next[p] == ' ') --p;
  if (p < 0) return true;
  const char c = next[p];
  if (c < '0' || c > '9') return true;
  if (c != '9') {
    next[p] = static_cast<char>(c + 1);
    return true;
  }
  next[p] = '0';
  if (p == 0) return true;
  const char e = next[p - 1];
  if (e < '0' || e > '9') return true;  // the carry is dropped when no digit precedes
  if (e == '9') return false;             // "run99": the carry cannot be taken
  next[p - 1] = static_cast<char>(e + 1);
  return true;
}

int round_nptdump(int n) {
  if (n <= 0) return 0;
  // 0.30104 lies just above log10(2): a power of two keeps its value, 1 becomes 2.
  const int k = static_cast<int>(std::log10(static_cast<double>(n)) / 0.30104) + 1;
  if (k >= 31) return 0;  // 2^31 does not fit a 32-bit count
  return 1 << k;
}

bool accretion_radius_records_present() { return initpt.initialptm != 0 || ptmass.iptcreate != 0; }

void migration_duration_from_stop_radius() {
  // A zero rate never moves the planet: leave the value rather than divide by zero.
  if (pxpy.imigrate >= 1 && pxpy.pmrate != 0.0)
    pxpy.migdist = (pxpy.migdist - pxpy.rorbit_orig) / pxpy.pmrate;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// A name that names a file in the working directory: no directory part.
bool safe_file_name(std::string_view s) {
  return s.find('/') == std::string_view::npos && s.find("..") == std::string_view::npos;
}

void check_range(PositionalReader& in, int record, const char* field, int v, int lo, int hi) {
  if (v < lo || v > hi)
    in.out_of_range(record, field, v, std::to_string(lo) + " to " + std::to_string(hi));
}

void check_letter(PositionalReader& in, int record, const char* field, char c, const char* allowed) {
  if (c == ' ' || std::string_view(allowed).find(c) == std::string_view::npos) {
    std::string list;
    for (const char* p = allowed; *p; ++p) {
      if (!list.empty()) list += ", ";
      list += *p;
    }
    in.bad_text(record, field, std::string(1, c), list);
  }
}

void note_gasdrag() { writel(kScreen, "NOTE: Explicit gasdrag is assumed to be FALSE"); }
void note_prdrag() { writel(kScreen, "NOTE: Poynting-Robertson is assumed to be OFF"); }

// The solid-species section at the end of the file, whose records may be missing.
void read_solid_section(PositionalReader& in) {
  typef.idragscheme = 0;
  planetesimal_i.n_planetesimal_types = 0;
  prdrag.lprdrag = false;
  planetesimal_l.lexpdrag = false;
  for (int k = 1; k <= nplanetesimal_maxtype; ++k) {
    planetesimal.radplan(k) = 0.0;
    planetesimal.rhoplan(k) = 0.0;
  }

  std::string letter;
  if (!in.text_optional(62, "csolid", 1, letter)) {
    note_gasdrag();
    note_prdrag();
    return;
  }
  planetesimal_c.csolid = letter;
  writel(kScreen, "p value ", planetesimal_c.csolid);
  const char c = letter[0];
  if (!solid_section(c)) return;

  if (!in.read_optional(63, "lexpdrag", planetesimal_l.lexpdrag)) {
    note_gasdrag();
    note_prdrag();
    return;
  }
  if (planetesimal_l.lexpdrag) {
    if (!in.read_optional(64, "idragscheme", typef.idragscheme))
      fatal_on(kScreen, free_line("ERROR: Explicit drag, need to define idragscheme"));
    check_range(in, 64, "idragscheme", typef.idragscheme, 0, 2);
    writel(kScreen, "Drag scheme is ", typef.idragscheme);
  }
  if (!in.read_optional(65, "lprdrag", prdrag.lprdrag)) {
    note_prdrag();
    return;
  }
  if (prdrag.lprdrag) in.read(66, "betapr", prdrag.betapr);

  if (c == 'p') {
    int& n = planetesimal_i.n_planetesimal_types;
    in.read(67, "n_planetesimal_types", n);
    if (n > nplanetesimal_maxtype) fatal_on(kScreen, free_line("ERROR - n_planetesimal_types.GT.nplanetesimal_maxtype"));
    if (n < 1) fatal_on(kScreen, free_line("ERROR - n_planetesimal_types.LT.1"));
    for (int k = 1; k <= n; ++k) {
      double r = 0, rho = 0;
      in.read(68, "radplan (cm), rhoplan (g/cm^3)", r, rho);
      planetesimal.radplan(k) = r / units.udist;
      planetesimal.rhoplan(k) = rho / units.udens;
    }
  } else {
    in.read(69, "igrowthmodel", grain.igrowthmodel);
    if (grain.igrowthmodel != 1 && grain.igrowthmodel != 2)
      fatal_on(kScreen, free_line("ERROR - igrowthmodel should be 1 or 2"));
    double v = 0;
    if (!in.read_optional(70, "vfrag (cm/s)", v))
      fatal_on(kScreen, free_line("ERROR: grain growth must specify vfrag & rgrain_min"));
    grain.vfrag = v * units.utime / units.udist;
    in.read(71, "rgrain_min (cm)", v);
    grain.rgrain_min = v / units.udist;
  }
}

}  // namespace

void read_parameter_file(const std::string& path) {
  PositionalReader in(kChannel, path, "parameter file");

  // 1, 2: the run name and the next run's name.
  actio.namerun = in.text(1, "run name", 20, true);
  if (!safe_file_name(actio.namerun.trimmed()))
    in.fail(1, "run name", "\"" + actio.namerun.trim() + "\" must name a file in the working directory");
  if (!next_run_name(actio.namerun, actio.namenext))
    in.fail(1, "run name",
            "no next run name can follow \"" + actio.namerun.trim() +
                "\": its last digits would carry past 9; rename the run");

  // The run output file, then the banner.
  if (mpiall.iproc == 0 && logun.iprint != kScreen) {
    try {
      open_text_out(logun.iprint, actio.namerun.trim(), OpenMode::Replace);
    } catch (const std::exception& e) {
      in.fail(1, "run name", std::string("cannot open the run output file: ") + e.what());
    }
  }
  labrun();
  in.report_on(logun.iprint);

  // The start dump.
  files.dumpfiles(1) = in.text(2, "start dump file name", 7, true);
  if (!safe_file_name(files.dumpfiles(1).trimmed()))
    in.fail(2, "start dump file name",
            "\"" + files.dumpfiles(1).trim() + "\" must name a file in the working directory");
  varet.statevar = in.text(3, "statevar", 7);
  in.skip(4, "Brho");
  cgas.encal = in.text(5, "encal", 1);
  // A run that evolves the entropy has no energy letter: the set-up leaves it blank, and the
  // equation of state then takes p = A rho^gamma.
  if (!(varet.statevar == "entropy" && cgas.encal == " "))
    check_letter(in, 5, "encal", cgas.encal[0], kEnergyLetters);

  // Implicit radiative transfer.
  if (cgas.encal == "r") {
    in.read(6, "tolrt, boundtemp, bounddens, opdivisor, iopmodel, metallicity", integ.tolrt,
            rbnd.boundtemp, rbnd.bounddens, rbnd.opdivisor, rbnd.iopmodel, rbnd.metallicity);
    writel(kScreen, "Opacity model ", rbnd.iopmodel);
    if (rbnd.boundtemp != 1.0)
      fatal(std::vector<std::string>{free_line("ERROR - boundtemp should be 1 K for RT with diffuse ISM physics")});
  }

  // Chemistry start.
  cheml.latomic = false;
  cheml.latomic = in.text(7, "chemistry letter (a/m)", 1)[0] == 'a';

  // Domain decomposition.
  in.read(8, "mpitype, centrempi(1..3), rhorecentre", mpichar.mpitype, mpireal.centrempi(1),
          mpireal.centrempi(2), mpireal.centrempi(3), mpireal.rhorecentre);
  writel(kScreen, mpireal.centrempi(1), mpireal.centrempi(2), mpireal.centrempi(3), mpireal.rhorecentre);

  // Point masses and the hydrodynamic switches.
  in.read(9, "initialptm", initpt.initialptm);
  check_range(in, 9, "initialptm", initpt.initialptm, 0, 6);
  ptbin.accradmode = in.text(10, "accradmode", 1);
  check_letter(in, 10, "accradmode", ptbin.accradmode[0], "vsf");
  if (roche_fraction_record(ptbin.accradmode[0])) in.read(11, "rochefrac", ptbin.rochefrac);
  in.read(12, "iptcreate", ptmass.iptcreate);
  in.read(13, "ipres", typef.ipres);
  in.read(14, "igrav", typef.igrav);
  in.read(15, "ivisc, alphavisc, betavisc", typef.ivisc, numpa.alphavisc, numpa.betavisc);
  numpa.alphamin = numpa.alphavisc;
  numpa.alphamax = numpa.betavisc;

  // The magnetic record is passed over: the magnetic options stay off.
  in.skip(16, "MHD record");
  divbcontrol.ndivbsub = 0;
  divbcontrol.divbover = 1.0;

  // 10 - 13.
  in.read(17, "ifcor", typef.ifcor);
  check_range(in, 17, "ifcor", typef.ifcor, 0, 2);
  in.read(18, "ishock", typef.ishock);
  in.read(19, "ipdv", typef.ipdv);
  check_range(in, 19, "ipdv", typef.ipdv, 0, 4);
  in.read(20, "damp", dissi.damp);
  in.read(21, "ibound", typef.ibound);
  in.read(22, "iexf", typef.iexf);
  check_range(in, 22, "iexf", typef.iexf, 0, 10);
  in.read(23, "iexpan", typef.iexpan);
  in.read(24, "nstep", tming.nstep);
  if (tming.nstep < 1) tming.nstep = 1;
  in.read(25, "nfullevery", tming.nfullevery);
  if (tming.nfullevery < 1) tming.nfullevery = 1;
  in.read(26, "nptdump", ptdump.nptdump);
  ptdump.nptdump = round_nptdump(ptdump.nptdump);
  in.read(27, "tolgas, tolptm, tolh", integ.tolgas, integ.tolptm, integ.tolh);
  in.read(28, "nbindump", recor.nbindump);
  in.read(29, "tmaxwall (min)", tming.tmaxwall);
  in.read(30, "tstop", tming.tstop);
  in.read(31, "dtmax", stepopt.dtmax);
  in.read(32, "dtini", init.dtini);

  // 14, 15. Rotating and expanding frames, given in rad/s and cm/s.
  rotat.omega = 0.0;
  if (typef.ifcor != 0) {
    in.read(33, "omega (rad/s)", rotat.omega);
    rotat.omega *= units.utime;
  }
  expan.vexpan = 0.0;
  if (typef.iexpan != 0) {
    in.read(34, "vexpan (cm/s)", expan.vexpan);
    expan.vexpan *= units.utime / units.udist;
  }

  // 16, 17. Boundary types.
  const int ib = typef.ibound;
  presb.pext = 0.0;
  useles.hmax = 0.0;
  if (ib == 7) {
    in.read(35, "hmax", useles.hmax);
    in.read(36, "pext", presb.pext);
  }
  if (ib == 8) {
    in.read(37, "rdead", binary.rdead);
    in.read(38, "fractang, fracrad, nstop, nstopmargin", binary.fractang, binary.fracrad, binary.nstop,
            binary.nstopmargin);
  }
  if (shell_bound(ib)) {
    in.read(39, "rdead", binary.rdead);
    in.read(40, "fractang, fracrad, nshell, rshell", binary.fractang, binary.fracrad, crpart.nshell,
            crpart.rshell);
  }

  // Discs and planets.
  pxpy.imigrate = 0;
  planetl.ltprof = false;
  if (ib == 100)
    in.read(41, "radvar, phirange, flowrate, sigma, HoverR, partmass, centralmass", planet2.radvar,
            planet2.phirange, planet2.flowrate, planet2.sigma, planet2.HoverR, planet2.partmass,
            planet2.centralmass);
  if (tprofile_bound(ib)) {
    in.read(42, "ltprof", planetl.ltprof);
    if (planetl.ltprof) in.read(43, "tprof", planet2.tprof);
  }
  if (disc_planet_bound(ib)) {
    in.read(44, "sigma, HoverR, partmass, centralmass", planet2.sigma, planet2.HoverR, planet2.partmass,
            planet2.centralmass);
    in.read(45, "imigrate", pxpy.imigrate);
    if (pxpy.imigrate == 1) {
      in.read(46, "pmrate (AU/Myr)", pxpy.pmrate);
      pxpy.pmrate *= kAuPerMyrInCmPerS * units.utime / units.udist;
      writel(kScreen, "pmrate in options = ", pxpy.pmrate);
      // The stopping radius; the start dump's reader turns it into the duration.
      in.read(47, "stopping radius of the migration", pxpy.migdist);
    }
  }
  if (section_bound(ib))
    in.read(48, "radvar, phirange, sigma, HoverR, partmass, centralmass", planet2.radvar, planet2.phirange,
            planet2.sigma, planet2.HoverR, planet2.partmass, planet2.centralmass);

  // Central star of the external force.
  typef.iplanheat = 0;
  xforce.xmass = 0.0;
  if (star_force(typef.iexf)) {
    in.read(49, "xmass", xforce.xmass);
    if (planet2.centralmass != xforce.xmass)
      fatal(std::vector<std::string>{free_line("ERROR - xmass must equal centralmass"), free_line("xmass is for gravity external force"), free_line("centralmass is for thermal energy profile")});
  }

  // 20, 21. The planet.
  if (planet_records(typef.iexf, ib, initpt.initialptm)) {
    in.read(50, "planetmass", xforce.planetmass);
    in.read(51, "rplanet", planet2.rplanet);
    if (typef.iexf == 7) {
      in.read(52, "iplanheat", typef.iplanheat);
      in.read(53, "eccmaxplan", planetesimal.eccmaxplan);
      in.read(54, "incmaxplan", planetesimal.incmaxplan);
    }
  }
  if (disc_planet_bound(ib) && initpt.initialptm == 5) {
    in.read(55, "rhill", planet2.rhill);
    planet2.rhill2 = planet2.rhill * planet2.rhill;
  }

  // Sinks and cooling.
  if (accretion_radius_records_present()) {
    in.read(56, "hacc", ptmass.hacc);
    in.read(57, "haccin", ptmass.haccin);
  }
  if (ptmass.iptcreate != 0) {
    in.read(58, "radcrit", ptmass.radcrit);
    in.read(59, "rhocrit", ptmass.rhocrit);
  }
  if (cgas.encal == "c") in.read(60, "coolrate", cgas.coolrate);

  // The boundary record.
  rbnd.rmax = 0.0;
  rbnd.rcyl = 0.0;
  diskbd.rdiskin = 0.0;
  double a = 0, b = 0;
  in.read(61, "boundary record: rdiskin, radius, xmin, xmax, ymin, ymax, zmin, zmax", a, b, rbnd.xmin,
          rbnd.xmax, rbnd.ymin, rbnd.ymax, rbnd.zmin, rbnd.zmax);
  switch (bound_record(ib)) {
    case BoundRecord::Sphere:
      // Older files wrote type 6 as (-1, rmax): a negative inner radius means none.
      diskbd.rdiskin = (ib == 6 && a < 0.0) ? 0.0 : a;
      rbnd.rmax = b;
      break;
    case BoundRecord::Cylinder:
      diskbd.rdiskin = a;
      rbnd.rcyl = b;
      break;
    case BoundRecord::Either:
      if (a >= 0.0) {
        diskbd.rdiskin = a;
        rbnd.rcyl = b;
      } else {
        // Written so when rmax and rcyl were equal.
        rbnd.rmax = b;
        rbnd.rcyl = b;
      }
      break;
  }

  // Solid species.
  read_solid_section(in);

  // The options checked together.
  chekopt();
  in.close();
}

void options() { read_parameter_file(actio.ifile.trim()); }

// ---------------------------------------------------------------------------------------------
// Writer

void write_parameter_file(const std::string& path) {
  const int ib = typef.ibound;
  const char csolid = planetesimal_c.csolid[0];

  // Refusals come before the file is touched, so the last good file survives.
  if (!FText<7>::fits(files.dumpfiles(1).view()))
    refuse_write(path, "the dump file name \"" + files.dumpfiles(1).trim() +
                           "\" is longer than the 7 characters of its record");
  if (csolid == 'p' && (planetesimal_i.n_planetesimal_types < 1 ||
                        planetesimal_i.n_planetesimal_types > nplanetesimal_maxtype))
    refuse_write(path, "n_planetesimal_types = " + std::to_string(planetesimal_i.n_planetesimal_types) +
                           " is outside 1 to " + std::to_string(nplanetesimal_maxtype));

  std::vector<std::string> out;
  auto L = [&]() { return Line(path); };
  auto put = [&](const Line& l) { out.push_back(l.str()); };

  put(L().a(actio.namenext.view(), 20));
  put(L().a(files.dumpfiles(1).view(), 7));
  put(L().a(varet.statevar.view(), 7));
  put(L().a("Brho", 4));
  put(L().a(cgas.encal.view(), 1));
  if (cgas.encal == "r")
    put(L().x(2)
            .e(integ.tolrt, 12, 5).x(1)
            .e(rbnd.boundtemp, 12, 5).x(1)
            .e(rbnd.bounddens, 12, 5).x(1)
            .e(rbnd.opdivisor, 12, 5).x(1)
            .i(rbnd.iopmodel, 2).x(1)
            .e(rbnd.metallicity, 12, 5)
            .t(" Implicit radiative transfer")
            .t(" tolerance, boundtemp, bounddens, opacity divisor,")
            .t(" opacity model, metallicity"));
  put(L().a(cheml.latomic ? "a" : "m", 1));
  put(L().a(mpichar.mpitype.view(), 1)
          .x(1).e(mpireal.centrempi(1), 16, 9)
          .x(1).e(mpireal.centrempi(2), 16, 9)
          .x(1).e(mpireal.centrempi(3), 16, 9)
          .x(1).e(mpireal.rhorecentre, 16, 9)
          .t("  Type of MPI decomposition ")
          .t("(s)phere, (d)isc, (c)artesian with origin"));
  put(L().x(2).i(initpt.initialptm, 2).t("  Point Masses Initially"));
  put(L().a(ptbin.accradmode.view(), 1).t("  Variable:Roche,Sep/Fixed Accretion Radii (v/s/f)"));
  if (roche_fraction_record(ptbin.accradmode[0]))
    put(L().x(2).e(ptbin.rochefrac, 12, 5).t("  Fraction of Roche lobe size"));
  put(L().x(2).i(ptmass.iptcreate, 2).t("  Point Mass Creation"));
  put(L().x(2).i(typef.ipres, 2).t("  Pressure"));
  put(L().x(2).i(typef.igrav, 2)
          .t("  Self-gravity (1=on, 0=off, -1=no back-reaction ")
          .t("on sinks from gas,etc)"));
  put(L().x(2).i(typef.ivisc, 2)
          .x(1).f(numpa.alphavisc, 6, 3)
          .x(1).f(numpa.betavisc, 6, 3)
          .x(1).f(0.0, 6, 3)
          .x(1).f(0.0, 6, 3)
          .t(" Artificial Viscosity & Resistivity"));
  put(L().x(2).i(0, 2).x(1).f(1.0, 6, 3).x(1).i(0, 2).x(1).f(0.0, 6, 3)
          .t("  MHD: DivB-Subcycles,")
          .t(" DivB-Overclean, Ohmic Resistivity ")
          .t("(1=const,2,3=func,4=Ferrox; Negative is implicit),eta"));
  put(L().x(2).i(typef.ifcor, 2).t("  Coriolis Forces"));
  put(L().x(2).i(typef.ishock, 2).t("  Heating from Shocks"));
  put(L().x(2).i(typef.ipdv, 2).t("  PdV"));
  put(L().x(2).e(dissi.damp, 12, 5).t("  Damping"));
  put(L().x(1).i(ib, 3).t("  Boundry"));
  put(L().x(2).i(typef.iexf, 2).t("  External Forces"));
  put(L().x(2).i(typef.iexpan, 2).t("  Expansion"));
  put(L().x(2).i(tming.nstep, 2).t("  Binary Dump Every N Max Time Steps"));
  put(L().x(2).i(tming.nfullevery, 2).t("  Full Binary Dump Every N Binary Dumps"));
  put(L().x(2).i(ptdump.nptdump, 4).t("  N Ptmass Dumps Per Max Timestep"));
  put(L().x(2)
          .e(integ.tolgas, 12, 5).x(1)
          .e(integ.tolptm, 12, 5).x(1)
          .e(integ.tolh, 12, 5).x(1)
          .t("Tolerance (Gas, Ptmass, Smooth Len)"));
  put(L().x(2).i(recor.nbindump, 4).t("  Binary Dump Counter"));
  put(L().x(2).e(tming.tmaxwall, 12, 5).t("  Max Time (min) (Status Written)"));
  put(L().x(2).e(tming.tstop, 12, 5).t("  Max Dynamic Time"));
  put(L().x(2).e(stepopt.dtmax, 14, 7).t("  Max Timestep"));
  put(L().x(2).e(init.dtini, 12, 5).t("  Initial Timestep"));
  if (typef.ifcor != 0) put(L().x(2).e(rotat.omega / units.utime, 12, 5).t("  Omega"));
  // The expansion velocity in cm/s, the unit the reader converts from.
  if (typef.iexpan != 0)
    put(L().x(2).e(expan.vexpan * units.udist / units.utime, 12, 5).t("  Expansion Velocity"));
  if (ib == 7) {
    put(L().x(2).e(useles.hmax, 12, 5).t("  Maximum h (0 to disable)"));
    put(L().x(2).e(presb.pext, 12, 5).t("  Const. External Pressure"));
  }
  if (ib == 8) {
    put(L().x(2).e(binary.rdead, 12, 5).t("  Dead Particle Boundary"));
    put(L().x(2)
            .e(binary.fractang, 12, 5).x(1)
            .e(binary.fracrad, 12, 5).x(1)
            .i(binary.nstop, 6).x(1)
            .i(binary.nstopmargin, 6)
            .t("  New Particle Velocities And Nstop"));
  }
  if (shell_bound(ib)) {
    put(L().x(2).e(binary.rdead, 12, 5).t("  Dead Particle Boundary"));
    put(L().x(2)
            .e(binary.fractang, 12, 5).x(1)
            .e(binary.fracrad, 12, 5).x(1)
            .i(crpart.nshell, 6).x(1)
            .e(crpart.rshell, 12, 5)
            .t("  New Part. Vels., Nshell, and Rshell"));
  }
  if (ib == 100) {
    Line l = L();
    l.x(2);
    for (double v : {planet2.radvar, planet2.phirange, planet2.flowrate, planet2.sigma, planet2.HoverR,
                     planet2.partmass, planet2.centralmass})
      l.e(v, 11, 5).x(1);
    put(l.t("  Rad variation, Phi, flowrate, sigma, HoverR, partmass,").t(" centralmass (for u)"));
  }
  if (tprofile_bound(ib)) {
    put(L().x(3).l(planetl.ltprof).t(" t-profile switch"));
    if (planetl.ltprof) put(L().x(2).e(planet2.tprof, 12, 5).t("  Temperature profile"));
  }
  if (disc_planet_bound(ib)) {
    Line l = L();
    l.x(2);
    for (double v : {planet2.sigma, planet2.HoverR, planet2.partmass, planet2.centralmass}) l.e(v, 12, 5).x(1);
    put(l.t("  sigma, HoverR, partmass").t("centralmass (for u)"));
    put(L().x(2).i(pxpy.imigrate, 2).t(" prescribed migration"));
    if (pxpy.imigrate == 1) {
      put(L().x(2)
              .e(pxpy.pmrate / (kAuPerMyrInCmPerS * units.utime / units.udist), 12, 5)
              .t(" applied migration rate (AU/Myr)"));
      put(L().x(2)
              .e(pxpy.rorbit_orig + pxpy.migdist * pxpy.pmrate, 12, 5)
              .t(" stopping radius (code units)"));
    }
  }
  if (section_bound(ib)) {
    Line l = L();
    l.x(2);
    for (double v : {planet2.radvar, planet2.phirange, planet2.sigma, planet2.HoverR, planet2.partmass,
                     planet2.centralmass})
      l.e(v, 12, 5).x(1);
    put(l.t("  Rad variation, Phi, sigma, HoverR, partmass,").t(" centralmass (for u)"));
  }
  if (star_force(typef.iexf)) put(L().x(2).e(xforce.xmass, 12, 5).t("  External Forces Mass"));
  if (planet_records(typef.iexf, ib, initpt.initialptm)) {
    put(L().x(2).e(xforce.planetmass, 15, 8).t("  Planet Mass"));
    put(L().x(2).e(planet2.rplanet, 12, 5).t("  Planet Radius"));
    if (typef.iexf == 7) {
      put(L().x(2).i(typef.iplanheat, 2).t("  Include planetesimal heating"));
      put(L().x(2).e(planetesimal.eccmaxplan, 12, 5).t("  Planetesimal eccentricity max"));
      put(L().x(2).e(planetesimal.incmaxplan, 12, 5).t("  Planetesimal inclination max"));
    }
  }
  if (disc_planet_bound(ib) && initpt.initialptm == 5)
    put(L().x(2).e(planet2.rhill, 12, 5).t("  Uniform Timestep radius"));
  if (accretion_radius_records_present()) {
    put(L().x(2).e(ptmass.hacc, 12, 5).t("  Outer Accretion Radius"));
    put(L().x(2).e(ptmass.haccin, 12, 5).t("  Inner Accretion Radius"));
  }
  if (ptmass.iptcreate != 0) {
    put(L().x(2).e(ptmass.radcrit, 12, 5).t("  Critical Radius"));
    put(L().x(2).e(ptmass.rhocrit, 12, 5).t("  Critical Density"));
  }
  if (cgas.encal == "c") put(L().x(2).e(cgas.coolrate, 12, 5).t("  Cooling Rate for encal.EQ.c"));
  {
    double a = 0, b = 0;
    switch (bound_record(ib)) {
      case BoundRecord::Sphere:
        a = diskbd.rdiskin;
        b = rbnd.rmax;
        break;
      case BoundRecord::Cylinder:
        a = diskbd.rdiskin;
        b = rbnd.rcyl;
        break;
      case BoundRecord::Either:
        if (rbnd.rmax != rbnd.rcyl) {
          a = diskbd.rdiskin;
          b = rbnd.rcyl;
        } else {
          a = -1.0;
          b = rbnd.rmax;
        }
        break;
    }
    Line l = L();
    for (double v : {a, b, rbnd.xmin, rbnd.xmax, rbnd.ymin, rbnd.ymax, rbnd.zmin, rbnd.zmax})
      l.x(1).e(v, 12, 5);
    put(l);
  }
  if (solid_section(csolid)) {
    put(L().a(planetesimal_c.csolid.view(), 1).t("     Planetesimal or dust grain info (p/g)"));
    put(L().x(2).l(planetesimal_l.lexpdrag).t("   Explicit planetesimal-gas drag (T/F)"));
    if (planetesimal_l.lexpdrag) put(L().x(2).i(typef.idragscheme, 2).t("  Drag scheme (0,1,2)"));
    put(L().x(2).l(prdrag.lprdrag).t("   PR-drag & rad. pres. switch"));
    if (prdrag.lprdrag) put(L().x(2).e(prdrag.betapr, 12, 5).t(" Grain beta (Burns et al. 1979)"));
    if (csolid == 'p') {
      put(L().x(2).i(planetesimal_i.n_planetesimal_types, 2).t("  Number of planetesimal types"));
      for (int k = 1; k <= planetesimal_i.n_planetesimal_types; ++k)
        put(L().x(4)
                .x(1).e(planetesimal.radplan(k) * units.udist, 12, 5)
                .x(1).e(planetesimal.rhoplan(k) * units.udens, 12, 5)
                .t(" planetesimal radius (cm), density (g/cm^3)"));
    } else {
      put(L().x(2).i(grain.igrowthmodel, 1).t("   Growth model ").t("(1:monodisperse 2:polydisperse)"));
      put(L().x(2)
              .e(grain.vfrag * units.udist / units.utime, 12, 5)
              .t(" Dust fragmentation velocity (cm/s)")
              .t("(negative value to switch frag off)"));
      put(L().x(2)
              .e(grain.rgrain_min * units.udist, 12, 5)
              .t(" Minimum grain size (cm)")
              .t("(negative value to remove minimum size)"));
    }
  }

  try {
    open_text_out(kChannel, path, OpenMode::Replace);
  } catch (const std::exception& e) {
    refuse_write(path, e.what());
  }
  for (const std::string& l : out) put_line(kChannel, l);
  chekopt();
  close_channel(kChannel);
}

void wrinsph() {
  if (mpiall.iproc != 0) return;
  write_parameter_file(actio.ifile.trim());
}

}  // namespace nubis
