// Large pages for scratch arrays that are given back and taken again often.
#pragma once

#include <cstddef>

namespace nubis {

// Asks for pages of 2 MB for storage p of `bytes` bytes taken with `reserve_zeroed` (the data of a
// block array: `a.data()`, `a.bytes()`), up to the end of its reservation. A page taken again
// after its array was given back (`zero()`) then costs a fault per 2 MB instead of one per 4 kB,
// which on this kind of machine is tens of microseconds each. Pages never touched still cost
// nothing.
void prefer_large_pages(void* p, std::size_t bytes);

}  // namespace nubis
