// The question-and-answer dialogue of the dump tools ("extract", "reduce" and the merge of two
// dumps): prompts on the screen, each answer read from its own record of standard input.
//
// The end of standard input before an answer, or an answer that cannot be read as the value
// asked for, stops the tool with one line naming the question.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <istream>
#include <string>
#include <string_view>

#include "common/ftext.h"
#include "common/list_input.h"

namespace nubis {

class ToolDialogue {
 public:
  // `tool` names the tool in messages.
  ToolDialogue(std::istream& in, std::string tool);

  // Prints one prompt line on the screen; the next answer is the answer to it.
  void ask(std::string_view prompt);

  // The next record as it stands.
  std::string record();
  // The first character of the next record (a blank for an empty record).
  char letter();
  // A yes/no answer: only a lower-case "y" in the first column means yes.
  bool yes() { return letter() == 'y'; }
  // The first N characters of the next record, blank-padded.
  template <std::size_t N>
  FText<N> field() {
    FText<N> t;
    const std::string line = record();
    t = std::string_view(line).substr(0, std::min(line.size(), N));
    return t;
  }
  // Free-format values starting at the next record.
  template <class... T>
  void values(T&... v) {
    try {
      in_.read(v...);
    } catch (const ListReadError& e) {
      failed(e.kind() == ListReadError::Kind::EndOfFile ? std::string("standard input ended") : e.what());
    }
  }

  // Stops the tool: the line on the screen, then the process ends with the failure status.
  [[noreturn]] void stop(const std::string& line) const;

 private:
  [[noreturn]] void failed(const std::string& why) const;

  ListReader in_;
  std::string tool_;
  std::string prompt_;
};

// A file name as typed, without leading and trailing blanks.
std::string file_name(std::string_view typed);

// Stops the process with one line on the screen and the failure status.
[[noreturn]] void tool_stop(const std::string& line);

// The dump tools run on one process: with more, every process stops with one line from rank 0.
void refuse_several_processes(const char* tool);

// Input and output must be different files: the output is opened (and emptied) before the inputs
// are read. Stops the tool when `output` names one of the `inputs`.
void refuse_output_over_input(const char* tool, std::string_view output,
                              std::initializer_list<std::string_view> inputs);

}  // namespace nubis
