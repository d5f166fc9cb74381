// The lattice and random placer of the set-up: fills the particle arrays with the gas of one
// object, on a lattice, on concentric rings or at random, inside the cloud geometry. Every
// process runs the same call and keeps the candidates of its own domain (layout 'd'), so the
// union over the processes is the whole object and no message is exchanged.
#pragma once

namespace nubis {

// Places the gas after the particles already present (from slot max(npart, nptmass) + 1):
//   igeom    cloud geometry 1 .. 10 (8: the box around a sphere, the sphere left out)
//   idist    1 cubic lattice, 2 close packed, 3 random, 4 body centred, 5 custom, 6 rings,
//            7 (offset cubic) diamonds
//   np       lattice sites to walk, or the particles this process places at random
//   psep     the spacing, also every new particle's smoothing length
//   fx, fy, fz         lattice steps in units of psep
//   rowshift, layershift   x shift of alternate rows, y shift per layer (close packed; the
//                          layer shift also shifts the body-centred lattice)
//   nx, ny, nz         sites per axis; nz grows when the walk runs past it (the rings set it)
//   ibound   boundary type (90 and 91 shape the constant-angular-momentum cloud)
// New particles get the weight sortkey = 1. `flag` is 1 afterwards when the particle arrays
// filled up and the user chose to change the input.
void unifdis(int igeom, int idist, int np, double psep, double fx, double fy, double fz,
             double rowshift, double layershift, int nx, int ny, int& nz, int ibound);

// 1 when the candidate lies on another process or outside the geometry, 0 to keep it. rxy2 and r2
// are x^2 + y^2 and x^2 + y^2 + z^2; rcyl2, rmax2, zmax2 and rin2 the squares of rcyl, rmax,
// zmax and rdiskin.
int iexcludepart(int igeom, int ibound, double x, double y, double z, double rxy2, double r2,
                 double xmax, double ymax, double zmax, double rcyl2, double rmax2, double zmax2,
                 double rin2);

}  // namespace nubis
