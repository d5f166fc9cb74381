// Standard input for the set-up questions that read it, in tests.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace nubis::setuptest {

// Standard input holds `text` while the object lives.
class StdinText {
 public:
  explicit StdinText(const std::string& text) : in_(text), old_(std::cin.rdbuf(in_.rdbuf())) {}
  ~StdinText() { std::cin.rdbuf(old_); }
  StdinText(const StdinText&) = delete;
  StdinText& operator=(const StdinText&) = delete;

 private:
  std::istringstream in_;
  std::streambuf* old_;
};

}  // namespace nubis::setuptest
