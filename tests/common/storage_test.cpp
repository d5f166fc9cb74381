/*
 * Checks array storage sized by the particle capacity, its index order, zeroing, release and
 * reset, then the giving back of large pages and the blank-padded text type. Two blocks at
 * namespace scope are the main subjects, and the allocation calls reach their arrays without being
 * handed them. Capacity and storage are global, so the fixture releases, sets the capacity and
 * allocates before each test, and restores the default capacity afterwards.
 */
#include "common/storage.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/ftext.h"
#include "common/large_pages.h"
#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"

namespace nubis {
namespace {

struct TestBlock {
  // The extent is given as a rule, not a number, so one object can have 1000 elements in one test
  // and 10 in the next.
  PArray<int> count{ext_idim()};
  PArrayN<double, 5> xyz{ext_idim()};
  PArray2<int> lists{ext_idim(), ext_fixed(3)};
};
TestBlock tb;

struct ScalarsAndArrays {
  PArray<int> list{ext_idim()};
  FArray<double, 3> per_sink{};
  // Nonzero start values let the reset test tell a return to the start from plain zeroing.
  int count = 7;
  double value = 0.5;
};
ScalarsAndArrays sa;
// The initialiser runs the registration before the tests start; sa must be defined above it.
const bool sa_registered = register_blocks(sa);

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_blocks();
    // The capacity must be set before allocation, which takes its sizes from it.
    set_particle_capacity(1000);
    allocate_blocks();
  }
  void TearDown() override {
    release_blocks();
    set_particle_capacity(kIdimDefault);
  }
};

TEST_F(StorageTest, ArraysAreZeroFilledOneBasedAndSizedByTheCapacity) {
  EXPECT_EQ(tb.count.size(), 1000);
  EXPECT_EQ(idim2, 2000);
  EXPECT_EQ(idim3, 3000);
  for (long i = 1; i <= 1000; ++i) ASSERT_EQ(tb.count(i), 0);
  tb.count(1) = 7;
  tb.count(1000) = 9;
  EXPECT_EQ(tb.count.data()[0], 7);
  EXPECT_EQ(tb.count.data()[999], 9);
}

TEST_F(StorageTest, ComponentsOfOneParticleAreContiguous) {
  tb.xyz(1, 2) = 1.0;
  tb.xyz(5, 2) = 5.0;
  tb.xyz(1, 3) = 6.0;
  const double* p = tb.xyz.data();
  // With five components, (c, i) lies at (c - 1) + 5 * (i - 1), so (1, 2) is element 5 and (1, 3)
  // is element 10.
  EXPECT_EQ(p[5], 1.0);   // particle 2, component 1
  EXPECT_EQ(p[9], 5.0);   // particle 2, component 5
  EXPECT_EQ(p[10], 6.0);  // particle 3, component 1
  EXPECT_EQ(tb.xyz.at(2)[4], 5.0);
}

TEST_F(StorageTest, TwoDimensionalArraysRunDownTheFirstIndex) {
  tb.lists(2, 1) = 21;
  tb.lists(1, 2) = 12;
  EXPECT_EQ(tb.lists.data()[1], 21);
  // A column holds 1000 elements, so (1, 2) comes right after the whole first column.
  EXPECT_EQ(tb.lists.data()[1000], 12);
  EXPECT_EQ(tb.lists.column(2)[0], 12);
  EXPECT_EQ(tb.lists.size2(), 3);
}

TEST_F(StorageTest, ReleaseAndAllocateGiveFreshZeroedStorage) {
  tb.count(5) = 3;
  tb.count.zero();
  EXPECT_EQ(tb.count(5), 0);
  // Written again so that the zero found after reallocation cannot be left over from zero() above.
  tb.count(5) = 3;
  release_blocks();
  set_particle_capacity(10);
  allocate_blocks();
  EXPECT_EQ(tb.count.size(), 10);
  EXPECT_EQ(tb.count(5), 0);
}

