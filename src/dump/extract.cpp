/*
 * Runs a question-and-answer session that turns one dump into an edited one. extract() puts the
 * loaded particles in slot order, then passes them through the chosen edits in a fixed sequence,
 * each working in place on the shared particle, sink and sort arrays. Helpers hand results on only
 * through those globals, chiefly npart, nptmass, listpm and listrealpm, so each must leave them
 * consistent for the next. New sinks, typed or read from a file, go through append_point_mass
 * after check_room has tested the capacities. The parameter file is written after the edits
 * because they also change run settings such as accretion radii.
 */
#include "dump/extract.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/limits.h"
#include "common/options.h"
#include "common/particle_arrays.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "control/commands.h"
#include "control/parameter_file.h"
#include "control/random.h"
#include "dump/dump.h"
#include "dump/frames.h"
#include "dump/restart.h"
#include "dump/tool_dialogue.h"
#include "sinks/move_particle.h"

namespace nubis {

namespace {

// The dump channels stay open together until the end of the run and the cluster file is opened in
// between, so the three numbers must differ.
constexpr int kOutChannel = 7;
constexpr int kInChannel = 8;
constexpr int kClusterChannel = 13;
constexpr int kThinningSeed = -6485;
constexpr float kTinyDensity = 1.0e-20f;
constexpr double kTinyEnergy = 1.0e-20;
// A particle too close to a planet is pushed away along z by factors 1.5; a particle still inside
// after this many pushes (one in the planet's plane) cannot be moved out that way.
constexpr int kMaxPushes = 100;

// Cosines and sines of 38 and 4 degrees as the gas turn uses them.
constexpr double kC38 = 0.7880107536063367;
constexpr double kS38 = 0.6156614753261515;
constexpr double kC4 = 0.9975640502597701;
constexpr double kS4 = 0.069756473744899;

void say(const std::string& line) { put_line(kScreen, line); }

// Identifiers move from dump order to slot order, so that every later move keeps each with its
// particle; the sinks are entered in listrealpm for the same reason.
void hold_in_slot_order() {
  // The identifier of the particle in slot j sits at iorder(j). With iorder = (3,1,2) and stored
  // identifiers (10,20,30), slots 1 to 3 receive 30, 10, 20. The copy is needed because writing in
  // place would overwrite entries that are still to be read.
  const int n = part.npart;
  std::vector<std::int64_t> ids(static_cast<std::size_t>(n));
  for (int j = 1; j <= n; ++j) ids[static_cast<std::size_t>(j - 1)] = unique.iunique(sort.iorder(j));
  for (int j = 1; j <= n; ++j) {
    unique.iunique(j) = ids[static_cast<std::size_t>(j - 1)];
    sort.iorder(j) = sort.isort(j) = j;
    ptmass.listrealpm(j) = 0;
  }
  // Makes listrealpm the inverse of listpm: a sink's slot gives its index k, and the zero set
  // above marks a slot without a sink.
  for (int k = 1; k <= ptmass.nptmass; ++k)
    ptmass.listrealpm(ptmass.listpm(k)) = static_cast<std::int16_t>(k);
}

double distance(int i, int j) {
  const double dx = part.xyzmh(1, i) - part.xyzmh(1, j);
  const double dy = part.xyzmh(2, i) - part.xyzmh(2, j);
  const double dz = part.xyzmh(3, i) - part.xyzmh(3, j);
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Must run before the first append of a batch, since append_point_mass itself tests nothing. A
// count of zero passes.
void check_room(int n) {
  if (n < 0) tool_stop(free_line("ERROR - extract: number of point masses", n, "is negative"));
  if (part.npart + static_cast<long>(n) > idim)
    tool_stop(free_line("ERROR - extract: npart+n.GT.idim", part.npart, n, idim));
  if (ptmass.nptmass + n > iptdim)
    tool_stop(free_line("ERROR - extract: nptmass+n.GT.iptdim", ptmass.nptmass, n, iptdim));
}

void add_cluster_from_file() {
  say(free_line(" reading from file externcluster "));
  ListReader* in = nullptr;
  try {
    in = &open_text_in(kClusterChannel, "externcluster");
    int n = 0;
    in->read(n);
    check_room(n);
    double hlast = 0;
    for (int k = 1; k <= n; ++k) {
      double xyz[3], v[3], m, h;
      // The mass comes before the velocity here, and the smoothing length is last on each entry.
      in->read(xyz[0], xyz[1], xyz[2], m, v[0], v[1], v[2], h);
      append_point_mass(1, xyz, v, m, h);
      hlast = h;
    }
    // The accretion radii follow the last point mass read; with none read they stay.
    if (n > 0) {
      // The radii are single values shared by the run, while each sink keeps its own h in its
      // slot. A last h of 0.05 gives hacc 0.05 and haccin 0.01.
      ptmass.hacc = hlast;
      ptmass.haccin = 0.2 * hlast;
    }
    bodys.n2 = n;
    // Point masses present at the start make the parameter file carry their accretion radii.
    if (n > 0 && initpt.initialptm == 0) initpt.initialptm = 1;
  } catch (const ListReadError& e) {
    tool_stop(free_line("ERROR - extract: externcluster:", e.what()));
  }
  close_channel(kClusterChannel);
}

// Pushes every particle out of the sphere of radius `radius` about each new sink k0+1..nptmass
// by repeated stretching of its z.
void push_out_of_planets(int k0, double radius) {
  for (int k = k0 + 1; k <= ptmass.nptmass; ++k) {
    const int sp = ptmass.listpm(k);
    for (int i = 1; i <= part.npart; ++i) {
      if (i == sp) continue;
      int pushes = 0;
      // The distance is measured again after each push. With the planet at the origin, radius
      // 0.105 and a particle at (0,0,0.05), z goes to 0.075 and then 0.1125, so two pushes end the
      // loop. x and y never change.
      for (double d = distance(i, sp); d < radius; d = distance(i, sp)) {
        say(free_line(i, d, part.xyzmh(1, i), part.xyzmh(2, i), part.xyzmh(3, i)));
        if (++pushes > kMaxPushes)
          tool_stop(free_line("ERROR - extract: particle", i, "stays within", radius,
                              "of the planet surface after", kMaxPushes,
                              "pushes along z (it lies in the planet's plane)"));
        part.xyzmh(3, i) *= 1.5;
      }
    }
  }
}

void add_typed_point_masses(ToolDialogue& d) {
  d.ask(" Are there any existing sink particles? (y/n)");
  const char existing = d.letter();
  double m0 = 0;
  if (existing == 'y') {
    // m0 gathers the mass of the sinks already present; the typed masses are added to it below.
    for (int k = 1; k <= ptmass.nptmass; ++k) m0 += part.xyzmh(4, ptmass.listpm(k));
  } else if (ptmass.nptmass > 0) {
    // Dropping them from the sink list would leave sink particles that no sink record describes.
    d.stop(free_line("ERROR - extract: the dump holds", ptmass.nptmass,
                     "sinks; answer y to keep them"));
  }
  // Remembers the sink count before the additions, so that the later push treats only the new
  // sinks.
  const int k0 = ptmass.nptmass;

  d.ask(" Enter number of point masses");
  int n = 0;
  d.values(n);
  check_room(n);
  d.ask(" Enter type of point mass (1,2,3,4,5)");
  int type = 0;
  d.values(type);
  if (type < 1 || type > 5)
    d.stop(free_line("ERROR - extract: a point mass is of type 1 to 5; the type entered is", type));
  initpt.initialptm = type;

  int last = 0;
  for (int k = 1; k <= n; ++k) {
    double xyz[3], v[3], m = 0;
    d.ask(free_line(" Enter positions (x,y,z)"));
    d.values(xyz[0], xyz[1], xyz[2]);
    d.ask(free_line(" Enter velocities (vx,vy,vz)"));
    d.values(v[0], v[1], v[2]);
    d.ask(free_line(" Enter mass"));
    d.values(m);
    m0 += m;
    // The radii are asked for only after the answer n and for types other than 5. Otherwise the
    // new sink takes the hacc already held as its smoothing length.
    if (existing == 'n' && type != 5) {
      for (;;) {
        d.ask(free_line(" Enter Outer Accretion radius"));
        d.values(ptmass.hacc);
        d.ask(free_line(" Enter Inner Accretion radius"));
        d.values(ptmass.haccin);
        // Equal radii are accepted. A larger inner radius repeats both questions, so neither value
        // of the rejected pair survives.
        if (ptmass.haccin <= ptmass.hacc) break;
        say(free_line("Inner <= Outer Radius"));
      }
      last = append_point_mass(type, xyz, v, m, ptmass.hacc);
      say(free_line("h = ", ptmass.hacc));
    } else {
      last = append_point_mass(type, xyz, v, m, ptmass.hacc);
    }
  }
  // Both values come from the total of kept and typed masses: a total of 4 gives ptmassin 4 and
  // specang 2.
  binary.specang = std::sqrt(m0);
  binary.ptmassin = m0;

  // A planet with a surface in a disc section.
  if ((typef.ibound == 102 || typef.ibound == 103) && type == 5 && n > 0) {
    d.ask(free_line("Enter a radius for the planet surface"));
    d.values(planet2.rplanet);
    ptmass.hacc = ptmass.haccin = 1.0e-8;
    // Only the last sink appended gets this tiny smoothing length in its slot; the two accretion
    // radii set above are shared by the run.
    part.xyzmh(5, last) = 1.0e-8;
    say(free_line("h = ", 1.0e-8));
    // Runs after all the appends, because it visits each sink beyond k0 and moves any other
    // particle that is too close, sinks included. A planet radius of 0.04 clears a sphere of 2.1 *
    // 0.05 = 0.105.
    push_out_of_planets(k0, 2.1 * (planet2.rplanet + 0.01));
    d.ask(free_line("Enter a uniform timestep limit (in RHill)"));
    d.values(planet2.rhill);
    planet2.rhill2 = planet2.rhill * planet2.rhill;
  }
}

}  // namespace

void turn_gas_vector(double& x, double& y, double& z) {
  // The inputs are copied first because x and y are overwritten while their old values are still
  // needed. For example, (0,0,1) becomes about (-0.043, -0.614, 0.788), still of length 1.
  const double x0 = x, y0 = y, z0 = z;
  x = kC4 * x0 - kS4 * kC38 * y0 - kS4 * kS38 * z0;
  y = -kS4 * x0 - kC4 * kC38 * y0 - kC4 * kS38 * z0;
  z = -kS38 * y0 + kC38 * z0;
}

void thin_particles(double f) {
  // Fewer particles must each carry more mass and reach further. With f = 0.1 a kept gas particle
  // has 10 times its mass and about 2.15 times its smoothing length, so total mass is preserved on
  // average, not exactly.
  const double hfactor = std::pow(f, -0.3333333333333333);
  inactive.nlistinactive = 0;
  int kept = 0;
  for (int i = 1; i <= part.npart; ++i) {
    const int type = phase.iphase(i);
    if (is_gas(type)) {
      if (!(ran1(1) < f)) continue;
      part.xyzmh(4, i) /= f;
      part.xyzmh(5, i) *= hfactor;
    } else if (is_removed(type)) {
      continue;
    }
    ++kept;
    // kept never exceeds i, so a move only goes down into a slot already dealt with and cannot
    // overwrite a particle still to be visited.
    if (i != kept) move_particle(i, kept);
  }
  part.npart = kept;
  bodys.n1 = kept;
}

void recentre(char how) {
  const int n = part.npart;
  double r0[3] = {0, 0, 0}, v0[3] = {0, 0, 0};
  if (how == 'm') {
    double mtot = 0;
    for (int i = 1; i <= n; ++i) {
      const double m = part.xyzmh(4, i);
      mtot += m;
      for (int c = 0; c < 3; ++c) {
        r0[c] += m * part.xyzmh(c + 1, i);
        v0[c] += m * part.vxyzu(c + 1, i);
      }
    }
    // Written as a negated test so that a NaN total is refused along with zero and negative ones,
    // before the division below.
    if (!(mtot > 0)) tool_stop(free_line("ERROR - extract: no mass to find the centre of mass of", mtot));
    for (int c = 0; c < 3; ++c) {
      r0[c] /= mtot;
      v0[c] /= mtot;
    }
  } else if (how == 's') {
    if (ptmass.nptmass < 1) tool_stop("ERROR - extract: there is no sink to centre on");
    // The offset is copied out before anything moves, so shifting the sink itself does not disturb
    // the shift of the particles after it. v0 stays zero in this branch.
    const int s = ptmass.listpm(1);
    for (int c = 0; c < 3; ++c) r0[c] = part.xyzmh(c + 1, s);
  } else {
    return;
  }
  for (int i = 1; i <= n; ++i)
    for (int c = 0; c < 3; ++c) {
      part.xyzmh(c + 1, i) -= r0[c];
      part.vxyzu(c + 1, i) -= v0[c];
    }
}

int append_point_mass(int type, const double xyz[3], const double v[3], double m, double h) {
  // Starts from itfull and takes the smallest positive step among live particles: steps 1024 and
  // 256 give 256. With no such particle the result is itfull. The scan comes before npart grows,
  // so the new slot is not counted.
  int step = timei.itfull;
  for (int i = 1; i <= part.npart; ++i)
    if (is_live(phase.iphase(i)) && timei.isteps(i) > 0) step = std::min(step, timei.isteps(i));

  const int s = ++part.npart;
  const int k = ++ptmass.nptmass;
  // The slot may still hold data of a particle that was packed away from it. Clearing has to
  // precede the assignments below, or it would wipe any of them that belong to the listed arrays.
  for (const CarriedArray& a : particle_arrays()) std::memset(a.record(s), 0, static_cast<std::size_t>(a.bytes));
  for (const CarriedArray& a : sink_arrays()) std::memset(a.record(k), 0, static_cast<std::size_t>(a.bytes));
  sort.iorder(s) = sort.isort(s) = s;
  for (int c = 0; c < 3; ++c) {
    part.xyzmh(c + 1, s) = xyz[c];
    part.vxyzu(c + 1, s) = v[c];
  }
  part.xyzmh(4, s) = m;
  part.xyzmh(5, s) = h;
  part.vxyzu(4, s) = kTinyEnergy;
  densi.rho(s) = kTinyDensity;
  phase.iphase(s) = static_cast<std::int8_t>(type);
  // Raising the maximum first gives the new particle an identifier above the recorded highest one.
  unique.iunique(s) = ++unique.iuniquemax;
  timei.isteps(s) = step;
  ptmass.listpm(k) = s;
  ptmass.listrealpm(s) = static_cast<std::int16_t>(k);
  return s;
}

void cut_and_turn_gas(double r0, bool turn) {
  for (int i = 1; i <= part.npart; ++i) {
    if (!is_gas(phase.iphase(i))) continue;
    double* p = part.xyzmh.at(i);
    double* v = part.vxyzu.at(i);
    // The radius is taken from the current origin, thus after any recentring. The comparison is
    // strict, so r0 = 0 removes nothing. Removed gas keeps its slot and npart does not change.
    if (std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) < r0) {
      phase.iphase(i) = kPhaseRemoved;
      inactive.listinactive(++inactive.nlistinactive) = i;
    } else if (turn) {
      turn_gas_vector(p[0], p[1], p[2]);
      turn_gas_vector(v[0], v[1], v[2]);
      for (int c = 0; c < 3; ++c) v[c] = -v[c];
    }
  }
}

void extract() {
  refuse_several_processes("extract");
  ToolDialogue d(std::cin, "extract");

  d.ask(free_line("name of file to be extracted ?"));
  const FText<11> inname = d.field<11>();
  d.ask(free_line("name of reduced file ?"));
  const FText<11> outname = d.field<11>();
  say(free_line("xxx", outname, "xxx", inname));
  // Comes before the output is opened, so that a clash of names is caught while the input dump is
  // still untouched.
  refuse_output_over_input("extract", outname.view(), {inname.view()});
  try {
    open_records_out(kOutChannel, file_name(outname.view()));
  } catch (const std::exception& e) {
    d.stop(free_line("ERROR - extract: cannot open", file_name(outname.view()), "for writing:", e.what()));
  }

  d.ask(free_line("name of corresponding ifile ?"));
  actio.ifile = d.field<11>();
  d.ask(free_line("dump to be extracted"));
  int unused = 0;
  // The answer is read only to keep the dialogue in step; nothing below uses it.
  d.values(unused);
  d.ask(free_line("do you want time reset to zero ?"));
  const bool reset_time = d.yes();
  d.ask(free_line("do you want to reset (m) centre of mass or (s) sink(1)?"));
  const char centre = d.letter();

  try {
    open_records_in(kInChannel, file_name(inname.view()));
  } catch (const std::exception& e) {
    d.stop(free_line("ERROR - extract: cannot open dump file", file_name(inname.view()), ":", e.what()));
  }
  say(free_line("reading file ", inname));

  options();
  files.dumpfiles(1) = outname;
  say(free_line("Name0=", files.dumpfiles(1)));
  timei.itmax = 1 << 30;
  timei.itfull = 1 << 29;
  part.npart = 0;
  ptmass.nptmass = 0;
  inactive.nlistinactive = 0;
  int ierr = 0;
  rdump_wrapper(kInChannel, ierr, 1);  // a damaged or short dump stops every process in the read
  if (ierr == 1) d.stop(free_line("ERROR READING DUMP FILE"));
  // The edits and the dump written work in the physical frame, as every dump holds it.
  chanref(1);
  // Has to come before thinning and appending, which both treat slot i and its identifier as
  // belonging together.
  hold_in_slot_order();

  d.ask(free_line(" do you want to reduce the number of particles? "));
  if (d.yes()) {
    // Restarting from a fixed seed makes the same dump and fraction select the same particles
    // again.
    ran1(kThinningSeed);
    d.ask(free_line(" by how much (e.g. 0.1 means remove 90%) ?"));
    double f = 0;
    d.values(f);
    if (!(f > 0 && f <= 1))
      d.stop(free_line("ERROR - extract: the fraction of particles kept must lie in (0, 1]; it is", f));
    thin_particles(f);
  }

  // Follows thinning, which shifts the centre of mass, and precedes the additions, so positions
  // entered for point masses are relative to the new origin and do not influence it.
  recentre(centre);
  if (reset_time) gtime.gt = 0;

  d.ask(free_line(" do you want to add point masses ? "));
  if (d.yes()) {
    d.ask(free_line(" from file ? "));
    if (d.yes())
      add_cluster_from_file();
    else
      add_typed_point_masses(d);
  }

  d.ask(free_line(" do you want to alter gas ?"));
  if (d.yes()) {
    d.ask(free_line(" set inner radius (>=0)?"));
    double r0 = 0;
    d.values(r0);
    d.ask(free_line(" do you want to rotate gas ?"));
    cut_and_turn_gas(r0, d.yes());
  }

  d.ask(free_line(" do you want to change masses and temps ? "));
  if (d.yes()) {
    d.ask(free_line(" by how much ?"));
    double factor = 0;
    d.values(factor);
    if (!(factor > 0 && std::isfinite(factor)))
      d.stop(free_line("ERROR - extract: the mass factor must be positive; it is", factor));
    // Scales the gas mass alone; sinks, smoothing lengths and the thermal variable vxyzu(4) keep
    // their values.
    for (int i = 1; i <= part.npart; ++i)
      if (is_gas(phase.iphase(i))) part.xyzmh(4, i) *= factor;
  }

  say(free_line("writing image just read on output file"));
  wrinsph();
  // Restores the identity order over the final npart, so the dump is written in slot order,
  // matching where the identifiers now sit.
  for (int i = 1; i <= part.npart; ++i) sort.iorder(i) = sort.isort(i) = i;
  tming.nfullevery = 1;
  say(free_line("writing dump file"));
  wdump_wrapper(kOutChannel);
  close_channel(kInChannel);
  close_channel(kOutChannel);
  say("file " + std::string(outname.view().substr(0, 10)) + "has been created and contains   1 images");
}

}  // namespace nubis
