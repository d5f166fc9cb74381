// Placement of the gas with its density variations, the medium around a sphere in a box, the
// rotation about y, and the particle counts and identifiers over all processes.
#include <array>
#include <cmath>
#include <cstdint>

#include "common/collectives.h"
#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "setup/dialogue.h"
#include "setup/placer.h"
#include "setup/setup_blocks.h"
#include "setup/variations.h"

namespace nubis {

namespace {

// unifdis takes nz by reference and may enlarge it, so s.nz can differ after the call. New
// particles are appended behind those present, which lets the box follow the sphere.
void lattice_placement(SetupState& s, int igeom) {
  unifdis(igeom, new_.idistrib, new_.npartset, s.psep, s.fx, s.fy, s.fz, s.rowshift, s.layershift,
          s.nx, s.ny, s.nz, typef.ibound);
}

// The answer is kept in s because surrounding_box needs it later to choose the density that the
// contrast refers to.
void condense_question(SetupState& s) {
  say(" Do you want to centrally condense the particles?");
  s.condense_answer = answer_letter();
  if (s.condense_answer == 'y') condense();
}

// The medium around a sphere: a lattice of the box, c times sparser than the sphere, without the
// sites inside the sphere.
void surrounding_box(SetupState& s) {
  double c = s.contrast;
  if (s.condense_answer == 'y') {
    if (bespheres.rhoedge == 0)
      setup_stop(" ERROR - a condensed sphere in a box needs the edge density of a Bonnor-Ebert "
                 "sphere: condense with the Bonnor-Ebert profile, or not at all");
    // Rescales the contrast by the ratio of kThreeOver4Pi to the edge density, so a lower edge
    // density makes the medium sparser. The zero test above protects this division.
    c = c * kThreeOver4Pi / bespheres.rhoedge;
  }
  if (!(c > 0) || !std::isfinite(c))
    setup_stop(" ERROR - the density contrast between sphere and box must be positive, not " +
               free_line(c));
  s.contrast_placed = c;

  // The limits of the sphere are overwritten here, so object_volume must already have run;
  // s.volume therefore stays that of the sphere.
  Rbnd& b = rbnd;
  b.xmin = s.box[0];
  b.xmax = s.box[1];
  b.ymin = s.box[2];
  b.ymax = s.box[3];
  b.zmin = s.box[4];
  b.zmax = s.box[5];
  s.dx = b.xmax - b.xmin;
  s.dy = b.ymax - b.ymin;
  s.dz = b.zmax - b.zmin;
  // Must be taken before the second placement, since n2 is found afterwards as the growth of
  // npart.
  bodys.n1 = part.npart;

  // Particles of equal mass thin out with the cube of their spacing: a contrast of 8 doubles psep
  // and lowers the density eightfold.
  s.psep *= std::cbrt(c);
  sayl("particle spacing of surrounding medium = ", s.psep);
  const int idist = new_.idistrib;
  if (idist == 2) {
    // The shifts are lengths and must be renewed for the wider spacing; the step factors are
    // relative to psep and still hold.
    s.rowshift = s.psep / 2;
    s.layershift = s.psep * kSqrt3 / 6;
  }
  if (idist == 1 || idist == 2 || idist == 7 || idist == 4 || idist == 5) {
    s.nx = lattice_sites(s.dx, s.fx * s.psep, 1);
    s.ny = lattice_sites(s.dy, s.fy * s.psep, 1);
    s.nz = lattice_sites(s.dz, s.fz * s.psep, 2);
    // A step of 1 and no extra site turn the product into a range-checked int.
    new_.npartset = lattice_sites(static_cast<double>(s.nx) * s.ny * s.nz, 1.0, 0);
    if (idist == 2 && typef.ibound == 11) periodic_lattice_adjustment(s, false);
  } else {
    setup_stop(" Incompatible idist with igeom=8");
  }
  lattice_placement(s, 8);
  bodys.n2 = part.npart - bodys.n1;
  sayf(R"f((" Set ",I8," particles in sphere; ",I8," particles in box "))f", bodys.n1, bodys.n2);
  if (part.npart > idim) setup_stop(" npart > idim");
}

}  // namespace

// Returns false when the arrays filled up and the user chose to change the input; the count
// restarts from zero on each call.
bool place_particles(SetupState& s) {
  part.npart = 0;
  char c = ' ';
  for (;;) {
    s.volume = object_volume(s);
    sayf(R"f((" What density variations:",/,"  Uniform particle distribution, Non-uniform masses  (m)",/,"  Uniform particle masses, Non-uniform distribution  (d)",/,"  Uniform density                                    (u)"))f");
    c = answer_letter();
    if (c == 'u' || c == 'm' || c == 'd') break;
  }
  const int coords =
      c == 'u' ? 0
               : menu_number(R"f((" Coords for density variations: Cartesian    (1)",/,"                                 Cylindrical (2)",/,"                                 Spherical   (3)"))f",
                             1, 3);

  // Paths that never ask about condensing must still leave a defined answer for surrounding_box.
  s.condense_answer = 'n';
  if (c == 'u' || c == 'm') {
    lattice_placement(s, s.igeom);
    if (flag.flag == 1) return false;
    condense_question(s);
    if (c == 'm') {
      if (coords == 1) cartmas();
      else if (coords == 2) cylmas();
      else sphmas();
    }
  } else if (coords == 1) {
    // Cartesian variations start from a lattice already placed, whereas cyldis and sphdis are
    // called without one.
    lattice_placement(s, s.igeom);
    cartdis(s.igeom, new_.idistrib, new_.npartset, s.psep);
  } else if (coords == 2) {
    cyldis(s.igeom, new_.npartset);
  } else {
    sphdis(s.igeom, new_.idistrib, new_.npartset, s.psep, s.fx, s.fy, s.fz, s.rowshift,
           s.layershift, s.nx, s.ny, s.nz);
  }

  if (s.igeom_entered == 8) {
    surrounding_box(s);
  } else {
    bodys.n1 = part.npart;
    bodys.n2 = 0;
  }
  // Every particle slot starts with the specific heat 1 in its radiation record.
  for (long i = 1; i <= part.npart; ++i) radtrans.ekcle(3, i) = 1.0;
  return true;
}

void rotate_and_number(SetupState& s) {
  say(" Do you want to rotate particles about y-axis?");
  const char c = answer_item_letter();
  if (c == 'Y' || c == 'y') {
    say(" Enter angle (deg)?");
    double angle = 0;
    answer_values(angle);
    const double a = angle * kPi / 180;
    for (long i = 1; i <= part.npart; ++i) {
      const double x = part.xyzmh(1, i), z = part.xyzmh(3, i);
      // Adding the angle turns x towards z: 90 degrees moves a particle from (x, z) = (1, 0) to
      // (0, 1). A particle on the y axis has r = 0 and stays put.
      const double r = std::sqrt(x * x + z * z), phi = std::atan2(z, x) + a;
      part.xyzmh(1, i) = r * std::cos(phi);
      part.xyzmh(3, i) = r * std::sin(phi);
    }
  }

  // Counts of every process, then offsets: the sums over the processes of lower rank.
  const int me = mpiall.iproc, nproc = mpiall.numproc;
  std::array<int, nummaxproc> tn{}, t1{}, t2{};
  sayl(me, part.npart, bodys.n1, bodys.n2);
  for (int k = 0; k < nproc; ++k) {
    // Fresh copies in each round keep the broadcasts from overwriting this process's own counts.
    // Every process must run the same three broadcasts in the same order, with k as the sender.
    int vn = part.npart, v1 = bodys.n1, v2 = bodys.n2;
    broadcast(vn, k);
    broadcast(v1, k);
    broadcast(v2, k);
    tn[static_cast<std::size_t>(k)] = vn;
    t1[static_cast<std::size_t>(k)] = v1;
    t2[static_cast<std::size_t>(k)] = v2;
  }
  long long n = 0, n1 = 0, n2 = 0;
  long long p1 = 0, p2 = 0;
  for (int k = 0; k < nproc; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    sayl(me, ": counts ", k + 1, n, n1, n2);
    // The offsets are taken before this process's own counts are added, so they cover lower ranks
    // only.
    if (k == me) {
      p1 = n1;
      p2 = n2;
    }
    n += tn[ks];
    n1 += t1[ks];
    n2 += t2[ks];
  }
  s.ntotal = n;
  s.n1total = n1;
  s.n2total = n2;

  // The identifier loops below cover n1 + n2 slots, so a mismatch would leave particles unnumbered
  // or run past them.
  if (bodys.n1 + bodys.n2 != part.npart) setup_stop(free_line("ERROR - n1+n2.NE.npart"));

  // Identifiers: object 1 of every process first, then object 2.
  for (int i = 1; i <= bodys.n1; ++i) unique.iunique(i) = p1 + i;
  // Object 2 starts after the global n1. With n1 = 3 and 2 and n2 = 4 and 1 on two processes, the
  // first holds 1-3 and 6-9, the second 4-5 and 10, so no identifier repeats.
  for (int i = 1; i <= bodys.n2; ++i) unique.iunique(bodys.n1 + i) = n1 + p2 + i;
  unique.iuniquemax = n;
  sayl("MPI Set particles npart: ", n, " n1: ", n1, " n2: ", n2);
}

}  // namespace nubis
