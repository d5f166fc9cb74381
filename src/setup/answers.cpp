// Reading the answers of the set-up dialogue.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "common/collectives.h"
#include "common/report.h"
#include "common/process.h"
#include "setup/dialogue.h"

namespace nubis {

ListReader& answer_channel() { return text_in(logun.iread); }

namespace {

std::string next_record() {
  ListReader& in = answer_channel();
  std::string line;
  if (!in.read_line(line))
    throw ListReadError(ListReadError::Kind::EndOfFile,
                        in.name() + ": line " + std::to_string(in.line() + 1) +
                            ": end of file, expected an answer");
  return line;
}

}  // namespace

char answer_letter() {
  const std::string line = next_record();
  // An empty line counts as a blank, so callers that loop until they get a known letter ask again.
  return line.empty() ? ' ' : line[0];
}

std::string answer_text(std::size_t n) {
  std::string line = next_record();
  // Pads a short answer with blanks and cuts a long one, so the result has exactly n characters.
  line.resize(n, ' ');
  return line;
}

char answer_item_letter() {
  char c = ' ';
  answer_channel().read(c);
  return c;
}

char stdin_letter() {
  // Rank 0 reads; a character 0 tells every process that standard input has ended.
  int c = 0;
  if (mpiall.iproc == 0) {
    std::string line;
    // The cast keeps bytes above 127 positive. Every process has to make this call, because the
    // broadcast that follows involves them all.
    if (std::getline(std::cin, line)) c = line.empty() ? ' ' : static_cast<unsigned char>(line[0]);
  }
  broadcast(c, 0);
  if (c == 0) setup_stop(" ERROR - standard input ended before the answer to this question");
  return static_cast<char>(c);
}

int menu_number(std::string_view format, int lo, int hi) {
  // Starting below lo means that a read which leaves n unchanged fails the range test and repeats
  // the menu.
  int n = lo - 1;
  do {
    sayf(format);
    answer_values(n);
  } while (n < lo || n > hi);
  return n;
}

void setup_stop(std::string_view lines) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < lines.size();) {
    // The last piece has no newline, so find returns npos and min trims it to the end. "a\nb"
    // gives two lines, and a closing newline adds no empty one.
    const std::size_t end = std::min(lines.find('\n', at), lines.size());
    out.emplace_back(lines.substr(at, end - at));
    at = end + 1;
  }
  fatal_on(kScreen, out);
}

}  // namespace nubis
