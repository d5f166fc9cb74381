// Writes the sightline table "healpixtbl_48": the count, then the unit vectors of the centres of
// the 48 equal-area pixels of the HEALPix division of the sphere with N_side = 2, in ring order
// (north to south, each ring by increasing azimuth), one "x y z" per line.
//
//   make_healpix_table FILE      (FILE is usually $SPH_HOME/tables/healpixtbl_48)
//
// The geometry: 4 N_side - 1 rings of constant z. Polar-cap ring i (i < N_side) holds 4i pixels at
// z = 1 - i^2 / (3 N_side^2), azimuths (j - 1/2) pi / (2i); equatorial ring i (N_side <= i <=
// 3 N_side) holds 4 N_side pixels at z = 4/3 - 2i / (3 N_side), azimuths (j - s/2) pi / (2 N_side)
// with s = (i - N_side + 1) mod 2; the southern cap mirrors the northern one.
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kNside = 2;
constexpr double kPi = 3.14159265358979323846;

struct Dir {
  double x, y, z;
};

Dir on_ring(double z, double phi) {
  const double s = std::sqrt((1.0 - z) * (1.0 + z));
  return {s * std::cos(phi), s * std::sin(phi), z};
}

std::vector<Dir> pixel_centres() {
  const int n = kNside;
  std::vector<Dir> dirs;
  for (int i = 1; i <= 4 * n - 1; ++i) {
    if (i < n || i > 3 * n) {
      const int ic = i < n ? i : 4 * n - i;  // ring counted from the nearer pole
      const double z = 1.0 - static_cast<double>(ic * ic) / (3.0 * n * n);
      for (int j = 1; j <= 4 * ic; ++j)
        dirs.push_back(on_ring(i < n ? z : -z, (j - 0.5) * kPi / (2.0 * ic)));
    } else {
      const double z = 4.0 / 3.0 - 2.0 * i / (3.0 * n);
      const int s = (i - n + 1) % 2;
      for (int j = 1; j <= 4 * n; ++j) dirs.push_back(on_ring(z, (j - 0.5 * s) * kPi / (2.0 * n)));
    }
  }
  return dirs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n  writes the 48 HEALPix sightlines into FILE\n", argv[0]);
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "w");
  if (!f) {
    std::fprintf(stderr, "make_healpix_table: cannot write %s\n", argv[1]);
    return 1;
  }
  const std::vector<Dir> dirs = pixel_centres();
  std::fprintf(f, "%d\n", static_cast<int>(dirs.size()));
  for (const Dir& d : dirs) std::fprintf(f, "%24.16e %24.16e %24.16e\n", d.x, d.y, d.z);
  if (std::fclose(f) != 0) {
    std::fprintf(stderr, "make_healpix_table: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
