/*
 * Fills the lookup tables that pair loops interpolate, and the line-of-sight integrals of the same
 * spline. ktable evaluates closed polynomials on a grid uniform in q^2, so a lookup needs no
 * square root; it must run before kernel_index, whose step and inverse step are zero until then.
 * The two column builders integrate numerically through wshape, do not depend on ktable, and each
 * print a check sum that should come out close to one.
 */
#include "sph/kernel.h"

#include "common/storage.h"
#include <cmath>

#include "common/channels.h"
#include "common/process.h"

namespace nubis {

using namespace blocks;

inline namespace blocks {
Table table;
Kerne kerne;
Columnkernel columnkernel;
Columnkerneln2 columnkerneln2;
}  // namespace blocks

namespace {
const bool blocks_registered = register_blocks(blocks::table, blocks::kerne, blocks::columnkernel, blocks::columnkerneln2);
}  // namespace

namespace {

// pi as the kernel normalisations are defined with it.
constexpr double kPiKernel = 3.141592653589;
// pi of the column tables.
constexpr double kPiColumn = 3.14159265;

// The kernel shape, selected by q < 1 (column integrals).
double wshape(double q) {
  // Both pieces give 0.25 at q = 1 and the outer one falls to 0 at q = 2; beyond that it would
  // turn negative, so callers must keep q within the support.
  if (q < 1.0) return 1.0 - 1.5 * q * q + 0.75 * q * q * q;
  const double t = 2.0 - q;
  return 0.25 * t * t * t;
}

// Check sum of a column table over impact parameter: sum of 2 pi col(k) b_k (b_k - b_(k-1)).
template <class Col>
double column_check(Col col) {
  // Starts at k = 1 because each term needs the previous radius; the rings widen unevenly, as b
  // grows with the square root of k.
  double sum = 0;
  for (int k = 1; k <= 999; ++k) {
    const double b = std::sqrt(k / 250.0);
    const double bprev = std::sqrt((k - 1) / 250.0);
    sum += 6.2831853 * col(k) * b * (b - bprev);
  }
  return sum;
}

}  // namespace

void ktable() {
  kerne.hfact = 1.2;
  writef(logun.iprint, "(/,' SPH Kernel : M4 cubic with hfact =',F5.2,/)", kerne.hfact);

  table.dq2kern = 1e-4;
  table.ddq2kern = 10000.0;
  kerne.radkern = 2.0;
  kerne.qouter = 2.0;
  kerne.qsplit = 1.0;

  // The truncated decimal coefficients are the kernel's definition: the tables must hold exactly
  // these polynomials (m(2) and phi(2) therefore miss 1 and -8/15 in the tenth decimal).
  for (int i = 0; i <= kKernelTableMax; ++i) {
    const double q2 = static_cast<double>(i) * table.dq2kern;
    const double q = std::sqrt(q2);
    const double q3 = q2 * q;
    const double q4 = q2 * q2;
    const double q5 = q4 * q;
    const double q6 = q4 * q2;
    const std::size_t k = static_cast<std::size_t>(i);
    // Entry 10000 is q = 1 and still belongs to the inner piece.
    if (i <= 10000) {
      table.wkern[k] = 1.0 - 1.5 * q2 + 0.75 * q3;
      table.grwkern[k] = -3.0 * q + 2.25 * q2;
      table.fmkern[k] = 1.3333333333 * q3 - 1.2 * q5 + 0.5 * q6;
      table.fpkern[k] = 0.66666666666 * q2 - 0.3 * q4 + 0.1 * q5 - 1.4;
      table.dphidhkern[k] = 2.0 * q2 - 1.4 - 1.5 * q4 + 0.6 * q5;
    } else {
      const double t = 2.0 - q;
      table.wkern[k] = 0.25 * t * t * t;
      table.grwkern[k] = 3.0 * q - 0.75 * q2 - 3.0;
      table.fmkern[k] = 2.66666666666 * q3 - 3.0 * q4 + 1.2 * q5 - 0.16666666666 * q6 - 0.0666666666666;
      // At q = 1 this gives -1.0; adding potcoefout/q = 1/15 yields -0.9333, the inner piece's
      // value there.
      table.fpkern[k] = 1.3333333333 * q2 - q3 + 0.3 * q4 - 0.033333333333 * q5 - 1.6;
      table.dphidhkern[k] = 4.0 * q2 - 4.0 * q3 + 1.5 * q4 - 0.2 * q5 - 1.6;
    }
  }

  kerne.wzero = 1.0;
  kerne.potcoeffar = 0.0;
  kerne.wnorm = 1.0 / kPiKernel;
  kerne.potcoefout = 1.0 / 15.0;
  // With this factor q^2 w(q), rather than w(q), integrates to one over the volume.
  kerne.wnormdrag = 10.0 / (9.0 * kPiKernel);
}

void build_kernel_column() {
  for (int k = 0; k < 1000; ++k) {
    const double b2 = k / 250.0;
    // The largest b2 is 999/250 = 3.996, so the half chord stays above zero. Its length sets the
    // step: 5e-4 at b = 0, shorter further out.
    const double dz = std::sqrt(4.0 - b2) / 4000.0;
    double sum = 0;
    for (int j = 0; j < 4000; ++j) {
      const double z = j * dz;
      sum += wshape(std::sqrt(z * z + b2)) * dz;
    }
    // The sum covers z >= 0 only; the factor 2 adds the mirrored half.
    columnkernel.colkernel[static_cast<std::size_t>(k)] = 2.0 * sum / kPiColumn;
  }
  const double check =
      column_check([](int k) { return columnkernel.colkernel[static_cast<std::size_t>(k)]; });
  writel(kScreen, "Integral over kernel column density ", check);
}

void build_kernel_n2() {
  // 1260/(491 pi) normalises the squared spline to unit volume integral, and the 2 again accounts
  // for the half line.
  const double norm = 2.0 / kPiColumn * 1260.0 / 491.0;
  for (int k = 0; k < 1000; ++k) {
    const double b2 = k / 250.0;
    const double dz = std::sqrt(4.0 - b2) / 4000.0;
    double sum1 = 0, sum2 = 0;
    for (int j = 0; j < 4000; ++j) {
      const double z = j * dz;
      const double w = wshape(std::sqrt(z * z + b2));
      sum1 += w * w * dz;
      sum2 += z * z * w * w * dz;
    }
    columnkerneln2.colkerneln2(k, 1) = norm * sum1;
    columnkerneln2.colkerneln2(k, 2) = norm * sum2;
  }
  const double check = column_check([](int k) { return columnkerneln2.colkerneln2(k, 1); });
  writel(kScreen, "Integral over kernel^2 column ", check);
}

}  // namespace nubis
