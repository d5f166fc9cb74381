// Merging two dumps ("initial" from existing files) and the modification of the particles inside
// a radius.
#include "dump/merge.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "control/reports.h"
#include "control/units.h"
#include "dump/dump.h"
#include "dump/tool_dialogue.h"
#include "setup/setup_blocks.h"

namespace nubis {

namespace {

// addump reads from the first two channels without opening them, so its caller must have both
// dumps open there.
constexpr int kFirstChannel = 11;
constexpr int kSecondChannel = 12;
constexpr int kResultChannel = 13;

void say(const std::string& line) { put_line(kScreen, line); }

// Elements 1 to 3 are the position offset and 4 to 6 the velocity offset, which is why addump uses
// o(k) and o(k + 3).
void read_offsets(ToolDialogue& d, FArray<double, 6>& o) {
  d.values(o(1), o(2), o(3), o(4), o(5), o(6));
}

// One of the gamma-law questions: the question, a line with the values the two objects had
// (none is kept, so both show 0), then the answer.
void ask_constant(ToolDialogue& d, const char* question, double& value) {
  d.ask(question);
  say(fmt("(A,1PE12.5,A,1PE12.5)", " object 1 had ", 0.0, " object 2 had ", 0.0));
  d.values(value);
}

double distance_from_origin(long i) {
  const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
  return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

// The order of the questions is the order in which typed or piped answers are consumed: gravity,
// offsets and rotation come before the dumps are read, the equation of state after. The rotation
// angle is consumed only after a yes, and the three constants only for a gamma law.
void addump(ToolDialogue& d) {
  tming.nstep = 1;
  // Both masses are summed up particle by particle below and must start from zero.
  bodys.objmass1 = bodys.objmass2 = 0;

  say(" PARTICLE SET UP");
  say("");
  say("");
  d.ask(" self-gravity included? (y/n)");
  typef.igrav = d.yes() ? 1 : 0;

  d.ask(" give the position and the velocity of the cm of body 1");
  read_offsets(d, new_.offset1);
  d.ask(" give the position and the velocity of the cm of body 2");
  read_offsets(d, new_.offset2);

  d.ask(" do you want to rotate body 2? (y/n)");
  new_.rotangle = 0;
  if (d.yes()) {
    d.ask(" give rotation angle (rad.)");
    d.values(new_.rotangle);
  }

  // Body 1. A failed or short read stops every process inside rdump.
  say(free_line("Reading first file and storing data..."));
  // Emptying the counts makes body 1 start at slot 1, whatever the state held before.
  part.npart = 0;
  ptmass.nptmass = 0;
  inactive.nlistinactive = 0;
  int ierr = 0;
  rdump(kFirstChannel, ierr, 0);
  const int na = part.npart;
  // Marks where the sinks of body 2 will begin, so that only those are turned later.
  const int nsink1 = ptmass.nptmass;
  const FArray<double, 6>& o1 = new_.offset1;
  for (int i = 1; i <= na; ++i) {
    for (int k = 1; k <= 3; ++k) {
      part.xyzmh(k, i) += o1(k);
      part.vxyzu(k, i) += o1(k + 3);
    }
    bodys.objmass1 += part.xyzmh(4, i);
  }

  // Body 2, appended after body 1 and turned about z as a whole: positions, velocities and the
  // angular momenta of its sinks.
  say(free_line("Reading second file and storing data..."));
  // npart afterwards counts both bodies, so the size of body 2 is the difference from na.
  rdump(kSecondChannel, ierr, na);
  const int nb = part.npart - na;
  const double c = std::cos(new_.rotangle), s = std::sin(new_.rotangle);
  const FArray<double, 6>& o2 = new_.offset2;
  for (int i = na + 1; i <= na + nb; ++i) {
    // The turn comes before the shift, so it is about the second dump's own origin. With an angle
    // of pi/2 and an offset of 10 in x, the point (1, 0) goes to (0, -1) and then to (10, -1);
    // shifting first would give (0, -11).
    turn_about_z(c, s, part.xyzmh(1, i), part.xyzmh(2, i));
    turn_about_z(c, s, part.vxyzu(1, i), part.vxyzu(2, i));
    for (int k = 1; k <= 3; ++k) {
      part.xyzmh(k, i) += o2(k);
      part.vxyzu(k, i) += o2(k + 3);
    }
    bodys.objmass2 += part.xyzmh(4, i);
  }
  // A turn about z leaves the z components alone, so only the x and y pairs are passed.
  for (int k = nsink1 + 1; k <= ptmass.nptmass; ++k) {
    turn_about_z(c, s, ptmass.spinx(k), ptmass.spiny(k));
    turn_about_z(c, s, ptmass.angaddx(k), ptmass.angaddy(k));
    turn_about_z(c, s, ptmass.spinadx(k), ptmass.spinady(k));
  }

  d.ask(" what is the equation of state variable:");
  say(" specific internal energy :  intener");
  say(" specific entropy         :  entropy");
  varet.statevar = d.field<7>();

  d.ask(" is the equation of state a gamma-law? (y/n)");
  if (d.yes()) {
    ask_constant(d, " what is the value of the adiabatic index gamma?", cgas.gamma);
    ask_constant(d, " what is the value of the adiabatic constant RK2?", polyk2.RK2);
    ask_constant(d, " what is the value of the  constant rhozero?", polyk2.rhozero);
  }

  part.npart = na + nb;
  active.nactive = part.npart;
  bodys.n1 = na;
  bodys.n2 = nb;

  say(" set up completed");
  say(fmt("(A,I6)", " particles in object 1          :", na));
  say(fmt("(A,I6)", " particles in object 2          :", nb));
  say(fmt("(A,I6,I4)", " total number of particles used :", part.npart, ptmass.nptmass));
  say("");
  say("");
  say(" END SET UP");
}

void merge_existing_dumps(std::string_view first, std::string_view second, std::string_view result) {
  // Both refusals come before any file is opened, so a refused merge leaves the files as they
  // were.
  refuse_several_processes("the merge of two dumps");
  refuse_output_over_input("the merge of two dumps", result, {first, second});
  const std::string names[] = {file_name(first), file_name(second), file_name(result)};
  // All three files are opened before the dialogue, so a name that cannot be opened stops the run
  // before any question is asked.
  try {
    open_records_in(kFirstChannel, names[0]);
    open_records_in(kSecondChannel, names[1]);
    open_records_out(kResultChannel, names[2]);
  } catch (const std::exception& e) {
    tool_stop(free_line("ERROR - cannot open the dumps to merge:", e.what()));
  }

  ToolDialogue answers(std::cin, "merge of two dumps");
  addump(answers);

  // The merged set is in its own dump order.
  for (int i = 1; i <= part.npart; ++i) sort.iorder(i) = sort.isort(i) = i;

  inform("newrun");
  tming.nfullevery = 1;
  wdump_wrapper(kResultChannel);
  close_channel(kResultChannel);
  close_channel(kSecondChannel);
  close_channel(kFirstChannel);
}

// Each trial radius takes a full count over the particles unless it overshoots. The result can
// enclose fewer than n particles when several lie too close together in radius for the smallest
// step to separate them.
double enclosing_radius(long n) {
  const int npart = part.npart;
  // Beyond the farthest particle no larger radius encloses more.
  double rfar = 0;
  for (int i = 1; i <= npart; ++i) {
    const double r = distance_from_origin(i);
    // An infinite distance would make rfar infinite, and the test that ends the search beyond the
    // farthest particle could then not succeed.
    if (std::isfinite(r)) rfar = std::max(rfar, r);
  }
  double rsup = 0, step = 0.005;
  for (;;) {
    long count = 0;
    bool overshoot = false;
    for (int i = 1; i <= npart; ++i) {
      // Written as a negation so that a particle whose distance is NaN is skipped, not counted.
      if (!(distance_from_origin(i) < rsup)) continue;
      if (count >= n) {
        overshoot = true;
        break;
      }
      ++count;
    }
    if (overshoot) {
      // Goes back to the last radius, which held too few, and advances by the smaller step: an
      // overshoot at 0.105 returns to 0.100 and tries 0.10333 next. The tenth overshoot brings the
      // step below 1e-4 and ends the search.
      rsup -= step;
      step /= 1.5;
      if (step < 1.0e-4) return rsup;
      rsup += step;
    } else if (count == n || rsup > rfar) {
      return rsup;
    } else {
      rsup += step;
    }
  }
}

void modif() {
  const int npart = part.npart;
  // The product is truncated after adding 1, so 1000 particles and a fraction of 0.25 give 251. A
  // fraction of 1 gives npart + 1, and the search then ends just beyond the farthest particle.
  const long n = static_cast<long>(npart * trans.fracmod + 1);
  const double rsup = enclosing_radius(n);
  say(free_line("rsup=", rsup));
  // valmod is a divisor in mode 2, so it is tested before any particle is changed.
  if (trans.imodif == 2 && trans.valmod == 0)
    tool_stop("ERROR - modif: the velocity-field scale valmod is 0");

  const double r2sup = rsup * rsup;
  double minside = 0, mtotal = 0;
  for (int i = 1; i <= npart; ++i) {
    const double x = part.xyzmh(1, i), y = part.xyzmh(2, i), z = part.xyzmh(3, i);
    const double q = x * x + y * y + z * z;
    const bool inside = q <= r2sup;
    mtotal += part.xyzmh(4, i);
    if (inside) minside += part.xyzmh(4, i);
    // Other modes only add up the masses for the report; mode 2 includes the thermal change of
    // mode 1.
    if (trans.imodif != 1 && trans.imodif != 2) continue;
    if (inside) part.vxyzu(4, i) += trans.dumod;
    if (trans.imodif == 2) {
      // As q is the squared radius, the terms are the 10th and 5th powers of the radius. At radius
      // 1 the bracket is 20 and b is -vexpan.
      const double b = -(13 * std::pow(q, 5) + 7 * q * q * std::sqrt(q)) * expan.vexpan / 20;
      const double f = b / trans.valmod;
      // The old velocity is replaced, not added to, for particles outside the radius too.
      part.vxyzu(1, i) = f * x - rotat.omega * y;
      part.vxyzu(2, i) = f * y + rotat.omega * x;
      part.vxyzu(3, i) = f * z;
    }
  }
  say(free_line("mass ratio ", mtotal > 0 ? minside / mtotal : 0.0));
}

}  // namespace nubis
