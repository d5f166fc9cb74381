#include "common/storage.h"

#include <sys/mman.h>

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

void* reserve_zeroed(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  // MAP_NORESERVE: the full extents exceed what small machines would let us commit.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "ERROR - cannot reserve %zu bytes of storage\n", bytes);
    std::fflush(stderr);
    std::abort();
  }
  return p;
}

void release_zeroed(void* p, std::size_t bytes) {
  if (p) munmap(p, bytes == 0 ? 1 : bytes);
}

void rezero(void* p, std::size_t bytes) {
  if (p && bytes) madvise(p, bytes, MADV_DONTNEED);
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
