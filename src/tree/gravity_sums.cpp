// The gravity sums of a walker over its particle and node lists, four sources at a time where the
// processor has AVX2, one at a time otherwise.
//
// The vector form computes each source's terms with the same operations in the same order as the
// scalar form (no fused multiply-adds: the library is built with -ffp-contract=off), and adds them
// to the sums one source after another in list order, so both give the same result bit for bit.
// The choice is made once, at the first call, from what the processor reports.
#include <immintrin.h>

#include "tree/gravity.h"
#include "tree/tree_internal.h"

namespace nubis::treeimpl {

namespace {

struct Sum4 {
  double ax = 0, ay = 0, az = 0, pot = 0;
};

// Point source k of the particle list (gforsa for a walker and a source that are not point
// masses).
inline void add_particle(const GravityLists& g, int k, double xi, double yi, double zi, Sum4& s) {
  const double dx = g.px[k] - xi, dy = g.py[k] - yi, dz = g.pz[k] - zi;
  const double r2 = dx * dx + dy * dy + dz * dz + 1.0e-20;
  const double r = std::sqrt(r2);
  const PhiF f = grav_point(g.pm[k], r2, r);
  s.pot += f.phi;
  s.ax += f.f * dx;
  s.ay += f.f * dy;
  s.az += f.f * dz;
}

// Node k of the node list (gforsn).
inline void add_node(const GravityLists& g, int k, double xi, double yi, double zi, Sum4& s) {
  const float quad[6] = {g.nq[0][k], g.nq[1][k], g.nq[2][k], g.nq[3][k], g.nq[4][k], g.nq[5][k]};
  const QuadResult q = grav_quadrupole(g.nm[k], quad, g.nx[k] - xi, g.ny[k] - yi, g.nz[k] - zi);
  s.ax += q.ax;
  s.ay += q.ay;
  s.az += q.az;
  s.pot += q.phi;
}

// Adds the sums of one list to the walker's totals, as gforsa and gforsn do after their loops.
inline void add_to(const Sum4& s, double& fx, double& fy, double& fz, double& epot) {
  fx += s.ax;
  fy += s.ay;
  fz += s.az;
  epot += s.pot;
}

void sums_scalar(const GravityLists& g, double xi, double yi, double zi, double& fx, double& fy,
                 double& fz, double& epot) {
  if (g.np > 0) {
    Sum4 s;
    for (int k = 0; k < g.np; ++k) add_particle(g, k, xi, yi, zi, s);
    add_to(s, fx, fy, fz, epot);
  }
  if (g.nn > 0) {
    Sum4 s;
    for (int k = 0; k < g.nn; ++k) add_node(g, k, xi, yi, zi, s);
    add_to(s, fx, fy, fz, epot);
  }
}

// Adds four sources' terms held lane by lane, in lane order.
__attribute__((target("avx2"))) inline void add_lanes(__m256d ax, __m256d ay, __m256d az,
                                                      __m256d pot, Sum4& s) {
  alignas(32) double a[4], b[4], c[4], p[4];
  _mm256_store_pd(a, ax);
  _mm256_store_pd(b, ay);
  _mm256_store_pd(c, az);
  _mm256_store_pd(p, pot);
  for (int l = 0; l < 4; ++l) {
    s.pot += p[l];
    s.ax += a[l];
    s.ay += b[l];
    s.az += c[l];
  }
}

// |d|^2 + 1e-20, added in the scalar order.
__attribute__((target("avx2"))) inline __m256d softened_r2(__m256d dx, __m256d dy, __m256d dz) {
  return _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)),
                                     _mm256_mul_pd(dz, dz)),
                       _mm256_set1_pd(1.0e-20));
}

// a b + c d + e f, added in the scalar order.
__attribute__((target("avx2"))) inline __m256d dot3(__m256d a, __m256d b, __m256d c, __m256d d,
                                                    __m256d e, __m256d f) {
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, b), _mm256_mul_pd(c, d)),
                       _mm256_mul_pd(e, f));
}

