/*
 * Sorts by index: indx receives a permutation of 1..n that reads the keys in ascending order,
 * while the keys and the list stay unchanged. The entries are positions in the list, not the
 * particle numbers stored there. indexx, indexx3 and indexxi2 share one partition sort and differ
 * only in how a position is turned into a key; indexx2 uses a heap sort on keys given directly.
 * Equal keys may end up in either order, and for n <= 0 indx is not touched.
 */
#include "control/sorts.h"

#include <utility>

#include "control/error_catalogue.h"

namespace nubis {

namespace {

constexpr int kInsertionLimit = 7;  // r - l below this: straight insertion
constexpr int kStack = 50;          // 25 pending (l, r) pairs

// The partition sort over positions 1..n; `K(t)` is the key of entry t of the permutation.
template <class KeyOf>
void partition_sort(int n, int* indx1, KeyOf K) {
  if (n <= 0) return;
  int* indx = indx1 - 1;  // indx[p] is indx(p)
  for (int p = 1; p <= n; ++p) indx[p] = p;
  int istack[kStack + 1];
  int jstack = 0;
  int l = 1, r = n;
  for (;;) {
    if (r - l < kInsertionLimit) {
      for (int j = l + 1; j <= r; ++j) {
        const int t = indx[j];
        const auto a = K(t);
        int i = j - 1;
        for (; i >= l; --i) {
          if (!(K(indx[i]) > a)) break;
          indx[i + 1] = indx[i];
        }
        indx[i + 1] = t;
      }
      if (jstack == 0) return;
      r = istack[jstack--];
      l = istack[jstack--];
      continue;
    }
    const int m = (l + r) / 2;
    std::swap(indx[m], indx[l + 1]);
    if (K(indx[l + 1]) > K(indx[r])) std::swap(indx[l + 1], indx[r]);
    if (K(indx[l]) > K(indx[r])) std::swap(indx[l], indx[r]);
    if (K(indx[l + 1]) > K(indx[l])) std::swap(indx[l], indx[l + 1]);
    // Now K(l+1) <= K(l) <= K(r): the pivot is indx(l).
    const int t = indx[l];
    const auto a = K(t);
    int i = l + 1, j = r;
    for (;;) {
      // Neither scan tests its bounds: the ordering above leaves a key not above the pivot at l +
      // 1 and one not below it at r, and these stop the scans.
      do ++i; while (K(indx[i]) < a);
      do --j; while (K(indx[j]) > a);
      if (j < i) break;
      std::swap(indx[i], indx[j]);
    }
    indx[l] = indx[j];
    indx[j] = t;
    // Push the larger part and go on with the smaller one: the stack stays shallow.
    if (jstack + 2 > kStack) error("indexx ", 1);
    if (r - i + 1 >= j - l) {
      istack[++jstack] = i;
      istack[++jstack] = r;
      r = j - 1;
    } else {
      istack[++jstack] = l;
      istack[++jstack] = j - 1;
      l = i;
    }
  }
}

}  // namespace

void indexx(int n, const int* list, const double* key, int* indx) {
  partition_sort(n, indx, [&](int p) { return key[list[p - 1] - 1]; });
}

void indexx3(int n, const int* list, const double* xyzmh, int k, int* indx) {
  // Five values per particle: list entry 3 with k = 2 reads index (3 - 1) * 5 + 1 = 11.
  partition_sort(n, indx, [&](int p) { return xyzmh[(list[p - 1] - 1) * 5 + (k - 1)]; });
}

void indexxi2(int n, const int* list, const std::int16_t* key, int* indx) {
  partition_sort(n, indx, [&](int p) { return static_cast<int>(key[list[p - 1] - 1]); });
}

void indexx2(int n, const double* arr1, int* indx1) {
  if (n <= 0) return;
  const double* arr = arr1 - 1;
  int* indx = indx1 - 1;
  for (int p = 1; p <= n; ++p) indx[p] = p;
  if (n == 1) return;
  int L = n / 2 + 1, R = n;
  for (;;) {
    int t;
    // While L > 1 this builds the heap from the last parent down; afterwards each pass moves the
    // largest entry to the end of the shrinking range.
    if (L > 1) {
      t = indx[--L];
    } else {
      t = indx[R];
      indx[R] = indx[1];
      if (--R == 1) {
        indx[1] = t;
        return;
      }
    }
    const double a = arr[t];
    int i = L, j = 2 * L;
    while (j <= R) {
      if (j < R && arr[indx[j + 1]] > arr[indx[j]]) ++j;
      if (arr[indx[j]] > a) {
        indx[i] = indx[j];
        i = j;
        j *= 2;
      } else {
        break;
      }
    }
    indx[i] = t;
  }
}

}  // namespace nubis
