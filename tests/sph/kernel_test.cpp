#include "sph/kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace nubis {

using namespace blocks;
namespace {

// The M4 spline and its gravity companions in closed form (exact rational coefficients, with the
// 1/(15 q) term of the outer potential included in `phi`).
double w_exact(double q) { return q < 1 ? 1 - 1.5 * q * q + 0.75 * q * q * q : 0.25 * std::pow(2 - q, 3); }
double phi_exact(double q) {
  if (q <= 1) return 2.0 / 3 * q * q - 0.3 * std::pow(q, 4) + 0.1 * std::pow(q, 5) - 1.4;
  return 4.0 / 3 * q * q - q * q * q + 0.3 * std::pow(q, 4) - std::pow(q, 5) / 30 - 1.6 + 1 / (15 * q);
}

class KernelTables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktable(); }
  static double at(const KernelTable& t, int i) { return t[static_cast<std::size_t>(i)]; }
  static double q_of(int i) { return std::sqrt(i * 1e-4); }
  // Full softened potential from the table: fpkern plus its 1/(15 q) term beyond q = 1.
  static double phi(int i) {
    const double q = q_of(i);
    return at(table.fpkern, i) + (i > 10000 ? kerne.potcoefout / q : 0.0);
  }
};

TEST_F(KernelTables, ConstantsAndReportLine) {
  EXPECT_EQ(kerne.hfact, 1.2);
  EXPECT_EQ(kerne.wnorm, 1.0 / 3.141592653589);
  EXPECT_NE(kerne.wnorm, 1.0 / std::numbers::pi);  // the decimal pi, not the full one
  EXPECT_EQ(kerne.wnormdrag, 10.0 / (9.0 * 3.141592653589));
  EXPECT_EQ(kerne.radkern, 2.0);
  EXPECT_EQ(kerne.qsplit, 1.0);
  EXPECT_EQ(kerne.qouter, 2.0);
  EXPECT_EQ(kerne.wzero, 1.0);
  EXPECT_EQ(kerne.potcoefout, 1.0 / 15.0);
  EXPECT_EQ(kerne.potcoeffar, 0.0);
  EXPECT_EQ(table.dq2kern, 1e-4);
  EXPECT_EQ(table.ddq2kern, 10000.0);

  testing::internal::CaptureStdout();
  ktable();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\n SPH Kernel : M4 cubic with hfact = 1.20\n\n");
}

// 4 pi * wnorm * integral of w(q) q^2 dq over [0, 2] is 1; with x = q^2 the integrand is
// w sqrt(x)/2 dx, summed by the trapezoid rule over the table entries (whose error, from the
// square root at x = 0, is about 4e-7).
TEST_F(KernelTables, KernelIsNormalised) {
  double sum = 0;
  for (int i = 0; i < kKernelTableMax; ++i) {
    const double f0 = at(table.wkern, i) * q_of(i) / 2, f1 = at(table.wkern, i + 1) * q_of(i + 1) / 2;
    sum += 0.5 * (f0 + f1) * 1e-4;
  }
  EXPECT_NEAR(4 * 3.141592653589 * kerne.wnorm * sum, 1.0, 1e-6);
}

TEST_F(KernelTables, ValuesAtTheEndsAndTheJoin) {
  // q = 0
  EXPECT_EQ(at(table.wkern, 0), 1.0);
  EXPECT_EQ(at(table.grwkern, 0), 0.0);
  EXPECT_EQ(at(table.fmkern, 0), 0.0);
  EXPECT_EQ(at(table.fpkern, 0), -1.4);
  EXPECT_EQ(at(table.dphidhkern, 0), -1.4);
  // q = 1 from the inner piece, which agrees with the outer one in w and dw/dq
  EXPECT_DOUBLE_EQ(at(table.wkern, 10000), 0.25);
  EXPECT_DOUBLE_EQ(at(table.grwkern, 10000), -0.75);
  EXPECT_DOUBLE_EQ(at(table.fmkern, 10000), 1.3333333333 - 1.2 + 0.5);
  EXPECT_DOUBLE_EQ(at(table.fpkern, 10000), 0.66666666666 - 0.3 + 0.1 - 1.4);
  // entry 10001 is the outer piece at q^2 = 1.0001
  const double q = std::sqrt(1.0001);
  EXPECT_NEAR(at(table.wkern, 10001), 0.25 * std::pow(2 - q, 3), 1e-15);
  EXPECT_NEAR(at(table.fpkern, 10001),
              1.3333333333 * q * q - q * q * q + 0.3 * std::pow(q, 4) - 0.033333333333 * std::pow(q, 5) - 1.6,
              1e-14);
  // the outer fpkern lacks 1/(15q): it steps down by about 1/15 at the join, the full potential does not
  EXPECT_NEAR(at(table.fpkern, 10000) - at(table.fpkern, 10001), 1.0 / 15, 1e-4);
  EXPECT_NEAR(phi(10000), phi(10001), 1e-4);
  // q = 2: no kernel left, all the mass inside, phi = -1/q
  EXPECT_EQ(at(table.wkern, kKernelTableMax), 0.0);
  EXPECT_EQ(at(table.grwkern, kKernelTableMax), 0.0);
  EXPECT_NEAR(at(table.fmkern, kKernelTableMax), 1.0, 1e-9);
  EXPECT_NE(at(table.fmkern, kKernelTableMax), 1.0);  // truncated coefficients, as defined
  EXPECT_NEAR(at(table.fpkern, kKernelTableMax), -8.0 / 15, 1e-9);
  EXPECT_NEAR(phi(kKernelTableMax), -0.5, 1e-9);
  EXPECT_NEAR(at(table.dphidhkern, kKernelTableMax), 0.0, 1e-12);
}