__attribute__((target("avx2"))) void sums_avx2(const GravityLists& g, double xi, double yi,
                                               double zi, double& fx, double& fy, double& fz,
                                               double& epot) {
  const __m256d vx = _mm256_set1_pd(xi), vy = _mm256_set1_pd(yi), vz = _mm256_set1_pd(zi);
  if (g.np > 0) {
    Sum4 s;
    int k = 0;
    for (; k + 4 <= g.np; k += 4) {
      const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(g.px + k), vx);
      const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(g.py + k), vy);
      const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(g.pz + k), vz);
      const __m256d m = _mm256_loadu_pd(g.pm + k);
      const __m256d r2 = softened_r2(dx, dy, dz);
      const __m256d r = _mm256_sqrt_pd(r2);
      const __m256d phi = _mm256_div_pd(m, r);
      const __m256d f = _mm256_div_pd(m, _mm256_mul_pd(r2, r));
      add_lanes(_mm256_mul_pd(f, dx), _mm256_mul_pd(f, dy), _mm256_mul_pd(f, dz), phi, s);
    }
    for (; k < g.np; ++k) add_particle(g, k, xi, yi, zi, s);
    add_to(s, fx, fy, fz, epot);
  }
  if (g.nn > 0) {
    Sum4 s;
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d c75 = _mm256_set1_pd(7.5), c15 = _mm256_set1_pd(1.5);
    const __m256d c3 = _mm256_set1_pd(3.0), c05 = _mm256_set1_pd(0.5);
    int k = 0;
    for (; k + 4 <= g.nn; k += 4) {
      const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(g.nx + k), vx);
      const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(g.ny + k), vy);
      const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(g.nz + k), vz);
      const __m256d mass = _mm256_loadu_pd(g.nm + k);
      const __m256d ixx = _mm256_cvtps_pd(_mm_loadu_ps(g.nq[0] + k));
      const __m256d iyy = _mm256_cvtps_pd(_mm_loadu_ps(g.nq[1] + k));
      const __m256d izz = _mm256_cvtps_pd(_mm_loadu_ps(g.nq[2] + k));
      const __m256d ixy = _mm256_cvtps_pd(_mm_loadu_ps(g.nq[3] + k));
      const __m256d iyz = _mm256_cvtps_pd(_mm_loadu_ps(g.nq[4] + k));
      const __m256d ixz = _mm256_cvtps_pd(_mm_loadu_ps(g.nq[5] + k));
      // The operations of grav_quadrupole, lane by lane.
      const __m256d r2 = softened_r2(dx, dy, dz);
      const __m256d r = _mm256_sqrt_pd(r2);
      const __m256d rinv = _mm256_div_pd(one, r);
      const __m256d r2inv = _mm256_mul_pd(rinv, rinv);
      const __m256d r3inv = _mm256_mul_pd(r2inv, rinv);
      const __m256d r5inv = _mm256_mul_pd(r3inv, r2inv);
      const __m256d r7inv = _mm256_mul_pd(r5inv, r2inv);
      const __m256d idx = dot3(ixx, dx, ixy, dy, ixz, dz);
      const __m256d idy = dot3(ixy, dx, iyy, dy, iyz, dz);
      const __m256d idz = dot3(ixz, dx, iyz, dy, izz, dz);
      const __m256d did = dot3(dx, idx, dy, idy, dz, idz);
      const __m256d tr = _mm256_add_pd(_mm256_add_pd(ixx, iyy), izz);
      const __m256d radial =
          _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(mass, r3inv),
                                      _mm256_mul_pd(_mm256_mul_pd(c75, did), r7inv)),
                        _mm256_mul_pd(_mm256_mul_pd(c15, tr), r5inv));
      const __m256d ax = _mm256_sub_pd(_mm256_mul_pd(radial, dx),
                                       _mm256_mul_pd(_mm256_mul_pd(c3, idx), r5inv));
      const __m256d ay = _mm256_sub_pd(_mm256_mul_pd(radial, dy),
                                       _mm256_mul_pd(_mm256_mul_pd(c3, idy), r5inv));
      const __m256d az = _mm256_sub_pd(_mm256_mul_pd(radial, dz),
                                       _mm256_mul_pd(_mm256_mul_pd(c3, idz), r5inv));
      const __m256d phi =
          _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(mass, rinv),
                                      _mm256_mul_pd(_mm256_mul_pd(c15, did), r5inv)),
                        _mm256_mul_pd(_mm256_mul_pd(c05, tr), r3inv));
      // grav_quadrupole's order of the four sums: x, y, z, potential (independent sums).
      add_lanes(ax, ay, az, phi, s);
    }
    for (; k < g.nn; ++k) add_node(g, k, xi, yi, zi, s);
    add_to(s, fx, fy, fz, epot);
  }
}

using SumFn = void (*)(const GravityLists&, double, double, double, double&, double&, double&,
                       double&);

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

bool vector_sums_available() { return have_avx2(); }

void sum_gravity_lists(const GravityLists& g, double xi, double yi, double zi, double& fx,
                       double& fy, double& fz, double& epot) {
  static const SumFn fn = have_avx2() ? sums_avx2 : sums_scalar;
  fn(g, xi, yi, zi, fx, fy, fz, epot);
}

void sum_gravity_lists_scalar(const GravityLists& g, double xi, double yi, double zi, double& fx,
                              double& fy, double& fz, double& epot) {
  sums_scalar(g, xi, yi, zi, fx, fy, fz, epot);
}

}  // namespace nubis::treeimpl
