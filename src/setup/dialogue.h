// The sections of the set-up dialogue and what they hand each other. `setpart` (setup/setup.h)
// runs them in order; the tests drive them one by one.
//
// Answers come from the answer channel `iread` (the answer file "setup.txt"): a yes/no or letter
// answer is the first character of the next record, numbers are read free-format, comparisons are
// exact and case-sensitive. Prompts and reports go to the screen of every process. Two questions
// near the end read standard input instead: rank 0 reads them and hands the answer to the others.
#pragma once

#include <string>
#include <string_view>

#include "common/channels.h"

namespace nubis {

// ---- answers

// The first character of the next record (a blank for an empty record).
char answer_letter();
// The first n characters of the next record, padded with blanks.
std::string answer_text(std::size_t n);
// Free-format values from the next records.
template <class... T>
void answer_values(T&... v);
// A free-format read of one character: the first character of the next item.
char answer_item_letter();
// One character (the first of the line) read from standard input by rank 0 and given to every
// process.
char stdin_letter();

// ---- output on the screen of this process

inline void say(std::string_view line) { put_line(kScreen, line); }
template <class... A>
void sayf(std::string_view format, const A&... a) {
  writef(kScreen, format, a...);
}
template <class... A>
void sayl(const A&... a) {
  writel(kScreen, a...);
}

// Stops the set-up: the lines (separated by '\n') on the screen, then every process ends with
// the failure status.
[[noreturn]] void setup_stop(std::string_view lines);

// ---- constants of the dialogue (as its computations use them)

inline constexpr double kPi = 3.141592653589;  // this truncated value, not the library's
inline constexpr double kTwoPi = 6.283185307178;
inline constexpr double kFourPiOver3 = 4.188790204785334;
inline constexpr double kThreeOver4Pi = 0.2387324146379033;
inline constexpr double kThreePi = 9.424777960766999;
inline constexpr double kSqrt3 = 1.7320508075688772;
inline constexpr double kThreeHalvesGasConstant = 1.2471e8;  // erg/g/K
inline constexpr double kMeanMolecularWeight = 2.380952380952381;

// A yes answer of the questions that take "y" or "Y".
inline bool yes(char c) { return c == 'y' || c == 'Y'; }

// Prints the menu `format` and reads an integer until it lies in lo .. hi.
int menu_number(std::string_view format, int lo, int hi);

// ---- the draw limit of the rejection loops

// Candidates drawn for one particle before a placement or perturbation gives up.
inline constexpr long kMaxDraws = 1000000;

// ---- state handed from section to section

struct SetupState {
  // Cloud geometry (1 .. 10); the sphere in a box (8) is turned into 3 after its box questions.
  int igeom = 0;
  int igeom_entered = 0;  // the number as first entered
  // Answer to " What do you want to change" (1 on entry: ask everything).
  int change = 1;

  // Lattice: spacing, step factors, row and layer shift, site counts.
  double psep = 0;
  double fx = 1, fy = 1, fz = 1;
  double rowshift = 0, layershift = 0;
  int nx = 0, ny = 0, nz = 0;
  // Box extents and the volume of the object.
  double dx = 0, dy = 0, dz = 0;
  double volume = 0;

  // Sphere in a box: density contrast (as entered, and after a condensation), the pressure
  // equilibrium answer and the box bounds xmin, xmax, ymin, ymax, zmin, zmax.
  double contrast = 0;
  double contrast_placed = 0;
  char pressure_equilibrium = 'n';
  double box[6] = {};

  // Boundary 7: the external temperature as entered (K), the external specific energy and density
  // (code units; density 1.0 when not asked).
  double text = 0;
  double uext = 0;
  double rhoext = 1.0;

  char condense_answer = 'n';

  // Particle counts over all processes: all particles, object 1, object 2; the point masses of
  // the set-up (held once, by one process).
  long long ntotal = 0, n1total = 0, n2total = 0;
  int npointmasses = 0;

  double partmass = 0;

  // How the thermal value was entered ("t", "u", "s") and the entered sound speed.
  char energy_entry = 'u';
  double cs_entered = 0;

  // Mass of object 1 over all processes (centre-of-mass step).
  double m1total = 0;

  char smoothing_answer = 'n';
};

// ---- the sections, in dialogue order

void point_masses(SetupState& s);       // point masses and sink creation
void cloud_bounds(SetupState& s);       // bounds of the current geometry
void cloud_geometry(SetupState& s);     // geometry menu, then cloud_bounds
void boundary_type(SetupState& s);      // boundary menu and its questions
// Distribution, spacing or number, lattice counts and the count question. False when the answer
// sends the dialogue back to the bounds of the geometry (change code below 3).
bool lattice_counts(SetupState& s);
// The change-menu codes of the count question and the confirmation of the masses: true when the
// dialogue goes back to the bounds.
bool goes_to_bounds(int change);
// Prints the change menu and reads the change code.
void ask_change_code(SetupState& s);
double object_volume(const SetupState& s);
// Lattice sites along one axis: the whole cells of length `step` across `extent` plus `extra`;
// a count that no lattice can have stops the set-up.
int lattice_sites(double extent, double step, int extra);
// Stretches a close-packed lattice to fill a periodic box (even rows, whole three-layer stacks),
// re-centred on the origin, and prints the counts and the new bounds (and the volume).
void periodic_lattice_adjustment(SetupState& s, bool report_volume);  // volume of the object of geometry igeom
// Placement with the density variations and the sphere-in-a-box medium. False when the placer
// filled the particle arrays and the user chose to change the input.
bool place_particles(SetupState& s);
void rotate_and_number(SetupState& s);   // rotation about y, counts and identifiers
// Masses and density. The result tells how the dialogue goes on.
enum class MassesNext { Go, Rotate, Change };
MassesNext masses_and_density(SetupState& s);
void thermal_state(SetupState& s);       // energy variable, equation of state, energies
void positions_and_options(SetupState& s);  // perturbations, centre of mass, extent, options
void velocity_field(SetupState& s);      // velocities
void finish_setup(SetupState& s);        // dtmax, smoothing lengths, temperatures, parameter file

// ---- answer reading (template part)

// The answer channel. Reading past its end, or a value that cannot be read as the type asked,
// throws ListReadError; `setpart` turns it into one line and a stop.
ListReader& answer_channel();

template <class... T>
void answer_values(T&... v) {
  answer_channel().read(v...);
}

}  // namespace nubis
