// Dump files assembled by hand for the reader tests, record by record from the file layout
// (independently of the program's writer), and a reader of any record file into its payloads.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/records.h"

namespace nubis::test {

// Little-endian bytes of a value.
template <class T>
std::string le(T v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

// Text blank-padded to a width.
inline std::string padded(const std::string& s, std::size_t w) {
  std::string t = s.substr(0, w);
  t.resize(w, ' ');
  return t;
}

// A record file as a list of payloads.
struct RecordFile {
  std::vector<std::string> records;

  void add(std::string payload) { records.push_back(std::move(payload)); }
  std::string bytes() const {
    std::string out;
    for (const std::string& r : records) {
      const std::string n = le(static_cast<std::uint32_t>(r.size()));
      out += n + r + n;
    }
    return out;
  }
  void write(const std::string& path) const {
    std::ofstream f(path, std::ios::binary);
    f << bytes();
  }
};

inline RecordFile read_record_file(const std::string& path) {
  RecordFile f;
  RecordReader in(path);
  while (true) {
    std::uint64_t n = 0;
    try {
      n = in.next();
    } catch (const RecordError& e) {
      if (e.kind() == RecordError::Kind::EndOfFile) break;
      throw;
    }
    f.add(in.get_text(n));
  }
  return f;
}

template <class T>
T value_at(const std::string& payload, std::size_t index) {
  T v;
  std::memcpy(&v, payload.data() + index * sizeof(T), sizeof(T));
  return v;
}

// One array of a block: its tag and its payload.
struct RawArray {
  std::string tag;
  std::string data;
};

template <class T>
RawArray raw_array(const std::string& tag, long n, T (*value)(long)) {
  RawArray a{tag, {}};
  for (long j = 1; j <= n; ++j) a.data += le(value(j));
  return a;
}

// A group: its length, the number of arrays per class and the arrays in file order.
struct RawGroup {
  std::int64_t length = 0;
  std::int32_t nums[8] = {};
  std::vector<RawArray> arrays;
};

// A one-block (or more) dump assembled from its parts.
struct RawDump {
  bool tagged = true;
  std::string ident = "FTNubis:gradh=on, MHD=none,RT=on ";
  std::int32_t magic1 = 60769, magic3 = 60878, version = 1, magic5 = 690706;
  std::vector<std::pair<std::string, std::int32_t>> ints;
  std::int32_t int8count = 1;
  std::int64_t iuniquemax = 0;
  std::vector<std::pair<std::string, double>> reals;
  std::vector<double> units = {3.086e17, 1.991e33, 1.0e12, 1.0};
  std::int32_t narrays = -1;  // default: 3 x blocks
  std::vector<std::vector<RawGroup>> blocks;

  RecordFile file() const {
    RecordFile f;
    f.add(le(magic1) + le(60878.0) + le(magic3) + le(version) + le(magic5));
    f.add(padded(ident, 100));
    auto tagged_block = [&](const auto& items, auto encode) {
      f.add(le(static_cast<std::int32_t>(items.size())));
      if (items.empty()) return;
      std::string t, v;
      for (const auto& [name, value] : items) {
        t += padded(name, 16);
        v += encode(value);
      }
      if (tagged) f.add(t);
      f.add(v);
    };
    tagged_block(ints, [](std::int32_t v) { return le(v); });
    for (int k = 0; k < 3; ++k) f.add(le(std::int32_t{0}));
    f.add(le(int8count));
    if (int8count == 1) {
      if (tagged) f.add(padded("iuniquemax", 16));
      f.add(le(iuniquemax));
    }
    tagged_block(reals, [](double v) { return le(v); });
    f.add(le(std::int32_t{0}));
    std::vector<std::pair<std::string, double>> u = {
        {"udist", units[0]}, {"umass", units[1]}, {"utime", units[2]}, {"umagfd", units[3]}};
    tagged_block(u, [](double v) { return le(v); });
    std::int32_t groups = 0;
    for (const auto& b : blocks) groups += static_cast<std::int32_t>(b.size());
    f.add(le(narrays >= 0 ? narrays : groups));
    for (const auto& b : blocks) {
      for (const RawGroup& g : b) {
        std::string r = le(g.length);
        for (std::int32_t c : g.nums) r += le(c);
        f.add(r);
      }
      for (const RawGroup& g : b)
        for (const RawArray& a : g.arrays) {
          if (tagged) f.add(padded(a.tag, 16));
          f.add(a.data);
        }
    }
    return f;
  }
  void write(const std::string& path) const { file().write(path); }
};

}  // namespace nubis::test
