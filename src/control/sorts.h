// Index sorts: a permutation that orders keys without moving them.
//
// Arrays are passed as pointers to their element 1 (the 1-based arrays of the data blocks):
// list[p-1] is list(p), indx[p-1] is indx(p), and a particle key array `key` is read as
// key[list(p)-1]. On return indx(1..n) holds a permutation of 1..n such that the keys taken in the
// order indx(1), ..., indx(n) are ascending. Nothing is written when n <= 0. The routines only
// read the list and the keys, keep no state and allocate nothing, so threads may sort their own
// arrays concurrently.
//
// `indexx`, `indexx3` and `indexxi2` are one partition sort (median of three, insertion sort below
// eight entries; equal keys keep their order within an insertion step, but not across
// partitions). `indexx2` is a heap sort of an array by position.
#pragma once

#include <cstdint>

namespace nubis {

// key(list(indx(p))) ascending.
void indexx(int n, const int* list, const double* key, int* indx);

// xyzmh(k, list(indx(p))) ascending: xyzmh holds 5 values per particle (x, y, z, m, h) as in
// `part`, k is 1 .. 5.
void indexx3(int n, const int* list, const double* xyzmh, int k, int* indx);

// 16-bit integer keys: key(list(indx(p))) ascending.
void indexxi2(int n, const int* list, const std::int16_t* key, int* indx);

// arr(indx(p)) ascending (heap sort; no list).
void indexx2(int n, const double* arr, int* indx);

}  // namespace nubis
