// The smoothing kernel: the M4 cubic spline with support 2h, and its softened-gravity companions,
// tabulated on a uniform grid in q^2 (q = r/h) and interpolated linearly by every pair loop.
//
// Tables (entry k at q^2 = k * 1e-4, k = 0 .. 40000):
//   wkern       w(q), the kernel shape without normalisation: W(r, h) = wnorm * w(q) / h^3
//   grwkern     dw/dq; the gradient magnitude is wnorm * dw/dq / h^4 along r-hat
//   fmkern      m(q), the fraction of a particle's mass inside radius q*h (softened gravity)
//   fpkern      the softened potential phi(q) in units of 1/h, without its 1/(15 q) outer term
//   dphidhkern  the derivative of the softened potential with respect to h, in units of 1/h^2
// Callers add potcoefout/q (1 < q <= 2) or potcoeffar/q (q > 2) to the interpolated fpkern.
#pragma once

#include <algorithm>
#include <array>

namespace nubis {

inline constexpr int kKernelTableMax = 40000;  // last table entry (q^2 = 4)
using KernelTable = std::array<double, kKernelTableMax + 1>;

struct Table {
  KernelTable wkern{};
  KernelTable grwkern{};
  KernelTable fmkern{};
  KernelTable fpkern{};
  KernelTable dphidhkern{};
  double dq2kern = 0;   // table step in q^2
  double ddq2kern = 0;  // its inverse
};

// Kernel constants.
struct Kerne {
  double wnorm = 0;       // 3-D normalisation, 1/pi with pi = 3.141592653589
  double radkern = 0;     // support in units of h
  double qsplit = 0;      // q where the inner and outer pieces meet
  double qouter = 0;      // q where the outer piece ends
  double wzero = 0;       // w(0), the self term of a density sum
  double potcoefout = 0;  // coefficient of the 1/q potential term for qsplit < q <= qouter
  double potcoeffar = 0;  // the same beyond qouter
  double wnormdrag = 0;   // normalisation of the gas-drag kernel of solid particles
  double hfact = 0;       // h = hfact * (m/rho)^(1/3)
};

// Line-of-sight integral of the kernel, entry k at b^2/h^2 = k/250.
struct Columnkernel {
  std::array<double, 1000> colkernel{};
};

// Line-of-sight integrals of the squared kernel (column 1) and of z^2 times it (column 2).
struct Columnkerneln2 {
  std::array<double, 2000> data{};
  // k = 0 .. 999, col = 1 or 2
  double& colkerneln2(int k, int col) { return data[static_cast<std::size_t>((col - 1) * 1000 + k)]; }
  double colkerneln2(int k, int col) const {
    return data[static_cast<std::size_t>((col - 1) * 1000 + k)];
  }
};

// Fills `table` and `kerne` and prints the kernel line on the report channel. Calling it again
// rewrites the same values.
void ktable();

// The blocks' instances.
inline namespace blocks {
extern Table table;
extern Kerne kerne;
extern Columnkernel columnkernel;
extern Columnkerneln2 columnkerneln2;
}  // namespace blocks

// Builders of the kernel column tables; nothing in the program reads those tables.
void build_kernel_column();
void build_kernel_n2();

// Position of q^2 in the tables: the two entries to interpolate between and the weight of the
// upper one. Computed once per pair and used for every table the pair needs.
struct KernelIndex {
  int lo;
  int hi;
  double s;
};

inline KernelIndex kernel_index(double q2) {
  const int k = static_cast<int>(q2 * blocks::table.ddq2kern);
  const double s = (q2 - static_cast<double>(k) * blocks::table.dq2kern) * blocks::table.ddq2kern;
  return {std::min(k, kKernelTableMax), std::min(k + 1, kKernelTableMax), s};
}

inline double kernel_interp(const KernelTable& t, const KernelIndex& ix) {
  return t[static_cast<std::size_t>(ix.lo)] +
         ix.s * (t[static_cast<std::size_t>(ix.hi)] - t[static_cast<std::size_t>(ix.lo)]);
}

}  // namespace nubis
