#include "common/storage.h"

#include "common/large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace nubis {

void set_particle_capacity(long particles) {
  idim = particles;
  idim2 = 2 * particles;
  idim3 = 3 * particles;
}

namespace {

// Arrays of more than a few small pages are reserved on large-page boundaries in whole large
// pages, so that an array whose pages are asked to be large (madvise) can have them from its
// first byte to its last: a large page is only ever made of an aligned range that lies wholly in
// one mapping. Only address space is spent on the rounding.
constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kAlignFrom = std::size_t{64} << 10;

std::size_t reserved_bytes(std::size_t bytes) {
  if (bytes == 0) return 1;
  if (bytes < kAlignFrom) return bytes;
  return (bytes + kLargePage - 1) / kLargePage * kLargePage;
}

}  // namespace

void* reserve_zeroed(std::size_t bytes) {
  const std::size_t size = reserved_bytes(bytes);
  const std::size_t margin = bytes >= kAlignFrom ? kLargePage : 0;
  // MAP_NORESERVE: the full extents exceed what small machines would let us commit.
  void* p = mmap(nullptr, size + margin, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "ERROR - cannot reserve %zu bytes of storage\n", bytes);
    std::fflush(stderr);
    std::abort();
  }
  if (margin == 0) return p;
  // Keep the aligned part; give back what lies before and after it.
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
  const std::size_t head = aligned - start;
  if (head > 0) munmap(p, head);
  munmap(reinterpret_cast<void*>(aligned + size), margin - head);
  return reinterpret_cast<void*>(aligned);
}

void release_zeroed(void* p, std::size_t bytes) {
  if (p) munmap(p, reserved_bytes(bytes));
}

void prefer_large_pages(void* p, std::size_t bytes) {
  if (p && bytes) madvise(p, reserved_bytes(bytes), MADV_HUGEPAGE);
}

void rezero(void* p, std::size_t bytes) {
  // The whole reservation: a large page that reaches past the last byte goes back as a whole.
  if (p && bytes) madvise(p, reserved_bytes(bytes), MADV_DONTNEED);
}

void rezero_within(void* from, void* to) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
  const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(to) / page * page;
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

void storage_index_error(const char* what, long i, long lo, long hi) {
  std::fprintf(stderr, "ERROR - array %s %ld outside %ld..%ld\n", what, i, lo, hi);
  std::fflush(stderr);
  std::abort();
}

// Intrusive list of every block array constructed so far (constructed during static
// initialisation, so the head lives in a function-local static).
class BlockRegistry {
 public:
  static BlockArrayBase*& head() {
    static BlockArrayBase* h = nullptr;
    return h;
  }
};

BlockArrayBase::BlockArrayBase() {
  next_ = BlockRegistry::head();
  BlockRegistry::head() = this;
}

BlockArrayBase::~BlockArrayBase() {
  drop();
  BlockArrayBase** p = &BlockRegistry::head();
  while (*p && *p != this) p = &(*p)->next_;
  if (*p) *p = next_;
}

void BlockArrayBase::take(std::size_t bytes) {
  data_ = reserve_zeroed(bytes);
  bytes_ = bytes;
}

void BlockArrayBase::drop() {
  release_zeroed(data_, bytes_);
  data_ = nullptr;
  bytes_ = 0;
}

void allocate_blocks() {
  for (BlockArrayBase* a = BlockRegistry::head(); a; a = a->next_)
    if (!a->allocated()) a->allocate();
}

void release_blocks() {
  for (BlockArrayBase* a = BlockRegistry::head(); a; a = a->next_) a->drop();
}

namespace {

std::vector<std::pair<void*, BlockResetFn>>& block_instances() {
  static std::vector<std::pair<void*, BlockResetFn>> v;
  return v;
}

}  // namespace

void register_block(void* block, BlockResetFn reset) { block_instances().emplace_back(block, reset); }

void reset_blocks() {
  // A block's arrays leave the array registry when the block is taken down and join it again,
  // without memory, when it is built anew.
  for (auto& [block, reset] : block_instances()) reset(block);
  allocate_blocks();
}

}  // namespace nubis
