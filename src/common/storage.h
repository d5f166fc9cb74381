// Storage of the named data blocks.
//
// Per-particle arrays are sized by the build-time limits, which are many gigabytes in all. Each
// array takes its memory once, at start-up, from anonymous zero-filled pages that cost nothing
// until they are touched, so a small run stays small. An array registers itself when its block
// is constructed; `allocate_blocks` gives every registered array its pages and `release_blocks`
// returns them (tests shrink the capacities in between).
//
// Indexing follows the slot numbers: 1-based, slot 1 .. n. Multi-component arrays keep
// the components of one particle together: `xyzmh(k, i)` is component k (1..5) of particle i.
// `NUBIS_BOUNDS_CHECK` turns on index checks (Debug builds).
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include "common/limits.h"

namespace nubis {

// Anonymous zero-filled memory committed on first touch. Never returns null: failure to reserve
// the address space stops the process with a message.
void* reserve_zeroed(std::size_t bytes);
void release_zeroed(void* p, std::size_t bytes);
// Gives the pages back to the system; they read as zero afterwards.
void rezero(void* p, std::size_t bytes);
// Gives back the whole pages that lie within [from, to); they read as zero afterwards. The bytes
// of partly covered pages at either end are kept.
void rezero_within(void* from, void* to);

[[noreturn]] void storage_index_error(const char* what, long i, long lo, long hi);

// Extent of an array dimension, evaluated when the blocks are allocated (so that it follows
// capacities changed by tests).
using ExtentFn = std::function<long()>;

class BlockArrayBase {
 public:
  BlockArrayBase(const BlockArrayBase&) = delete;
  BlockArrayBase& operator=(const BlockArrayBase&) = delete;

  bool allocated() const { return data_ != nullptr; }
  std::size_t bytes() const { return bytes_; }

  // Gives back the array's pages; its contents read as zero afterwards.
  void zero() {
    if (data_) rezero(data_, bytes_);
  }

 protected:
  BlockArrayBase();
  ~BlockArrayBase();

  virtual void allocate() = 0;
  void take(std::size_t bytes);
  void drop();

  void* data_ = nullptr;
  std::size_t bytes_ = 0;

  friend void allocate_blocks();
  friend void release_blocks();
  friend class BlockRegistry;
  BlockArrayBase* next_ = nullptr;
};

// Gives every registered block array its memory (zero-filled). Called once at start-up; a second
// call allocates only arrays that are not allocated yet.
void allocate_blocks();
// Returns the memory of every registered block array (tests).
void release_blocks();

// ---- the blocks as a whole
// Every block instance is registered where it is defined (`register_blocks(a, b, ...)` beside
// the definitions), so that `reset_blocks` can bring every block back to its state at start:
// scalars to their initial values, arrays to zero at the current capacities. The process's MPI
// identity, its MPI block lengths and the lock table are not run state and are not registered.
using BlockResetFn = void (*)(void*);
void register_block(void* block, BlockResetFn reset);

template <class... B>
bool register_blocks(B&... blocks) {
  (register_block(&blocks,
                  [](void* p) {
                    B* b = static_cast<B*>(p);
                    b->~B();
                    ::new (static_cast<void*>(b)) B();
                  }),
   ...);
  return true;
}

// Resets every registered block and gives every block array zero-filled memory at the current
// capacities (tests: `set_particle_capacity(n); reset_blocks();`).
void reset_blocks();

// A 1-based array of `T` with extent `n` evaluated at allocation time.
template <class T>
class PArray : public BlockArrayBase {
 public:
  explicit PArray(ExtentFn n) : n_fn_(std::move(n)) {}

  T& operator()(long i) {
    check(i);
    return ptr()[i - 1];
  }
  const T& operator()(long i) const {
    check(i);
    return ptr()[i - 1];
  }
  T* data() { return ptr(); }
  const T* data() const { return ptr(); }
  long size() const { return n_; }

 private:
  void allocate() override {
    n_ = n_fn_();
    take(static_cast<std::size_t>(n_) * sizeof(T));
  }
  T* ptr() const { return static_cast<T*>(data_); }
  void check([[maybe_unused]] long i) const {
#ifdef NUBIS_BOUNDS_CHECK
    if (i < 1 || i > n_) storage_index_error("index", i, 1, n_);
#endif
  }
  ExtentFn n_fn_;
  long n_ = 0;
};

// Stores v unless `to` holds its very bits already. Arrays that a run does not use hold zeros
// throughout; writing the same zero again would bring each of their pages into memory.
template <class T>
inline void set_if_changed(T& to, T v) {
  if (std::memcmp(&to, &v, sizeof(T)) != 0) to = v;
}

// Storage of NC components for each of n particles; the two layouts below place them.
template <class T, int NC>
class ComponentStorage : public BlockArrayBase {
 public:
  explicit ComponentStorage(ExtentFn n) : n_fn_(std::move(n)) {}
  T* data() { return ptr(); }
  const T* data() const { return ptr(); }
  long size() const { return n_; }
  static constexpr int components = NC;

 protected:
  T* ptr() const { return static_cast<T*>(data_); }
  void check([[maybe_unused]] int k, [[maybe_unused]] long i) const {
#ifdef NUBIS_BOUNDS_CHECK
    if (k < 1 || k > NC) storage_index_error("component", k, 1, NC);
    if (i < 1 || i > n_) storage_index_error("index", i, 1, n_);
#endif
  }
  long n_ = 0;

