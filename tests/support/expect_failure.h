// Failure paths: run a call in a death test with the report channel and the screen on files, and
// hand back what was printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "common/process.h"
#include "support/run_program.h"

namespace nubis::test {

struct Printed {
  std::string report;  // the report channel iprint
  std::string screen;  // standard output
};

// Expects `fn` to end the process with the failure status; returns its report and screen output.
template <class F>
Printed expect_failure_printed(const std::string& name, F fn) {
  const std::string dir = fresh_dir(name);
  const std::string report = dir + "/report", screen = dir + "/screen";
  EXPECT_EXIT(
      {
        open_text_out(77, report);
        blocks::logun.iprint = 77;
        if (!std::freopen(screen.c_str(), "w", stdout)) std::_Exit(3);
        fn();
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kAbortCode), "");
  return {read_file(report), read_file(screen)};
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace nubis::test
