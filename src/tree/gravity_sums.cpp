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

// A node of mass m and second moments q at (x, y, z) (gforsn).
inline void add_node(double x, double y, double z, double m, const float* q, double xi, double yi,
                     double zi, Sum4& s) {
  const QuadResult r = grav_quadrupole(m, q, x - xi, y - yi, z - zi);
  s.ax += r.ax;
  s.ay += r.ay;
  s.az += r.az;
  s.pot += r.phi;
}

// Node k of the node list.
inline void add_node(const GravityLists& g, int k, double xi, double yi, double zi, Sum4& s) {
  const float quad[6] = {g.nq[0][k], g.nq[1][k], g.nq[2][k], g.nq[3][k], g.nq[4][k], g.nq[5][k]};
  add_node(g.nx[k], g.ny[k], g.nz[k], g.nm[k], quad, xi, yi, zi, s);
}

inline void add_node(const NodeSource& n, double xi, double yi, double zi, Sum4& s) {
  add_node(n.x, n.y, n.z, n.m, n.q, xi, yi, zi, s);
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

void node_sums_scalar(const NodeSource* nodes, const int* index, int n, double xi, double yi,
                      double zi, double& fx, double& fy, double& fz, double& epot) {
  if (n <= 0) return;
  Sum4 s;
  for (int k = 0; k < n; ++k) add_node(nodes[index[k]], xi, yi, zi, s);
  add_to(s, fx, fy, fz, epot);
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

// The terms of four sources, lane by lane: acceleration and potential.
struct alignas(32) Terms4 {
  __m256d ax, ay, az, phi;
};

// The four sums (ax, ay, az, pot) of a list, one to a lane.
struct alignas(32) Acc4 {
  __m256d v;
};

// Adds four sources' terms to the sums in lane order. The four terms of each source are turned
// into one vector (a transpose in registers), so that the four sums advance together, each lane
// one sum, source after source: the order of the scalar sums.
__attribute__((target("avx2"))) inline void add_terms4(const Terms4& t, Acc4& s) {
  const __m256d xy02 = _mm256_unpacklo_pd(t.ax, t.ay), xy13 = _mm256_unpackhi_pd(t.ax, t.ay);
  const __m256d zp02 = _mm256_unpacklo_pd(t.az, t.phi), zp13 = _mm256_unpackhi_pd(t.az, t.phi);
  s.v = _mm256_add_pd(s.v, _mm256_permute2f128_pd(xy02, zp02, 0x20));
  s.v = _mm256_add_pd(s.v, _mm256_permute2f128_pd(xy13, zp13, 0x20));
  s.v = _mm256_add_pd(s.v, _mm256_permute2f128_pd(xy02, zp02, 0x31));
  s.v = _mm256_add_pd(s.v, _mm256_permute2f128_pd(xy13, zp13, 0x31));
}

__attribute__((target("avx2"))) inline Sum4 sums_of(const Acc4& s) {
  alignas(32) double v[4];
  _mm256_store_pd(v, s.v);
  return {v[0], v[1], v[2], v[3]};
}

// Four point sources at separations d with masses m (gforsa).
__attribute__((target("avx2"))) inline Terms4 particle_terms4(__m256d dx, __m256d dy, __m256d dz,
                                                              __m256d m) {
  const __m256d r2 = softened_r2(dx, dy, dz);
  const __m256d r = _mm256_sqrt_pd(r2);
  const __m256d phi = _mm256_div_pd(m, r);
  const __m256d f = _mm256_div_pd(m, _mm256_mul_pd(r2, r));
  return {_mm256_mul_pd(f, dx), _mm256_mul_pd(f, dy), _mm256_mul_pd(f, dz), phi};
}

// 1 / sqrt(|d|^2 + 1e-20), the two long operations of a node's terms.
__attribute__((target("avx2"))) inline __m256d inverse_r(__m256d dx, __m256d dy, __m256d dz) {
  return _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_sqrt_pd(softened_r2(dx, dy, dz)));
}

// Four nodes at separations d with masses, second moments and 1/r: the operations of
// grav_quadrupole lane by lane.
__attribute__((target("avx2"))) inline Terms4 node_terms4(__m256d dx, __m256d dy, __m256d dz,
                                                          __m256d mass, __m256d ixx, __m256d iyy,
                                                          __m256d izz, __m256d ixy, __m256d iyz,
                                                          __m256d ixz, __m256d rinv) {
  const __m256d c75 = _mm256_set1_pd(7.5), c15 = _mm256_set1_pd(1.5);
  const __m256d c3 = _mm256_set1_pd(3.0), c05 = _mm256_set1_pd(0.5);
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
  return {
      _mm256_sub_pd(_mm256_mul_pd(radial, dx), _mm256_mul_pd(_mm256_mul_pd(c3, idx), r5inv)),
      _mm256_sub_pd(_mm256_mul_pd(radial, dy), _mm256_mul_pd(_mm256_mul_pd(c3, idy), r5inv)),
      _mm256_sub_pd(_mm256_mul_pd(radial, dz), _mm256_mul_pd(_mm256_mul_pd(c3, idz), r5inv)),
      _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(mass, rinv),
                                  _mm256_mul_pd(_mm256_mul_pd(c15, did), r5inv)),
                    _mm256_mul_pd(_mm256_mul_pd(c05, tr), r3inv))};
}