TEST_F(StorageTest, ResetBringsEveryBlockBackToItsStartAtTheCurrentCapacity) {
  sa.list(4) = 9;
  sa.per_sink(2) = 1.5;
  sa.count = 1;
  sa.value = -3;
  blocks::part.npart = 12;
  blocks::part.xyzmh(4, 3) = 2.0;
  blocks::ptmass.listpm(1) = 3;
  blocks::typef.ibound = 8;
  blocks::mpiall.iproc = 3;  // the process's identity is kept
  set_particle_capacity(40);
  // No release is needed first: the reset itself moves the arrays to the new capacity of 40.
  reset_blocks();
  EXPECT_EQ(sa.list.size(), 40);
  EXPECT_EQ(sa.list(4), 0);
  EXPECT_EQ(sa.per_sink(2), 0.0);
  EXPECT_EQ(sa.count, 7);
  EXPECT_EQ(sa.value, 0.5);
  EXPECT_EQ(blocks::part.npart, 0);
  EXPECT_EQ(blocks::part.xyzmh.size(), 40);
  EXPECT_EQ(blocks::part.xyzmh(4, 3), 0.0);
  EXPECT_EQ(blocks::ptmass.listpm(1), 0);
  EXPECT_EQ(blocks::typef.ibound, 0);
  EXPECT_EQ(blocks::mpiall.iproc, 3);
  // The reset keeps this value, so it is put back by hand for later tests.
  blocks::mpiall.iproc = 0;
}

// Storage in large pages given back is given back whole: a large page that reaches past the last
// byte of the array holds no memory afterwards, and the array reads zero.
TEST(LargePageStorage, GivenBackStorageHoldsNoPagesAndReadsZero) {
  for (std::size_t bytes : {std::size_t{100} << 10, std::size_t{3} << 20}) {
    auto* p = static_cast<char*>(reserve_zeroed(bytes));
    prefer_large_pages(p, bytes);
    // Writing each byte brings the pages into memory and makes them nonzero, so both checks below
    // have something to detect.
    std::memset(p, 1, bytes);
    rezero(p, bytes);
    // Rounds up to whole 2 MiB pages: 100 KiB becomes 2 MiB and 3 MiB becomes 4 MiB.
    const std::size_t whole = (bytes + (std::size_t{2} << 20) - 1) & ~((std::size_t{2} << 20) - 1);
    std::vector<unsigned char> in(whole / sysconf(_SC_PAGESIZE));
    // Must come before the sum below, since reading the array would bring pages back in. The
    // lowest bit of each entry tells whether that page is resident.
    ASSERT_EQ(mincore(p, whole, in.data()), 0) << bytes;
    int resident = 0;
    for (unsigned char c : in) resident += c & 1;
    EXPECT_EQ(resident, 0) << bytes;
    long sum = 0;
    for (std::size_t b = 0; b < bytes; b += 4096) sum += p[b];
    EXPECT_EQ(sum, 0) << bytes;
    release_zeroed(p, bytes);
  }
}

TEST(FTextTest, PadsCutsAndComparesWithTrailingBlanks) {
  FText<11> w("evolutionary");
  EXPECT_EQ(w.view(), "evolutionar");
  EXPECT_TRUE(w.starts_with("evolution"));
  EXPECT_FALSE(w.starts_with("evolutionary"));  // longer than the field
  FText<20> name("run1");
  EXPECT_EQ(name.view(), "run1                ");
  EXPECT_TRUE(name == "run1");
  EXPECT_TRUE(name == "run1   ");
  EXPECT_FALSE(name == "run");
  EXPECT_FALSE(name == "run1x");
  EXPECT_EQ(name.trim(), "run1");
  EXPECT_EQ(name.len_trim(), 4u);
  EXPECT_TRUE(FText<4>().blank());
  // Trailing blanks do not count towards the length, so these seven characters fit a field of
  // four.
  EXPECT_TRUE(FText<4>::fits("abcd   "));
  EXPECT_FALSE(FText<4>::fits("abcde"));
  FText<7> a("abc"), b;
  b = "abc    ";
  EXPECT_TRUE(a == b);
}

}  // namespace
}  // namespace nubis
