/*
 * Runs the prompts and answers of the dump tools and ends a tool that cannot go on. `ask` shows a
 * question and remembers it, so that a failed read afterwards can quote it. Read failures go
 * through `failed` and `stop` to `tool_stop`, which the tools' own errors reach as well.
 */
#include "dump/tool_dialogue.h"

#include <utility>

#include "common/channels.h"
#include "common/process.h"
#include "common/report.h"

namespace nubis {

std::string file_name(std::string_view s) {
  // Blanks inside the name stay: "  ab c " gives "ab c", and a string of blanks gives an empty
  // name.
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

ToolDialogue::ToolDialogue(std::istream& in, std::string tool)
    : in_(in, "standard input"), tool_(std::move(tool)) {}

void ToolDialogue::ask(std::string_view prompt) {
  put_line(kScreen, prompt);
  prompt_ = file_name(prompt);
}

std::string ToolDialogue::record() {
  std::string line;
  if (!in_.read_line(line)) failed("standard input ended");
  return line;
}

char ToolDialogue::letter() {
  const std::string line = record();
  return line.empty() ? ' ' : line[0];
}

void ToolDialogue::failed(const std::string& why) const {
  stop("ERROR - " + tool_ + ": " + why + (prompt_.empty() ? "" : " (answer to \"" + prompt_ + "\")"));
}

void ToolDialogue::stop(const std::string& line) const { tool_stop(line); }

void tool_stop(const std::string& line) { fatal_on(kScreen, line); }

void refuse_several_processes(const char* tool) {
  if (mpiall.numproc <= 1) return;
  stop_together(Failure(free_line("ERROR -", tool, "runs on one process; numproc =", mpiall.numproc), kScreen));
}

void refuse_output_over_input(const char* tool, std::string_view output,
                              std::initializer_list<std::string_view> inputs) {
  // Both sides are trimmed before comparing, so a name padded to its field width still matches the
  // same name without blanks.
  const std::string out = file_name(output);
  for (std::string_view in : inputs)
    if (file_name(in) == out)
      tool_stop("ERROR - " + std::string(tool) + ": the output file " + out +
                " is also an input; choose another name");
}

}  // namespace nubis
