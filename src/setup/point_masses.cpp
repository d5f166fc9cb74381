// Point masses of a new run and the parameters of sink creation.
//
// The point masses of a set-up exist once: every process reads their answers, and process 0 keeps
// them in its first slots. Every process knows their number (`nptmasstot`, and the dialogue's
// `npointmasses`) and their total mass (`setbinmass`).
#include <cmath>
#include <string>

#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "setup/dialogue.h"
#include "setup/setup_blocks.h"

namespace nubis {

namespace {

bool keeps_point_masses() { return mpiall.iproc == 0; }

// The type of a point mass or of the sinks created in the run: the sink types of the program.
int sink_type_answer() {
  say(" Enter type of point mass (1,2,3,4,5,6)");
  int type = 0;
  answer_values(type);
  if (type < 1 || type > 6)
    setup_stop(" ERROR - the type of point mass must be 1 to 6, not " + std::to_string(type));
  return type;
}

// Outer and inner accretion radius, asked again until the inner one is not the larger.
void accretion_radii() {
  for (;;) {
    say(" Enter Outer Accretion radius");
    answer_values(ptmass.hacc);
    say(" Enter Inner Accretion radius");
    answer_values(ptmass.haccin);
    if (ptmass.haccin <= ptmass.hacc) return;
    sayl("Inner <= Outer Radius");
  }
}

// Puts point mass k (sink number) into the next slot of this process.
void add_point_mass(int k, int type, double x, double y, double z, double m, double vx, double vy,
                    double vz) {
  const int i = ++part.npart;
  part.xyzmh(1, i) = x;
  part.xyzmh(2, i) = y;
  part.xyzmh(3, i) = z;
  part.xyzmh(4, i) = m;
  part.vxyzu(1, i) = vx;
  part.vxyzu(2, i) = vy;
  part.vxyzu(3, i) = vz;
  phase.iphase(i) = static_cast<std::int8_t>(type);
  ptmass.listpm(k) = i;
  ptmass.listrealpm(i) = static_cast<std::int16_t>(k);
  ptmass.spinx(k) = ptmass.spiny(k) = ptmass.spinz(k) = 0;
  ptmass.angaddx(k) = ptmass.angaddy(k) = ptmass.angaddz(k) = 0;
  densi.rho(i) = 0;
  ener3.potextra(i) = 0;
}

}  // namespace

void point_masses(SetupState& s) {
  say(" Do you want point masses? (y/n)");
  if (answer_letter() != 'y') {
    ptmass.nptmass = ptmass.nptmasstot = ptmass.iptcreate = 0;
    s.npointmasses = 0;
  } else {
    setbin.setbinmass = 0;
    say(" Enter number of point masses");
    int n = 0;
    answer_values(n);
    if (n < 0 || n > iptdim)
      setup_stop(" ERROR - the number of point masses must be 0 to " + std::to_string(iptdim) +
                 ", not " + std::to_string(n));
    const int type = sink_type_answer();
    initpt.initialptm = type;
    say(" Do you want a binary? (y/n)");
    const bool binary_orbit = answer_letter() == 'y' && n == 2;
    const bool keep = keeps_point_masses();

    double q = 0, a = 0;
    if (binary_orbit) {
      double mtot = 0, e = 0;
      say(" Enter binary mass");
      answer_values(mtot);
      say(" Enter mass ratio");
      answer_values(q);
      say(" Enter semi-major axis");
      answer_values(a);
      say(" Enter eccentricity");
      answer_values(e);
      // The pair at apastron on the x axis, orbiting in the x-y plane about the centre of mass.
      const double m1 = mtot / (1 + q), m2 = q * m1;
      const double ra = (1 + e) * a;
      const double v = std::sqrt((1 - e * e) * mtot * a) / ra;
      const double x1 = -ra * m2 / mtot, x2 = ra * m1 / mtot;
      const double vy1 = -q * v / (1 + q), vy2 = v / (1 + q);
      if (keep) {
        add_point_mass(1, type, x1, 0, 0, m1, 0, vy1, 0);
        add_point_mass(2, type, x2, 0, 0, m2, 0, vy2, 0);
      }
      sayl(mtot, q, a, e);
      sayl(x1, x2, vy1, vy2);
      sayl(m1, m2);
      setbin.setbinmass = mtot;
    } else {
      for (int k = 1; k <= n; ++k) {
        double x = 0, y = 0, z = 0, vx = 0, vy = 0, vz = 0, m = 0;
        say(" Enter positions (x,y,z)");
        answer_values(x, y, z);
        say(" Enter velocities (vx,vy,vz)");
        answer_values(vx, vy, vz);
        say(" Enter mass");
        answer_values(m);
        if (keep) add_point_mass(k, type, x, y, z, m, vx, vy, vz);
        setbin.setbinmass += m;
      }
    }

    // Accretion radii: from the Roche lobes of the binary, or entered.
    bool roche = false;
    if (binary_orbit) {
      say(" Do you want Roche-lobe accretion radii? (y/n)");
      if (answer_letter() == 'y') {
        roche = true;
        say(" Do you want variable accretion radii? (y/n)");
        if (answer_letter() == 'y') ptbin.accradmode = "v";
        say(" Enter fraction of Roche-lobe size");
        answer_values(ptbin.rochefrac);
        if (q < 0.05) setup_stop(free_line("qratio < 0.05"));
        // Roche-lobe radii of the primary and the secondary (Paczynski), at the separation a.
        const double f = ptbin.rochefrac;
        const double h1 = (0.38 - 0.2 * std::log10(q)) * f * a;
        const double h2 = q < 0.5 ? 0.462 * f * a * std::cbrt(q / (1 + q))
                                  : (0.38 + 0.2 * std::log10(q)) * f * a;
        if (keep) {
          part.xyzmh(5, 1) = h1;
          part.xyzmh(5, 2) = h2;
        }
        sayl("Accretion radii = ", h1, h2);
        ptmass.hacc = ptmass.haccin = h2;
      }
    }
    if (!roche && type != 5) {
      accretion_radii();
      if (keep)
        for (int k = 1; k <= n; ++k) part.xyzmh(5, ptmass.listpm(k)) = ptmass.hacc;
    }

    ptmass.nptmass = keep ? n : 0;
    ptmass.nptmasstot = n;
    ptmass.iptcreate = 0;
    s.npointmasses = n;
    binary.specang = std::sqrt(setbin.setbinmass);
    binary.ptmassin = setbin.setbinmass;
  }

  // Sink creation during the run.
  ptmass.rhocrit = 0;
  say(" Do you want dynamic point mass creation (y/n)");
  if (answer_letter() == 'y') {
    ptmass.iptcreate = sink_type_answer();
    accretion_radii();
    say(" Enter critical radius for point mass creation");
    say("    (rad. from another pt. mass) in code units");
    answer_values(ptmass.radcrit);
    say(" Enter critical density for point mass creation");
    say("    in units of the initial density rhozero");
    say("    (or -ve in physical units) ");
    answer_values(ptmass.rhocrit);
  }
}

}  // namespace nubis
