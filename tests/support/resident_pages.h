// Pages of a block array in memory (mincore: reading a value would bring its page in).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace nubis::test {

template <class A>
long resident_pages(const A& a) {
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in((a.bytes() + page - 1) / page);
  mincore(const_cast<void*>(static_cast<const void*>(a.data())), a.bytes(), in.data());
  return std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; });
}

}  // namespace nubis::test
