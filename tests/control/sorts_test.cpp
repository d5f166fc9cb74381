#include "control/sorts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace nubis {
namespace {

// Key arrangements, each at sizes around the insertion threshold (seven entries are sorted by
// insertion alone, eight start with a partition) and well above it.
std::vector<std::vector<double>> key_sets() {
  std::vector<std::vector<double>> sets;
  std::mt19937 gen(12345);
  for (int n : {0, 1, 2, 3, 7, 8, 9, 50, 1000}) {
    std::vector<double> v(n);
    std::uniform_int_distribution<int> few(0, 4);  // many equal keys
    std::uniform_real_distribution<double> any(-1.0, 1.0);
    for (auto& x : v) x = any(gen);
    sets.push_back(v);                                   // random
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    sets.push_back(s);                                   // already sorted
    sets.push_back(std::vector<double>(s.rbegin(), s.rend()));  // reversed
    sets.push_back(std::vector<double>(n, 0.5));         // all equal
    for (auto& x : v) x = few(gen);
    sets.push_back(v);                                   // ties
  }
  return sets;
}

// indx must be a permutation of 1..n that puts the keys in ascending order; below eight entries
// (insertion only) equal keys keep their order, so it equals the stable order exactly.
void check_order(const std::vector<double>& key, const std::vector<int>& indx, const std::string& what) {
  const int n = static_cast<int>(key.size());
  std::vector<int> sorted = indx;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> all(n);
  std::iota(all.begin(), all.end(), 1);
  ASSERT_EQ(sorted, all) << what << ": not a permutation";
  for (int p = 1; p < n; ++p) ASSERT_LE(key[indx[p - 1] - 1], key[indx[p] - 1]) << what << " at " << p;
  if (n <= 7) {
    std::vector<int> stable(all);
    std::stable_sort(stable.begin(), stable.end(), [&](int a, int b) { return key[a - 1] < key[b - 1]; });
    EXPECT_EQ(indx, stable) << what;
  }
}

TEST(Sorts, PartitionSortsAgreeWithAReferenceSort) {
  int set = 0;
  for (const std::vector<double>& k : key_sets()) {
    const int n = static_cast<int>(k.size());
    const std::string what = "set " + std::to_string(set++) + " n " + std::to_string(n);
    // Keys reached through a list: particle list(p) holds key k(p).
    std::vector<int> list(n);
    std::iota(list.begin(), list.end(), 1);
    std::reverse(list.begin(), list.end());
    std::vector<double> key(n), xyzmh(5 * n, -9.0);
    std::vector<std::int16_t> key16(n);
    for (int p = 0; p < n; ++p) {
      key[list[p] - 1] = k[p];
      xyzmh[(list[p] - 1) * 5 + 1] = k[p];  // the y coordinate
      key16[list[p] - 1] = static_cast<std::int16_t>(std::lround(k[p] * 1000));
    }
    std::vector<double> k16(n);
    for (int p = 0; p < n; ++p) k16[p] = key16[list[p] - 1];

    std::vector<int> indx(n, 0);
    indexx(n, list.data(), key.data(), indx.data());
    check_order(k, indx, "indexx " + what);
    indexx3(n, list.data(), xyzmh.data(), 2, indx.data());
    check_order(k, indx, "indexx3 " + what);
    indexxi2(n, list.data(), key16.data(), indx.data());
    check_order(k16, indx, "indexxi2 " + what);
    // The heap sort orders an array by position.
    indexx2(n, k.data(), indx.data());
    std::vector<int> sorted = indx;
    std::sort(sorted.begin(), sorted.end());
    for (int p = 0; p < n; ++p) ASSERT_EQ(sorted[p], p + 1) << "indexx2 " << what;
    for (int p = 1; p < n; ++p) ASSERT_LE(k[indx[p - 1] - 1], k[indx[p] - 1]) << "indexx2 " << what;
  }
}

TEST(Sorts, SmallCases) {
  int indx[3] = {-1, -1, -1};
  const double two[] = {2.0, 1.0};
  indexx2(2, two, indx);
  EXPECT_EQ(indx[0], 2);
  EXPECT_EQ(indx[1], 1);
  indexx2(1, two, indx);
  EXPECT_EQ(indx[0], 1);
  // n <= 0 writes nothing.
  indx[0] = -1;
  const int list[] = {1};
  indexx(0, list, two, indx);
  indexx2(-3, two, indx);
  EXPECT_EQ(indx[0], -1);
}

}  // namespace
}  // namespace nubis