 private:
  void allocate() override {
    n_ = n_fn_();
    take(static_cast<std::size_t>(n_) * NC * sizeof(T));
  }
  ExtentFn n_fn_;
};

// NC components per particle, stored together: a(k, i), k = 1..NC, i = 1..n.
template <class T, int NC>
class PArrayN : public ComponentStorage<T, NC> {
  using B = ComponentStorage<T, NC>;
  using B::check;
  using B::ptr;

 public:
  using B::B;

  T& operator()(int k, long i) {
    check(k, i);
    return ptr()[(i - 1) * NC + (k - 1)];
  }
  const T& operator()(int k, long i) const {
    check(k, i);
    return ptr()[(i - 1) * NC + (k - 1)];
  }
  // The NC components of particle i.
  T* at(long i) {
    check(1, i);
    return ptr() + (i - 1) * NC;
  }
  const T* at(long i) const {
    check(1, i);
    return ptr() + (i - 1) * NC;
  }
};

// NC components per particle, each component stored as its own run over all particles:
// a(k, i), k = 1..NC, i = 1..n; data() is component 1 of every particle, then component 2, ...
// For records most of whose components stay zero in most runs (the radiation record of a run
// without radiation holds only its heat capacity): a component that is never written keeps its
// pages untouched, where interleaved components would bring every page of the whole record into
// memory.
template <class T, int NC>
class PArrayCols : public ComponentStorage<T, NC> {
  using B = ComponentStorage<T, NC>;
  using B::check;
  using B::n_;
  using B::ptr;

 public:
  using B::B;

  T& operator()(int k, long i) {
    check(k, i);
    return ptr()[(k - 1) * n_ + (i - 1)];
  }
  const T& operator()(int k, long i) const {
    check(k, i);
    return ptr()[(k - 1) * n_ + (i - 1)];
  }
  // Component k of every particle (entries 1..n contiguous).
  T* column(int k) {
    check(k, 1);
    return ptr() + (k - 1) * n_;
  }
  const T* column(int k) const {
    check(k, 1);
    return ptr() + (k - 1) * n_;
  }
};

// A 1-based two-dimensional array in column order (first index fastest), as tables and lists such
// as `listbins(idim, 30)` are laid out: a(i, j), i = 1..n1, j = 1..n2.
template <class T>
class PArray2 : public BlockArrayBase {
 public:
  PArray2(ExtentFn n1, ExtentFn n2) : n1_fn_(std::move(n1)), n2_fn_(std::move(n2)) {}

  T& operator()(long i, long j) {
    check(i, j);
    return ptr()[(j - 1) * n1_ + (i - 1)];
  }
  const T& operator()(long i, long j) const {
    check(i, j);
    return ptr()[(j - 1) * n1_ + (i - 1)];
  }
  // Column j (entries 1..n1 contiguous).
  T* column(long j) {
    check(1, j);
    return ptr() + (j - 1) * n1_;
  }
  T* data() { return ptr(); }
  const T* data() const { return ptr(); }
  long size1() const { return n1_; }
  long size2() const { return n2_; }

 private:
  void allocate() override {
    n1_ = n1_fn_();
    n2_ = n2_fn_();
    take(static_cast<std::size_t>(n1_) * static_cast<std::size_t>(n2_) * sizeof(T));
  }
  T* ptr() const { return static_cast<T*>(data_); }
  void check([[maybe_unused]] long i, [[maybe_unused]] long j) const {
#ifdef NUBIS_BOUNDS_CHECK
    if (i < 1 || i > n1_) storage_index_error("first index", i, 1, n1_);
    if (j < 1 || j > n2_) storage_index_error("second index", j, 1, n2_);
#endif
  }
  ExtentFn n1_fn_, n2_fn_;
  long n1_ = 0, n2_ = 0;
};

// A short 1-based array of fixed extent inside a block (per-sink and per-bin arrays):
// a(i), i = 1..N. Arrays indexed from 0 (per-process tables) use std::array directly.
template <class T, std::size_t N>
struct FArray {
  std::array<T, N> a{};

  T& operator()(long i) {
    check(i);
    return a[static_cast<std::size_t>(i - 1)];
  }
  const T& operator()(long i) const {
    check(i);
    return a[static_cast<std::size_t>(i - 1)];
  }
  T* data() { return a.data(); }
  const T* data() const { return a.data(); }
  static constexpr long size() { return static_cast<long>(N); }
  void fill(const T& v) { a.fill(v); }

 private:
  static void check([[maybe_unused]] long i) {
#ifdef NUBIS_BOUNDS_CHECK
    if (i < 1 || i > static_cast<long>(N)) storage_index_error("index", i, 1, static_cast<long>(N));
#endif
  }
};

// Extent helpers for the common cases.
inline ExtentFn ext_idim() {
  return [] { return idim; };
}
inline ExtentFn ext_idim2() {
  return [] { return idim2; };
}
inline ExtentFn ext_idim3() {
  return [] { return idim3; };
}
inline ExtentFn ext_fixed(long n) {
  return [n] { return n; };
}

}  // namespace nubis
