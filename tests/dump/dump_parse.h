// A dump file parsed record by record, independently of the program's reader: the header reals
// and, per block, every array by tag with its values as raw bytes. Shared by the unit tests and
// the multi-process check programs.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/records.h"

namespace nubis::domaintest {

// Bytes per value of the eight value classes (index 1 .. 8).
constexpr int kClassWidth[9] = {0, 4, 1, 2, 4, 8, 8, 4, 8};

struct ParsedBlock {
  // Per-particle arrays (particle and radiation groups) and per-sink arrays: tag -> values.
  std::map<std::string, std::vector<std::string>> particles, sinks;
  std::map<std::string, int> value_class;  // tag -> value class 1 .. 8
};

struct ParsedDump {
  int nblocks = 0;
  std::map<std::string, double> header_reals;  // default-real header values by tag
  std::vector<ParsedBlock> blocks;
};

inline std::string trim_tag(const std::string& s) {
  const auto e = s.find_last_not_of(' ');
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}

template <class T>
T value_as(const std::string& bytes) {
  T v;
  std::memcpy(&v, bytes.data(), sizeof(T));
  return v;
}

inline ParsedDump parse_dump(const std::string& path) {
  RecordReader in(path);
  ParsedDump p;
  in.skip();
  in.skip();
  for (int c = 1; c <= 8; ++c) {
    in.next();
    const std::int32_t count = in.get<std::int32_t>();
    if (count <= 0) continue;
    in.next();
    std::vector<std::string> tags;
    for (int k = 0; k < count; ++k) tags.push_back(trim_tag(in.get_text(16)));
    in.next();
    for (std::size_t k = 0; k < tags.size(); ++k) {
      if (c == 1) {
        const std::int32_t v = in.get<std::int32_t>();
        if (tags[k] == "nblocks") p.nblocks = v;
      } else if (c == 6) {
        p.header_reals[tags[k]] = in.get<double>();
      }
    }
  }
  in.next();
  const std::int32_t narrays = in.get<std::int32_t>();
  const int ngroups = narrays / p.nblocks;
  for (int b = 0; b < p.nblocks; ++b) {
    ParsedBlock blk;
    std::vector<std::array<std::int32_t, 9>> nums(static_cast<std::size_t>(ngroups));
    for (auto& n : nums) {
      in.next();
      in.get<std::int64_t>();
      for (int c = 1; c <= 8; ++c) n[static_cast<std::size_t>(c)] = in.get<std::int32_t>();
    }
    for (int g = 0; g < ngroups; ++g)
      for (int c = 1; c <= 8; ++c)
        for (int a = 0; a < nums[static_cast<std::size_t>(g)][static_cast<std::size_t>(c)]; ++a) {
          in.next();
          const std::string tag = trim_tag(in.get_text(16));
          const std::uint64_t bytes = in.next();
          std::string raw(bytes, '\0');
          in.get_array(reinterpret_cast<std::uint8_t*>(raw.data()), bytes);
          std::vector<std::string> values;
          const std::size_t w = static_cast<std::size_t>(kClassWidth[c]);
          for (std::size_t o = 0; o + w <= raw.size(); o += w) values.push_back(raw.substr(o, w));
          (g == 1 ? blk.sinks : blk.particles)[tag] = values;
          blk.value_class[tag] = c;
        }
    p.blocks.push_back(blk);
  }
  return p;
}

// A default-real array of a block as numbers.
inline std::vector<double> reals(const ParsedBlock& b, const std::string& tag) {
  std::vector<double> v;
  for (const std::string& bytes : b.particles.at(tag)) v.push_back(value_as<double>(bytes));
  return v;
}

}  // namespace nubis::domaintest