// Continuity of every table at the join q = 1 (the potential with its 1/(15q) term) and at the
// edge q = 2 (where the potential meets the point-mass -1/q with continuous slope).
TEST_F(KernelTables, ContinuousAtTheJoinAndTheEdge) {
  const double jump = 1e-3;  // one table step in q at q = 1 is 5e-5, slopes are O(1)
  for (const KernelTable* t : {&table.wkern, &table.grwkern, &table.fmkern, &table.dphidhkern})
    EXPECT_NEAR(at(*t, 10000), at(*t, 10001), jump);
  // slope of phi at q = 2 is 1/q^2 = m(2)/q^2 = 0.25
  const int n = kKernelTableMax;
  const double slope = (phi(n) - phi(n - 1)) / (q_of(n) - q_of(n - 1));
  EXPECT_NEAR(slope, 0.25, 1e-4);
}

// The softened gravity is consistent with the kernel: dm/dq = 4 q^2 w, dw/dq = grwkern,
// dphi/dq = m/q^2 and dphidh = phi + q dphi/dq (the h-derivative of phi(r/h)/h times -h^2).
TEST_F(KernelTables, DerivativeRelations) {
  for (int i = 100; i < kKernelTableMax; i += 97) {
    if (i == 10000) continue;  // one-sided differences across the join
    const int lo = i - 1, hi = i + 1;
    if (lo <= 10000 && hi > 10000) continue;
    const double q = q_of(i), dq = q_of(hi) - q_of(lo);
    // truncation error of the central difference on the (slightly uneven) grid in q
    const double tol = 10 * dq * dq + 1e-9;
    SCOPED_TRACE(i);
    EXPECT_NEAR((at(table.fmkern, hi) - at(table.fmkern, lo)) / dq, 4 * q * q * at(table.wkern, i), tol);
    EXPECT_NEAR((at(table.wkern, hi) - at(table.wkern, lo)) / dq, at(table.grwkern, i), tol);
    const double dphidq = (phi(hi) - phi(lo)) / dq;
    EXPECT_NEAR(dphidq, at(table.fmkern, i) / (q * q), tol);
    EXPECT_NEAR(at(table.dphidhkern, i), phi(i) + q * dphidq, tol);
  }
}

// Linear interpolation in q^2 reproduces the polynomials to the accuracy of the 1e-4 grid:
// |error| <= dx^2/8 * |f''| in x = q^2, about 1e-8 once q is not tiny. Near q = 0 the q^3 term
// makes w and dw/dq rougher in x; there the bound is the one of the first cell.
TEST_F(KernelTables, InterpolationMatchesThePolynomials) {
  std::mt19937_64 gen(12345);
  std::uniform_real_distribution<double> u(0.0, 4.0);
  for (int n = 0; n < 20000; ++n) {
    const double q2 = n == 0 ? 3.99995 : u(gen);
    const double q = std::sqrt(q2);
    const KernelIndex ix = kernel_index(q2);
    const double tol = q2 > 0.01 ? 5e-8 : 1e-5;
    ASSERT_NEAR(kernel_interp(table.wkern, ix), w_exact(q), tol) << q2;
    const double phi_t = kernel_interp(table.fpkern, ix) + (q > 1 ? kerne.potcoefout / q : 0.0);
    // across the join cell the fpkern interpolation mixes the two pieces
    if (ix.lo != 10000) ASSERT_NEAR(phi_t, phi_exact(q), 1e-7) << q2;
  }
}

TEST_F(KernelTables, LookUpIndexAndClamp) {
  KernelIndex ix = kernel_index(3.99995);
  EXPECT_EQ(ix.lo, 39999);
  EXPECT_EQ(ix.hi, 40000);
  EXPECT_NEAR(ix.s, 0.5, 1e-9);
  ix = kernel_index(4.0);
  EXPECT_EQ(ix.lo, 40000);
  EXPECT_EQ(ix.hi, 40000);
  EXPECT_EQ(kernel_interp(table.wkern, kernel_index(4.5)), 0.0);
  ix = kernel_index(1.0);
  EXPECT_EQ(ix.lo, 10000);
  EXPECT_EQ(kernel_interp(table.wkern, kernel_index(0.0)), 1.0);
}

TEST(KernelColumns, IntegrateToOne) {
  testing::internal::CaptureStdout();
  build_kernel_column();
  build_kernel_n2();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Integral over kernel column density "), std::string::npos);
  EXPECT_NE(out.find("Integral over kernel^2 column "), std::string::npos);
  // column through the centre: 2/pi * integral_0^2 w dz = 2/pi * (0.6875 + 0.0625) (left Riemann
  // sum error about 1/8000)
  EXPECT_NEAR(columnkernel.colkernel[0], 2 / 3.14159265 * 0.75, 2e-4);
  // the surface integral of the column, pi * integral of col d(b^2), is the volume integral of the
  // kernel (and, for column 1 of the second table, of the squared kernel): 1
  double sum = 0, sum2 = 0;
  for (int k = 0; k < 999; ++k) {
    const auto c = [](int n) { return columnkernel.colkernel[static_cast<std::size_t>(n)]; };
    sum += 3.14159265 * 0.5 * (c(k) + c(k + 1)) / 250.0;
    sum2 += 3.14159265 * 0.5 * (columnkerneln2.colkerneln2(k, 1) + columnkerneln2.colkerneln2(k + 1, 1)) / 250.0;
  }
  EXPECT_NEAR(sum, 1.0, 1e-3);
  EXPECT_NEAR(sum2, 1.0, 1e-3);
  EXPECT_GT(columnkerneln2.colkerneln2(0, 2), 0.0);
}

}  // namespace
}  // namespace nubis