__attribute__((target("avx2"))) void sums_avx2(const GravityLists& g, double xi, double yi,
                                               double zi, double& fx, double& fy, double& fz,
                                               double& epot) {
  const __m256d vx = _mm256_set1_pd(xi), vy = _mm256_set1_pd(yi), vz = _mm256_set1_pd(zi);
  if (g.np > 0) {
    Acc4 acc{_mm256_setzero_pd()};
    int k = 0;
    for (; k + 4 <= g.np; k += 4)
      add_terms4(particle_terms4(_mm256_sub_pd(_mm256_loadu_pd(g.px + k), vx),
                                 _mm256_sub_pd(_mm256_loadu_pd(g.py + k), vy),
                                 _mm256_sub_pd(_mm256_loadu_pd(g.pz + k), vz),
                                 _mm256_loadu_pd(g.pm + k)),
                 acc);
    Sum4 s = sums_of(acc);
    for (; k < g.np; ++k) add_particle(g, k, xi, yi, zi, s);
    add_to(s, fx, fy, fz, epot);
  }
  if (g.nn > 0) {
    Acc4 acc{_mm256_setzero_pd()};
    int k = 0;
    for (; k + 4 <= g.nn; k += 4) {
      const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(g.nx + k), vx);
      const __m256d dy = _mm256_sub_pd(_mm256_loadu_pd(g.ny + k), vy);
      const __m256d dz = _mm256_sub_pd(_mm256_loadu_pd(g.nz + k), vz);
      add_terms4(node_terms4(dx, dy, dz, _mm256_loadu_pd(g.nm + k),
                             _mm256_cvtps_pd(_mm_loadu_ps(g.nq[0] + k)),
                             _mm256_cvtps_pd(_mm_loadu_ps(g.nq[1] + k)),
                             _mm256_cvtps_pd(_mm_loadu_ps(g.nq[2] + k)),
                             _mm256_cvtps_pd(_mm_loadu_ps(g.nq[3] + k)),
                             _mm256_cvtps_pd(_mm_loadu_ps(g.nq[4] + k)),
                             _mm256_cvtps_pd(_mm_loadu_ps(g.nq[5] + k)), inverse_r(dx, dy, dz)),
                 acc);
    }
    Sum4 s = sums_of(acc);
    for (; k < g.nn; ++k) add_node(g, k, xi, yi, zi, s);
    add_to(s, fx, fy, fz, epot);
  }
}

