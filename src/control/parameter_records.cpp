/*
 * Builds one ordered table of the parameter file's records and walks it on behalf of both the
 * reader and the writer. Each record ties a line layout to fields of the option blocks and may
 * carry hooks that decide its presence, reset its fields, check or adjust what was read, or
 * prepare and refuse a write. Table order is file order, and presence rules are tested as the walk
 * reaches them, so while reading a rule sees what earlier records have just stored. Some values
 * take a detour: physical units pass through conversion pairs, and the two boundary radii through
 * a pair of doubles whose meaning depends on the boundary type.
 */
#include "control/parameter_records.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/channels.h"
#include "common/fortran_format.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "control/option_checks.h"
#include "control/parameter_file.h"
#include "control/run_end.h"
#include "control/units.h"

namespace nubis {

using namespace blocks;

namespace {

// ---------------------------------------------------------------------------------------------
// Layout pieces, named after the edit descriptors they stand for.

using Form = LayoutPiece::Form;

// Has no target, so the reader takes no value from it; only the writer turns it into spaces.
LayoutPiece x(int n) { return {.form = Form::Blanks, .width = n}; }
// The piece holds a target on the variable, not its value when the table is built, so the one
// table serves every later read and write of the current options.
LayoutPiece I(int width, int& v) { return {.form = Form::I, .width = width, .target = LTarget(v)}; }
// Without a conversion the number is stored and written as it stands. With a `to_code` function
// the reader collects the number in a temporary first and stores only the converted value.
LayoutPiece E(int width, int decimals, double& v, UnitConversion c = {}) {
  return {.form = Form::E, .width = width, .decimals = decimals, .target = LTarget(v), .conversion = c};
}
LayoutPiece F(int width, int decimals, double& v) {
  return {.form = Form::F, .width = width, .decimals = decimals, .target = LTarget(v)};
}
// The writer puts out a single T or F and does not consult the width.
LayoutPiece L(bool& v) { return {.form = Form::L, .width = 1, .target = LTarget(v)}; }
// `width` counts the columns in the file, which may differ from the width of the field itself;
// when a record's only value is text, what was read is cut or blank-padded to the field.
LayoutPiece A(int width, LTarget text) { return {.form = Form::A, .width = width, .target = text}; }
// Reading compares the first column with `yes`: a match gives true and every other character gives
// false, without a failure.
LayoutPiece letter(bool& v, char yes, char no) {
  return {.form = Form::Letter, .width = 1, .target = LTarget(v), .yes = yes, .no = no};
}
// A constant has no target, so the reader does not count it among the record's values. The double
// that carries it is cast back to an integer when written.
LayoutPiece I_constant(int width, int v) {
  return {.form = Form::I, .width = width, .constant = static_cast<double>(v)};
}
// In a free-form record such a constant must stand after the last value that is read: the reader
// takes numbers from the start of the line, so a constant in front would be taken for the first
// field.
LayoutPiece F_constant(int width, int decimals, double v) {
  return {.form = Form::F, .width = width, .decimals = decimals, .constant = v};
}
// A record made only of constants has no values to read, so the reader passes over its line
// whatever that line holds.
LayoutPiece A_constant(int width, std::string_view text) {
  return {.form = Form::A, .width = width, .constant_text = text};
}

// ---------------------------------------------------------------------------------------------
// Presence rules of the conditional records.

bool disc_planet_bound() { return typef.ibound == 102 || typef.ibound == 103; }
bool tprofile_bound() { return disc_planet_bound() || typef.ibound == 105; }
bool section_bound() { return typef.ibound == 104 || typef.ibound == 105; }
bool shell_bound() { return typef.ibound / 10 == 9; }  // 90 .. 99
bool star_force() { return typef.iexf >= 5 && typef.iexf <= 7; }
// Two independent ways in: iexf 7 always brings the planet records, while boundary types 102 and
// 103 bring them only without initial point masses. With ibound 102 and iexf 5, initialptm 0 gives
// the records and initialptm 1 does not.
bool planet_records() { return typef.iexf == 7 || (disc_planet_bound() && initpt.initialptm == 0); }
bool migration_records() { return disc_planet_bound() && pxpy.imigrate == 1; }
// Any other letter, a blank included, counts as no solids. The rule gates the later solid records
// in both directions and also decides whether the writer puts out record 62 at all.
bool solid_section() { return planetesimal_c.csolid == "p" || planetesimal_c.csolid == "g"; }
bool planetesimal_types() { return planetesimal_c.csolid == "p"; }
bool grain_growth() { return planetesimal_c.csolid == "g"; }

// ---------------------------------------------------------------------------------------------
// Conversions between the physical units of the file and code units.

const UnitConversion kRadPerSecond{[](double v) { return v * units.utime; },
                               [](double v) { return v / units.utime; }};
// With utime = 10 and udist = 100, 50 cm/s is stored as 50 * (10 / 100) = 5 and written back as 5
// * 100 / 10 = 50. The two functions of a pair must stay inverse to each other, or a value would
// drift each time the file is read and rewritten.
const UnitConversion kCmPerSecond{[](double v) { return v * (units.utime / units.udist); },
                              [](double v) { return v * units.udist / units.utime; }};
// The constant takes AU/Myr to cm/s and utime/udist takes that to code units; both directions use
// the same factor.
const UnitConversion kAuPerMyr{[](double v) { return v * (kAuPerMyrInCmPerS * units.utime / units.udist); },
                           [](double v) { return v / (kAuPerMyrInCmPerS * units.utime / units.udist); }};
const UnitConversion kCentimetre{[](double v) { return v / units.udist; }, [](double v) { return v * units.udist; }};
// The units are looked up when a conversion is called, not when the table is built, so they must
// be set before a converted record is read or written.
const UnitConversion kGramPerCm3{[](double v) { return v / units.udens; }, [](double v) { return v * units.udens; }};
// The same scale as `kCmPerSecond`, but multiplied before dividing, so the last bits can differ.
// The sign of the value is kept, which matters because a negative vfrag has a meaning of its own
// in the file.
const UnitConversion kFragmentationSpeed{[](double v) { return v * units.utime / units.udist; },
                                     [](double v) { return v * units.udist / units.utime; }};
// The migration is stored as its duration; the file carries the radius where it stops. The
// reader keeps that radius until the start dump gives the set-up orbit
// (`migration_duration_from_stop_radius`).
const UnitConversion kStopRadius{nullptr, [](double v) { return pxpy.rorbit_orig + v * pxpy.pmrate; }};

// ---------------------------------------------------------------------------------------------
// Reader checks and notes.

// A name that names a file in the working directory: no directory part.
bool safe_file_name(std::string_view s) {
  // Two dots in a row are refused wherever they stand, so "run..1" fails as well although it holds
  // no slash.
  return s.find('/') == std::string_view::npos && s.find("..") == std::string_view::npos;
}

// Returns only when the letter is accepted, because `bad_text` does not come back. A blank is
// refused whatever `allowed` contains, so a caller that permits a blank has to test for it first,
// as record 5 does.
void check_letter(PositionalReader& in, int record, const char* field, char c, const char* allowed) {
  if (c == ' ' || std::string_view(allowed).find(c) == std::string_view::npos) {
    std::string list;
    // Spells the permitted letters out for the message: "vsf" becomes "v, s, f".
    for (const char* p = allowed; *p; ++p) {
      if (!list.empty()) list += ", ";
      list += *p;
    }
    in.bad_text(record, field, std::string(1, c), list);
  }
}

void note_gasdrag() { writel(kScreen, "NOTE: Explicit gasdrag is assumed to be FALSE"); }
void note_prdrag() { writel(kScreen, "NOTE: Poynting-Robertson is assumed to be OFF"); }
// Used where the file ends before the drag switch has been read. Both switches were already
// cleared by the reset of record 62, so the notes describe the values in force.
void notes_no_solids() {
  note_gasdrag();
  note_prdrag();
}

// Writes to the screen channel even after `start_run` has moved the reader's own failures to the
// report channel.
[[noreturn]] void stop_on_screen(const char* message) { fatal_on(kScreen, free_line(message)); }

// The run name read: the next run's name, the run output file and the banner.
void start_run(PositionalReader& in) {
  // The name is tested before it is used to open a file below.
  if (!safe_file_name(actio.namerun.trimmed()))
    in.fail(1, "run name", "\"" + actio.namerun.trim() + "\" must name a file in the working directory");
  // The next name is worked out while reading, long before it is written, so a run that could not
  // name its successor ends here instead of at its first rewrite of the file: "run09" gives
  // "run10", "run99" stops.
  if (!next_run_name(actio.namerun, actio.namenext))
    in.fail(1, "run name",
            "no next run name can follow \"" + actio.namerun.trim() +
                "\": its last digits would carry past 9; rename the run");
  // Only rank 0 opens the file, although every process goes through this function and forms the
  // next name for itself.
  if (mpiall.iproc == 0 && logun.iprint != kScreen) {
    try {
      open_text_out(logun.iprint, actio.namerun.trim(), OpenMode::Replace);
    } catch (const std::exception& e) {
      // An exception from opening becomes an ordinary reader failure that names record 1.
      in.fail(1, "run name", std::string("cannot open the run output file: ") + e.what());
    }
  }
  // The banner and the change of report channel come after the opening, since both rely on the
  // output file. A failure to open it is still reported on the screen.
  labrun();
  in.report_on(logun.iprint);
}

// Record 61 carries two radii chosen by the boundary type, then the box.
double bound_a = 0, bound_b = 0;

// Says what the second radius of record 61 means: rmax for a sphere, rcyl for a cylinder, and for
// the rest a choice made by the sign of the first radius.
enum class BoundRecord { Sphere, Cylinder, Either };
// Reader and writer both classify through this function, so a type moved to another class changes
// how existing files are understood. Examples: 95 is a sphere because 95 / 10 = 9, 104 is a
// cylinder, and 100, 102, 103 and 105 fall through to `Either`.
BoundRecord bound_record(int ib) {
  // Types 3 and 6 are both spheres of radius rmax.
  if (ib == 1 || ib == 3 || ib == 6 || ib == 8 || ib / 10 == 9) return BoundRecord::Sphere;
  if (ib == 2 || ib == 104) return BoundRecord::Cylinder;
  return BoundRecord::Either;
}

// Must run before the layout of record 61 is formatted, because the pieces point at `bound_a` and
// `bound_b` and not at the real radii. In the `Either` case rmax = rcyl = 10 is written as (-1,
// 10), while rdiskin = 0.5, rmax = 0, rcyl = 10 is written as (0.5, 10).
void bound_radii_to_file() {
  switch (bound_record(typef.ibound)) {
    case BoundRecord::Sphere:
      bound_a = diskbd.rdiskin;
      bound_b = rbnd.rmax;
      break;
    case BoundRecord::Cylinder:
      bound_a = diskbd.rdiskin;
      bound_b = rbnd.rcyl;
      break;
    case BoundRecord::Either:
      // -1 in place of the inner radius says that rmax and rcyl are equal.
      bound_a = rbnd.rmax != rbnd.rcyl ? diskbd.rdiskin : -1.0;
      bound_b = rbnd.rmax != rbnd.rcyl ? rbnd.rcyl : rbnd.rmax;
      break;
  }
}

// The inverse step, run once the whole record has been read. It needs ibound from record 21 and
// the zeros set by the reset of record 61, since each branch assigns only some of the three radii.
void bound_radii_from_file() {
  const int ib = typef.ibound;
  switch (bound_record(ib)) {
    case BoundRecord::Sphere:
      // Older files wrote type 6 as (-1, rmax): a negative inner radius means none.
      diskbd.rdiskin = (ib == 6 && bound_a < 0.0) ? 0.0 : bound_a;
      rbnd.rmax = bound_b;
      break;
    case BoundRecord::Cylinder:
      diskbd.rdiskin = bound_a;
      rbnd.rcyl = bound_b;
      break;
    case BoundRecord::Either:
      // Zero counts as a real inner radius; only a negative number is the marker. The pair (0.5,
      // 10) sets rdiskin and rcyl and leaves rmax at 0, so the next write sees unequal radii and
      // produces the same pair.
      if (bound_a >= 0.0) {
        diskbd.rdiskin = bound_a;
        rbnd.rcyl = bound_b;
      } else {
        // The pair (-1, 10) makes both radii 10 and leaves rdiskin at its reset value of 0. The
        // marker itself is never stored, but the equal radii make the next write produce it again.
        rbnd.rmax = bound_b;
        rbnd.rcyl = bound_b;
      }
      break;
  }
}

// Accepted values of encal; their order matters only for the failure message.
const char kEnergyLetters[] = "itacpvxrm";

// ---------------------------------------------------------------------------------------------
// The table

std::vector<ParameterRecord> build_records() {
  // The order of the pushes is the order of the lines in the file. `.no` only labels messages and
  // does not place a record. A field without a `.reset` keeps its earlier value when its record is
  // absent.
  std::vector<ParameterRecord> r;
  // Stands first so that the output file is open and the report channel switched before any later
  // record can fail.
  r.push_back({.no = 1, .fields = "run name",
               .layout = {[] {
                 LayoutPiece p = A(20, actio.namerun);
                 // Reading fills namerun, writing takes namenext: a file read as "run1" is written
                 // back as "run2".
                 p.written_from = LTarget(actio.namenext);
                 // Text beyond the 20 columns is an error, because a name cut short would silently
                 // point to another file.
                 p.whole = true;
                 return p;
               }()},
               .after_read = start_run});
  r.push_back({.no = 2, .fields = "start dump file name",
               .layout = {[] {
                 // Seven columns, so "dump001" fits and "dump0001" is one character too long. The
                 // reader rejects it through `whole`, and the writer through the refusal below.
                 LayoutPiece p = A(7, files.dumpfiles(1));
                 p.whole = true;
                 return p;
               }()},
               .after_read =
                   [](PositionalReader& in) {
                     if (!safe_file_name(files.dumpfiles(1).trimmed()))
                       in.fail(2, "start dump file name",
                               "\"" + files.dumpfiles(1).trim() + "\" must name a file in the working directory");
                   },
               .refusal =
                   [] {
                     // An empty string means there is nothing to refuse. The writer collects the
                     // refusals of the present records before it opens the file, so a name that is
                     // too long leaves the old file as it was.
                     if (FText<7>::fits(files.dumpfiles(1).view())) return std::string();
                     return "the dump file name \"" + files.dumpfiles(1).trim() +
                            "\" is longer than the 7 characters of its record";
                   }});
  // Has to precede record 5, whose check permits a blank energy letter only when statevar is
  // "entropy".
  r.push_back({.no = 3, .fields = "statevar", .layout = {A(7, varet.statevar)}});
  r.push_back({.no = 4, .fields = "Brho", .layout = {A_constant(4, "Brho")}});
  // This letter decides whether records 6 and 60 exist, so it must be read before both.
  r.push_back({.no = 5, .fields = "encal", .layout = {A(1, cgas.encal)},
               .after_read =
                   [](PositionalReader& in) {
                     // A run that evolves the entropy has no energy letter: the set-up leaves it
                     // blank, and the equation of state then takes p = A rho^gamma.
                     if (!(varet.statevar == "entropy" && cgas.encal == " "))
                       check_letter(in, 5, "encal", cgas.encal[0], kEnergyLetters);
                   }});
  r.push_back({.no = 6, .fields = "tolrt, boundtemp, bounddens, opdivisor, iopmodel, metallicity",
               .present = [] { return cgas.encal == "r"; },
               .layout = {x(2), E(12, 5, integ.tolrt), x(1), E(12, 5, rbnd.boundtemp), x(1),
                          E(12, 5, rbnd.bounddens), x(1), E(12, 5, rbnd.opdivisor), x(1), I(2, rbnd.iopmodel),
                          x(1), E(12, 5, rbnd.metallicity)},
               .label = " Implicit radiative transfer"
                        " tolerance, boundtemp, bounddens, opacity divisor,"
                        " opacity model, metallicity",
               .after_read =
                   [](PositionalReader&) {
                     writel(kScreen, "Opacity model ", rbnd.iopmodel);
                     // An exact comparison is enough here, because 1 survives the E12.5 format
                     // unchanged.
                     if (rbnd.boundtemp != 1.0)
                       fatal(std::vector<std::string>{
                           free_line("ERROR - boundtemp should be 1 K for RT with diffuse ISM physics")});
                   }});
  r.push_back({.no = 7, .fields = "chemistry letter (a/m)", .layout = {letter(cheml.latomic, 'a', 'm')}});
  // Holds several values, so even the letter is read free-form rather than by column. E16.9 just
  // holds a signed number: sign, digit, point, nine decimals and a four-character exponent make
  // 16.
  r.push_back({.no = 8, .fields = "mpitype, centrempi(1..3), rhorecentre",
               .layout = {A(1, mpichar.mpitype), x(1), E(16, 9, mpireal.centrempi(1)), x(1),
                          E(16, 9, mpireal.centrempi(2)), x(1), E(16, 9, mpireal.centrempi(3)), x(1),
                          E(16, 9, mpireal.rhorecentre)},
               .label = "  Type of MPI decomposition "
                        "(s)phere, (d)isc, (c)artesian with origin",
               .after_read =
                   [](PositionalReader&) {
                     writel(kScreen, mpireal.centrempi(1), mpireal.centrempi(2), mpireal.centrempi(3),
                            mpireal.rhorecentre);
                   }});
  // Later rules for the planet, the timestep radius and the accretion radii test this count, so it
  // has to come before them.
  r.push_back({.no = 9, .fields = "initialptm", .layout = {x(2), I(2, initpt.initialptm)},
               .label = "  Point Masses Initially", .range = AllowedRange{0, 6}});
  // The only value of its record and a text, so it is taken from column 1 of the line; a letter
  // set further right would be read as a blank and refused.
  r.push_back({.no = 10, .fields = "accradmode", .layout = {A(1, ptbin.accradmode)},
               .label = "  Variable:Roche,Sep/Fixed Accretion Radii (v/s/f)",
               .after_read =
                   [](PositionalReader& in) { check_letter(in, 10, "accradmode", ptbin.accradmode[0], "vsf"); }});
  r.push_back({.no = 11, .fields = "rochefrac",
               .present = [] { return ptbin.accradmode == "v" || ptbin.accradmode == "s"; },
               .layout = {x(2), E(12, 5, ptbin.rochefrac)}, .label = "  Fraction of Roche lobe size"});
  // A nonzero value brings in records 56 to 59; a zero leaves 56 and 57 to initialptm and drops 58
  // and 59.
  r.push_back({.no = 12, .fields = "iptcreate", .layout = {x(2), I(2, ptmass.iptcreate)},
               .label = "  Point Mass Creation"});
  r.push_back({.no = 13, .fields = "ipres", .layout = {x(2), I(2, typef.ipres)}, .label = "  Pressure"});
  r.push_back({.no = 14, .fields = "igrav", .layout = {x(2), I(2, typef.igrav)},
               .label = "  Self-gravity (1=on, 0=off, -1=no back-reaction "
                        "on sinks from gas,etc)"});
  // The two resistivity values that follow are written for older readers and not read.
  r.push_back({.no = 15, .fields = "ivisc, alphavisc, betavisc",
               .layout = {x(2), I(2, typef.ivisc), x(1), F(6, 3, numpa.alphavisc), x(1), F(6, 3, numpa.betavisc),
                          x(1), F_constant(6, 3, 0.0), x(1), F_constant(6, 3, 0.0)},
               .label = " Artificial Viscosity & Resistivity",
               .after_read =
                   [](PositionalReader&) {
                     // The limits are not in the file and are derived on each read: alphavisc 0.1
                     // and betavisc 2.0 give alphamin 0.1 and alphamax 2.0.
                     numpa.alphamin = numpa.alphavisc;
                     numpa.alphamax = numpa.betavisc;
                   }});
  // The magnetic record is passed over: the magnetic options stay off.
  r.push_back({.no = 16, .fields = "MHD record",
               .layout = {x(2), I_constant(2, 0), x(1), F_constant(6, 3, 1.0), x(1), I_constant(2, 0), x(1),
                          F_constant(6, 3, 0.0)},
               .label = "  MHD: DivB-Subcycles,"
                        " DivB-Overclean, Ohmic Resistivity "
                        "(1=const,2,3=func,4=Ferrox; Negative is implicit),eta",
               .after_read =
                   [](PositionalReader&) {
                     // The same numbers that the layout writes as its first two constants, so
                     // memory and a rewritten file agree whatever the line read contained.
                     divbcontrol.ndivbsub = 0;
                     divbcontrol.divbover = 1.0;
                   }});
  r.push_back({.no = 17, .fields = "ifcor", .layout = {x(2), I(2, typef.ifcor)}, .label = "  Coriolis Forces",
               .range = AllowedRange{0, 2}});
  r.push_back({.no = 18, .fields = "ishock", .layout = {x(2), I(2, typef.ishock)}, .label = "  Heating from Shocks"});
  r.push_back({.no = 19, .fields = "ipdv", .layout = {x(2), I(2, typef.ipdv)}, .label = "  PdV",
               .range = AllowedRange{0, 4}});
  r.push_back({.no = 20, .fields = "damp", .layout = {x(2), E(12, 5, dissi.damp)}, .label = "  Damping"});
  // Three columns, for types such as 104. Many later records test this value, so none of them may
  // move above it.
  r.push_back({.no = 21, .fields = "ibound", .layout = {x(1), I(3, typef.ibound)}, .label = "  Boundry"});
  r.push_back({.no = 22, .fields = "iexf", .layout = {x(2), I(2, typef.iexf)}, .label = "  External Forces",
               .range = AllowedRange{0, 10}});
  r.push_back({.no = 23, .fields = "iexpan", .layout = {x(2), I(2, typef.iexpan)}, .label = "  Expansion"});
  // Zero and negative counts become 1, and that corrected value is what a later rewrite puts in
  // the file.
  r.push_back({.no = 24, .fields = "nstep", .layout = {x(2), I(2, tming.nstep)},
               .label = "  Binary Dump Every N Max Time Steps",
               .after_read = [](PositionalReader&) { if (tming.nstep < 1) tming.nstep = 1; }});
  r.push_back({.no = 25, .fields = "nfullevery", .layout = {x(2), I(2, tming.nfullevery)},
               .label = "  Full Binary Dump Every N Binary Dumps",
               .after_read = [](PositionalReader&) { if (tming.nfullevery < 1) tming.nfullevery = 1; }});
  // The rounded count is written back: 3 becomes 4 on the first read and stays 4 afterwards. A
  // count too large for four columns, such as 16384, is written wider, which the free-form reader
  // accepts.
  r.push_back({.no = 26, .fields = "nptdump", .layout = {x(2), I(4, ptdump.nptdump)},
               .label = "  N Ptmass Dumps Per Max Timestep",
               .after_read = [](PositionalReader&) { ptdump.nptdump = round_nptdump(ptdump.nptdump); }});
  // The last blank piece is needed because this label has no leading space and would otherwise
  // touch the number before it.
  r.push_back({.no = 27, .fields = "tolgas, tolptm, tolh",
               .layout = {x(2), E(12, 5, integ.tolgas), x(1), E(12, 5, integ.tolptm), x(1), E(12, 5, integ.tolh),
                          x(1)},
               .label = "Tolerance (Gas, Ptmass, Smooth Len)"});
  r.push_back({.no = 28, .fields = "nbindump", .layout = {x(2), I(4, recor.nbindump)}, .label = "  Binary Dump Counter"});
  r.push_back({.no = 29, .fields = "tmaxwall (min)", .layout = {x(2), E(12, 5, tming.tmaxwall)},
               .label = "  Max Time (min) (Status Written)"});
  r.push_back({.no = 30, .fields = "tstop", .layout = {x(2), E(12, 5, tming.tstop)}, .label = "  Max Dynamic Time"});
  // Seven decimals against the five of its neighbours, so dtmax loses less to rounding when the
  // file is rewritten.
  r.push_back({.no = 31, .fields = "dtmax", .layout = {x(2), E(14, 7, stepopt.dtmax)}, .label = "  Max Timestep"});
  r.push_back({.no = 32, .fields = "dtini", .layout = {x(2), E(12, 5, init.dtini)}, .label = "  Initial Timestep"});

  // Rotating and expanding frames, given in rad/s and cm/s.
  r.push_back({.no = 33, .fields = "omega (rad/s)", .present = [] { return typef.ifcor != 0; },
               .layout = {x(2), E(12, 5, rotat.omega, kRadPerSecond)}, .label = "  Omega",
               .reset = [] { rotat.omega = 0.0; }});
  // With iexpan 0 the line is absent, and the reset keeps a velocity from an earlier read from
  // staying in force.
  r.push_back({.no = 34, .fields = "vexpan (cm/s)", .present = [] { return typef.iexpan != 0; },
               .layout = {x(2), E(12, 5, expan.vexpan, kCmPerSecond)}, .label = "  Expansion Velocity",
               .reset = [] { expan.vexpan = 0.0; }});

  // Boundary types.
  r.push_back({.no = 35, .fields = "hmax", .present = [] { return typef.ibound == 7; },
               .layout = {x(2), E(12, 5, useles.hmax)}, .label = "  Maximum h (0 to disable)",
               .reset = [] { useles.hmax = 0.0; }});
  r.push_back({.no = 36, .fields = "pext", .present = [] { return typef.ibound == 7; },
               .layout = {x(2), E(12, 5, presb.pext)}, .label = "  Const. External Pressure",
               .reset = [] { presb.pext = 0.0; }});
  r.push_back({.no = 37, .fields = "rdead", .present = [] { return typef.ibound == 8; },
               .layout = {x(2), E(12, 5, binary.rdead)}, .label = "  Dead Particle Boundary"});
  r.push_back({.no = 38, .fields = "fractang, fracrad, nstop, nstopmargin", .present = [] { return typef.ibound == 8; },
               .layout = {x(2), E(12, 5, binary.fractang), x(1), E(12, 5, binary.fracrad), x(1), I(6, binary.nstop),
                          x(1), I(6, binary.nstopmargin)},
               .label = "  New Particle Velocities And Nstop"});
  // Fills the same field as record 37. The two cannot both be present, since one needs ibound 8
  // and the other 90 to 99.
  r.push_back({.no = 39, .fields = "rdead", .present = shell_bound, .layout = {x(2), E(12, 5, binary.rdead)},
               .label = "  Dead Particle Boundary"});
  r.push_back({.no = 40, .fields = "fractang, fracrad, nshell, rshell", .present = shell_bound,
               .layout = {x(2), E(12, 5, binary.fractang), x(1), E(12, 5, binary.fracrad), x(1), I(6, crpart.nshell),
                          x(1), E(12, 5, crpart.rshell)},
               .label = "  New Part. Vels., Nshell, and Rshell"});

  // Discs and planets.
  r.push_back({.no = 41, .fields = "radvar, phirange, flowrate, sigma, HoverR, partmass, centralmass",
               .present = [] { return typef.ibound == 100; },
               .layout = {x(2), E(11, 5, planet2.radvar), x(1), E(11, 5, planet2.phirange), x(1),
                          E(11, 5, planet2.flowrate), x(1), E(11, 5, planet2.sigma), x(1), E(11, 5, planet2.HoverR),
                          x(1), E(11, 5, planet2.partmass), x(1), E(11, 5, planet2.centralmass), x(1)},
               .label = "  Rad variation, Phi, flowrate, sigma, HoverR, partmass,"
                        " centralmass (for u)"});
  // The reset runs even when the boundary type has no such record, so the switch is then off and
  // not left over from an earlier read.
  r.push_back({.no = 42, .fields = "ltprof", .present = tprofile_bound, .layout = {x(3), L(planetl.ltprof)},
               .label = " t-profile switch", .reset = [] { planetl.ltprof = false; }});
  // Depends on the switch read one record earlier, so these two must keep their order.
  r.push_back({.no = 43, .fields = "tprof", .present = [] { return tprofile_bound() && planetl.ltprof; },
               .layout = {x(2), E(12, 5, planet2.tprof)}, .label = "  Temperature profile"});
  // Records 41, 44 and 48 share several planet2 fields but belong to different boundary types
  // (100; 102 and 103; 104 and 105), so at most one of them fills those fields in a read.
  r.push_back({.no = 44, .fields = "sigma, HoverR, partmass, centralmass", .present = disc_planet_bound,
               .layout = {x(2), E(12, 5, planet2.sigma), x(1), E(12, 5, planet2.HoverR), x(1),
                          E(12, 5, planet2.partmass), x(1), E(12, 5, planet2.centralmass), x(1)},
               .label = "  sigma, HoverR, partmass"
                        "centralmass (for u)"});
  r.push_back({.no = 45, .fields = "imigrate", .present = disc_planet_bound, .layout = {x(2), I(2, pxpy.imigrate)},
               .label = " prescribed migration", .reset = [] { pxpy.imigrate = 0; }});
  // The conversion is done before `after_read` runs, so the rate printed here is in code units,
  // not in AU/Myr.
  r.push_back({.no = 46, .fields = "pmrate (AU/Myr)", .present = migration_records,
               .layout = {x(2), E(12, 5, pxpy.pmrate, kAuPerMyr)}, .label = " applied migration rate (AU/Myr)",
               .after_read = [](PositionalReader&) { writel(kScreen, "pmrate in options = ", pxpy.pmrate); }});
  // Read and write treat the field differently. With a set-up orbit of 5, a stopping radius of 3
  // and a rate of -0.5, the duration later stored is (3 - 5) / -0.5 = 4, and writing gives back 5
  // + 4 * -0.5 = 3.
  r.push_back({.no = 47, .fields = "stopping radius of the migration", .present = migration_records,
               .layout = {x(2), E(12, 5, pxpy.migdist, kStopRadius)}, .label = " stopping radius (code units)"});
  r.push_back({.no = 48, .fields = "radvar, phirange, sigma, HoverR, partmass, centralmass", .present = section_bound,
               .layout = {x(2), E(12, 5, planet2.radvar), x(1), E(12, 5, planet2.phirange), x(1),
                          E(12, 5, planet2.sigma), x(1), E(12, 5, planet2.HoverR), x(1), E(12, 5, planet2.partmass),
                          x(1), E(12, 5, planet2.centralmass), x(1)},
               .label = "  Rad variation, Phi, sigma, HoverR, partmass,"
                        " centralmass (for u)"});

  // Central star of the external force, and the planet.
  r.push_back({.no = 49, .fields = "xmass", .present = star_force, .layout = {x(2), E(12, 5, xforce.xmass)},
               .label = "  External Forces Mass", .reset = [] { xforce.xmass = 0.0; },
               .after_read =
                   [](PositionalReader&) {
                     // The masses are compared exactly. Both are written with the same E12.5
                     // format, so equal values are still equal after a rewrite. centralmass comes
                     // from an earlier record, which is why this one has to follow the disc
                     // records.
                     if (planet2.centralmass != xforce.xmass)
                       fatal(std::vector<std::string>{free_line("ERROR - xmass must equal centralmass"),
                                                      free_line("xmass is for gravity external force"),
                                                      free_line("centralmass is for thermal energy profile")});
                   }});
  r.push_back({.no = 50, .fields = "planetmass", .present = planet_records,
               .layout = {x(2), E(15, 8, xforce.planetmass)}, .label = "  Planet Mass"});
  r.push_back({.no = 51, .fields = "rplanet", .present = planet_records, .layout = {x(2), E(12, 5, planet2.rplanet)},
               .label = "  Planet Radius"});
  r.push_back({.no = 52, .fields = "iplanheat", .present = [] { return typef.iexf == 7; },
               .layout = {x(2), I(2, typef.iplanheat)}, .label = "  Include planetesimal heating",
               .reset = [] { typef.iplanheat = 0; }});
  r.push_back({.no = 53, .fields = "eccmaxplan", .present = [] { return typef.iexf == 7; },
               .layout = {x(2), E(12, 5, planetesimal.eccmaxplan)}, .label = "  Planetesimal eccentricity max"});
  r.push_back({.no = 54, .fields = "incmaxplan", .present = [] { return typef.iexf == 7; },
               .layout = {x(2), E(12, 5, planetesimal.incmaxplan)}, .label = "  Planetesimal inclination max"});
  // rhill2 is kept as the square of rhill and has to change with it: 0.1 gives 0.01.
  r.push_back({.no = 55, .fields = "rhill", .present = [] { return disc_planet_bound() && initpt.initialptm == 5; },
               .layout = {x(2), E(12, 5, planet2.rhill)}, .label = "  Uniform Timestep radius",
               .after_read = [](PositionalReader&) { planet2.rhill2 = planet2.rhill * planet2.rhill; }});

  // Sinks and cooling.
  r.push_back({.no = 56, .fields = "hacc", .present = accretion_radius_records_present,
               .layout = {x(2), E(12, 5, ptmass.hacc)}, .label = "  Outer Accretion Radius"});
  // Uses the same rule as record 56, so the two radii appear or vanish together.
  r.push_back({.no = 57, .fields = "haccin", .present = accretion_radius_records_present,
               .layout = {x(2), E(12, 5, ptmass.haccin)}, .label = "  Inner Accretion Radius"});
  // Narrower than the rule of the accretion radii: with initialptm 2 and iptcreate 0 the file has
  // records 56 and 57 but neither 58 nor 59.
  r.push_back({.no = 58, .fields = "radcrit", .present = [] { return ptmass.iptcreate != 0; },
               .layout = {x(2), E(12, 5, ptmass.radcrit)}, .label = "  Critical Radius"});
  r.push_back({.no = 59, .fields = "rhocrit", .present = [] { return ptmass.iptcreate != 0; },
               .layout = {x(2), E(12, 5, ptmass.rhocrit)}, .label = "  Critical Density"});
  r.push_back({.no = 60, .fields = "coolrate", .present = [] { return cgas.encal == "c"; },
               .layout = {x(2), E(12, 5, cgas.coolrate)}, .label = "  Cooling Rate for encal.EQ.c"});

  // Present for every boundary type. The first two pieces point at the temporary pair, so the
  // hooks around the record move the radii between it and the option blocks.
  r.push_back({.no = 61, .fields = "boundary record: rdiskin, radius, xmin, xmax, ymin, ymax, zmin, zmax",
               .layout = {x(1), E(12, 5, bound_a), x(1), E(12, 5, bound_b), x(1), E(12, 5, rbnd.xmin), x(1),
                          E(12, 5, rbnd.xmax), x(1), E(12, 5, rbnd.ymin), x(1), E(12, 5, rbnd.ymax), x(1),
                          E(12, 5, rbnd.zmin), x(1), E(12, 5, rbnd.zmax)},
               .reset =
                   [] {
                     // All three radii are cleared because the step after reading sets only those
                     // its boundary type uses; a leftover rmax could otherwise equal rcyl and
                     // change what is written next.
                     bound_a = bound_b = 0.0;
                     rbnd.rmax = 0.0;
                     rbnd.rcyl = 0.0;
                     diskbd.rdiskin = 0.0;
                   },
               .after_read = [](PositionalReader&) { bound_radii_from_file(); },
               .before_write = bound_radii_to_file});

  // Solid species: the section may end early, after any of its first records.
  r.push_back({.no = 62, .fields = "csolid", .layout = {A(1, planetesimal_c.csolid)},
               .label = "     Planetesimal or dust grain info (p/g)",
               .reset =
                   [] {
                     // Clears the switches of the whole solid section at once. If the file ends at
                     // record 62 or 63 the walk stops there, so resets attached to later records
                     // would not run.
                     typef.idragscheme = 0;
                     planetesimal_i.n_planetesimal_types = 0;
                     prdrag.lprdrag = false;
                     planetesimal_l.lexpdrag = false;
                     planetesimal.radplan.fill(0.0);
                     planetesimal.rhoplan.fill(0.0);
                   },
               .after_read = [](PositionalReader&) { writel(kScreen, "p value ", planetesimal_c.csolid); },
               .at_end = notes_no_solids,
               .written = solid_section});
  // Having an `at_end` hook makes the record optional: an ended file runs the hook and ends the
  // walk, with the drag still off from the earlier reset.
  r.push_back({.no = 63, .fields = "lexpdrag", .present = solid_section, .layout = {x(2), L(planetesimal_l.lexpdrag)},
               .label = "   Explicit planetesimal-gas drag (T/F)", .at_end = notes_no_solids});
  // Present only once explicit drag has been switched on, so a file that ends here lacks a needed
  // choice and stops the run instead of falling back to a default.
  r.push_back({.no = 64, .fields = "idragscheme", .present = [] { return solid_section() && planetesimal_l.lexpdrag; },
               .layout = {x(2), I(2, typef.idragscheme)}, .label = "  Drag scheme (0,1,2)",
               .range = AllowedRange{0, 2},
               .after_read = [](PositionalReader&) { writel(kScreen, "Drag scheme is ", typef.idragscheme); },
               .at_end = [] { stop_on_screen("ERROR: Explicit drag, need to define idragscheme"); }});
  // Only the radiation note is given at the end of the file, because the gas drag switch has been
  // read by then.
  r.push_back({.no = 65, .fields = "lprdrag", .present = solid_section, .layout = {x(2), L(prdrag.lprdrag)},
               .label = "   PR-drag & rad. pres. switch", .at_end = note_prdrag});
  // No `at_end` hook, so the value is required: a file that switches lprdrag on must go on to give
  // it.
  r.push_back({.no = 66, .fields = "betapr", .present = [] { return solid_section() && prdrag.lprdrag; },
               .layout = {x(2), E(12, 5, prdrag.betapr)}, .label = " Grain beta (Burns et al. 1979)"});
  r.push_back({.no = 67, .fields = "n_planetesimal_types", .present = planetesimal_types,
               .layout = {x(2), I(2, planetesimal_i.n_planetesimal_types)}, .label = "  Number of planetesimal types",
               .after_read =
                   [](PositionalReader&) {
                     // The count decides how many of the following records are expected, and it is
                     // checked before the first of them is reached. Exactly
                     // `nplanetesimal_maxtype` entries stand in the table, so a larger count could
                     // not be matched by lines.
                     const int n = planetesimal_i.n_planetesimal_types;
                     if (n > nplanetesimal_maxtype)
                       stop_on_screen("ERROR - n_planetesimal_types.GT.nplanetesimal_maxtype");
                     if (n < 1) stop_on_screen("ERROR - n_planetesimal_types.LT.1");
                   },
               .refusal =
                   [] {
                     // Mirrors the check made on reading, so the writer does not leave a count
                     // that the next read would reject. It is consulted only when csolid is "p"; a
                     // count of 0 is no obstacle with grains or without solids.
                     const int n = planetesimal_i.n_planetesimal_types;
                     if (n >= 1 && n <= nplanetesimal_maxtype) return std::string();
                     return "n_planetesimal_types = " + std::to_string(n) + " is outside 1 to " +
                            std::to_string(nplanetesimal_maxtype);
                   }});
  // One record per planetesimal type.
  for (int k = 1; k <= nplanetesimal_maxtype; ++k)
    r.push_back({.no = 68, .fields = "radplan (cm), rhoplan (g/cm^3)",
                 .present = [k] { return planetesimal_types() && k <= planetesimal_i.n_planetesimal_types; },
                 .layout = {x(4), x(1), E(12, 5, planetesimal.radplan(k), kCentimetre), x(1),
                            E(12, 5, planetesimal.rhoplan(k), kGramPerCm3)},
                 .label = " planetesimal radius (cm), density (g/cm^3)"});
  // Required whenever csolid is "g"; an ended file here is a reader failure, not an early end of
  // the section.
  r.push_back({.no = 69, .fields = "igrowthmodel", .present = grain_growth, .layout = {x(2), I(1, grain.igrowthmodel)},
               .label = "   Growth model "
                        "(1:monodisperse 2:polydisperse)",
               .after_read =
                   [](PositionalReader&) {
                     if (grain.igrowthmodel != 1 && grain.igrowthmodel != 2)
                       stop_on_screen("ERROR - igrowthmodel should be 1 or 2");
                   }});
  r.push_back({.no = 70, .fields = "vfrag (cm/s)", .present = grain_growth,
               .layout = {x(2), E(12, 5, grain.vfrag, kFragmentationSpeed)},
               .label = " Dust fragmentation velocity (cm/s)"
                        "(negative value to switch frag off)",
               .at_end = [] { stop_on_screen("ERROR: grain growth must specify vfrag & rgrain_min"); }});
  // Scaled by udist alone, so a negative value stays negative in code units and can still act as
  // the switch the label describes.
  r.push_back({.no = 71, .fields = "rgrain_min (cm)", .present = grain_growth,
               .layout = {x(2), E(12, 5, grain.rgrain_min, kCentimetre)},
               .label = " Minimum grain size (cm)"
                        "(negative value to remove minimum size)"});
  return r;
}

}  // namespace

// Built on the first call and shared from then on. Presence rules and conversions are functions
// called during each walk, so one table follows the options as they change.
const std::vector<ParameterRecord>& parameter_records() {
  static const std::vector<ParameterRecord> table = build_records();
  return table;
}

// The reader and both passes of the writer go through this loop, which keeps the two directions in
// step. The visitor sees only the records that are present.
void walk_parameter_records(bool reading, const std::function<bool(const ParameterRecord&)>& visit) {
  for (const ParameterRecord& r : parameter_records()) {
    // Comes before the presence test, so an absent record still leaves its field at the reset
    // value, and a rule that looks at the field sees that value. Writing must not reset, or it
    // would erase the options it is about to save.
    if (reading && r.reset) r.reset();
    // `written` replaces the presence rule only when writing. Record 62 needs this: the reader
    // tries it every time and may find the file ended, while the writer leaves it out when there
    // are no solids.
    const std::function<bool()>& rule = (!reading && r.written) ? r.written : r.present;
    // A record without a rule is present in every file.
    if (rule && !rule()) continue;
    // The reader returns false when an optional record finds the file ended; the remaining records
    // are then neither reset nor visited.
    if (!visit(r)) return;
  }
}

}  // namespace nubis
