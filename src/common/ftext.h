// Fixed-length, blank-padded text, as the run names, command words and file names of the data
// blocks are stored. Assignment pads with blanks or cuts at N characters; comparison treats the
// shorter text as padded with blanks, so "run1" equals "run1      ".
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace nubis {

// Compares two texts as if the shorter were padded with blanks.
inline bool text_equal(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (a.substr(0, b.size()) != b) return false;
  return a.find_first_not_of(' ', b.size()) == std::string_view::npos;
}

template <std::size_t N>
class FText {
 public:
  FText() { c_.fill(' '); }
  FText(std::string_view s) { assign(s); }  // NOLINT: texts convert implicitly, as in the blocks
  FText(const char* s) { assign(s); }       // NOLINT

  FText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  FText& operator=(const char* s) {
    assign(s);
    return *this;
  }

  // Pads with blanks, or cuts at N characters.
  void assign(std::string_view s) {
    c_.fill(' ');
    std::copy_n(s.begin(), std::min(s.size(), N), c_.begin());
  }
  // True when `s` fits in N characters without losing anything but trailing blanks.
  static bool fits(std::string_view s) {
    if (s.size() <= N) return true;
    return s.find_first_not_of(' ', N) == std::string_view::npos;
  }

  static constexpr std::size_t length() { return N; }
  char& operator[](std::size_t i) { return c_[i]; }  // 0-based
  char operator[](std::size_t i) const { return c_[i]; }
  char* data() { return c_.data(); }
  const char* data() const { return c_.data(); }

  // The whole field, blanks included.
  std::string_view view() const { return std::string_view(c_.data(), N); }
  std::string str() const { return std::string(view()); }
  // Without trailing blanks.
  std::string_view trimmed() const {
    std::size_t n = N;
    while (n > 0 && c_[n - 1] == ' ') --n;
    return std::string_view(c_.data(), n);
  }
  std::string trim() const { return std::string(trimmed()); }
  // Length without trailing blanks.
  std::size_t len_trim() const { return trimmed().size(); }
  bool blank() const { return len_trim() == 0; }

  // The first characters equal `key` over the key's length ("initialise" matches "initial").
  bool starts_with(std::string_view key) const {
    return key.size() <= N && view().substr(0, key.size()) == key;
  }

  friend bool operator==(const FText& a, std::string_view b) { return text_equal(a.view(), b); }
  friend bool operator==(const FText& a, const char* b) { return text_equal(a.view(), b); }
  template <std::size_t M>
  friend bool operator==(const FText& a, const FText<M>& b) {
    return text_equal(a.view(), b.view());
  }

 private:
  std::array<char, N> c_;
};

}  // namespace nubis