// The node records four at a time: the four records' centres and masses and their second moments
// turned lane by lane (a transpose in registers), then the operations of grav_quadrupole.
__attribute__((target("avx2"))) void node_sums_avx2(const NodeSource* nodes, const int* index,
                                                    int n, double xi, double yi, double zi,
                                                    double& fx, double& fy, double& fz,
                                                    double& epot) {
  if (n <= 0) return;
  const __m256d vx = _mm256_set1_pd(xi), vy = _mm256_set1_pd(yi), vz = _mm256_set1_pd(zi);
  Acc4 acc{_mm256_setzero_pd()};
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const NodeSource& a = nodes[index[k]];
    const NodeSource& b = nodes[index[k + 1]];
    const NodeSource& c = nodes[index[k + 2]];
    const NodeSource& d = nodes[index[k + 3]];
    const __m256d ra = _mm256_load_pd(&a.x), rb = _mm256_load_pd(&b.x);
    const __m256d rc = _mm256_load_pd(&c.x), rd = _mm256_load_pd(&d.x);
    const __m256d xz_ab = _mm256_unpacklo_pd(ra, rb), ym_ab = _mm256_unpackhi_pd(ra, rb);
    const __m256d xz_cd = _mm256_unpacklo_pd(rc, rd), ym_cd = _mm256_unpackhi_pd(rc, rd);
    const __m256d dx = _mm256_sub_pd(_mm256_permute2f128_pd(xz_ab, xz_cd, 0x20), vx);
    const __m256d dz = _mm256_sub_pd(_mm256_permute2f128_pd(xz_ab, xz_cd, 0x31), vz);
    const __m256d dy = _mm256_sub_pd(_mm256_permute2f128_pd(ym_ab, ym_cd, 0x20), vy);
    const __m256d m = _mm256_permute2f128_pd(ym_ab, ym_cd, 0x31);
    __m128 q0 = _mm_load_ps(a.q), q1 = _mm_load_ps(b.q), q2 = _mm_load_ps(c.q),
           q3 = _mm_load_ps(d.q);
    _MM_TRANSPOSE4_PS(q0, q1, q2, q3);
    const __m128 h_ab = _mm_unpacklo_ps(_mm_load_ps(a.q + 4), _mm_load_ps(b.q + 4));
    const __m128 h_cd = _mm_unpacklo_ps(_mm_load_ps(c.q + 4), _mm_load_ps(d.q + 4));
    const __m128 q4 = _mm_movelh_ps(h_ab, h_cd), q5 = _mm_movehl_ps(h_cd, h_ab);
    add_terms4(node_terms4(dx, dy, dz, m, _mm256_cvtps_pd(q0), _mm256_cvtps_pd(q1),
                           _mm256_cvtps_pd(q2), _mm256_cvtps_pd(q3), _mm256_cvtps_pd(q4),
                           _mm256_cvtps_pd(q5), inverse_r(dx, dy, dz)),
               acc);
  }
  Sum4 s = sums_of(acc);
  for (; k < n; ++k) add_node(nodes[index[k]], xi, yi, zi, s);
  add_to(s, fx, fy, fz, epot);
}

using SumFn = void (*)(const GravityLists&, double, double, double, double&, double&, double&,
                       double&);
using NodeSumFn = void (*)(const NodeSource*, const int*, int, double, double, double, double&,
                           double&, double&, double&);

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

void sum_gravity_nodes(const NodeSource* nodes, const int* index, int n, double xi, double yi,
                       double zi, double& fx, double& fy, double& fz, double& epot) {
  static const NodeSumFn fn = have_avx2() ? node_sums_avx2 : node_sums_scalar;
  fn(nodes, index, n, xi, yi, zi, fx, fy, fz, epot);
}

void sum_gravity_nodes_scalar(const NodeSource* nodes, const int* index, int n, double xi,
                              double yi, double zi, double& fx, double& fy, double& fz,
                              double& epot) {
  node_sums_scalar(nodes, index, n, xi, yi, zi, fx, fy, fz, epot);
}

}  // namespace nubis::treeimpl
