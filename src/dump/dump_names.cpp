// Dump file names: the numbered series abc0001, abc0002, ... and the opening of each new dump.
#include <filesystem>
#include <string>
#include <system_error>

#include "common/channels.h"
#include "common/exit.h"
#include "common/options.h"
#include "common/process.h"
#include "dump/dump.h"

namespace nubis {

using namespace blocks;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void refuse(const std::string& line) {
  put_line(kScreen, " " + line);
  quit(1);
}

// True when `name` and `other` are the same file (both must exist to be compared).
bool same_file(const std::string& name, const std::string& other) {
  if (other.empty()) return false;
  std::error_code ec;
  if (!std::filesystem::exists(name, ec) || !std::filesystem::exists(other, ec)) return false;
  return std::filesystem::equivalent(name, other, ec) && !ec;
}

}  // namespace

bool next_dump_name(const FText<11>& name, FText<11>& next, std::string* why) {
  // Width of the prefix: 3 when characters 4 and 5 are digits, 4 when only character 5 is,
  // otherwise 5; the number fills the rest of the first seven characters.
  int prefix = 5;
  if (is_digit(name[3]) && is_digit(name[4]))
    prefix = 3;
  else if (is_digit(name[4]))
    prefix = 4;
  const int width = 7 - prefix;

  long n = 0;
  for (int i = prefix; i < 7; ++i) {
    const char c = name[static_cast<std::size_t>(i)];
    if (c == ' ') continue;  // blanks in the number field are ignored
    if (!is_digit(c)) {
      if (why)
        *why = "its number field \"" + std::string(name.view().substr(prefix, width)) +
               "\" holds a character other than a digit or a blank";
      return false;
    }
    n = 10 * n + (c - '0');
  }
  long limit = 1;
  for (int i = 0; i < width; ++i) limit *= 10;
  if (n + 1 >= limit) {
    if (why)
      *why = "the number " + std::to_string(n + 1) + " does not fit in its " +
             std::to_string(width) + " digits";
    return false;
  }
  std::string digits = std::to_string(n + 1);
  digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  next = std::string(name.view().substr(0, prefix)) + digits;
  return true;
}

bool increment_dump_filename(FText<11>& name) {
  FText<11> next;
  if (!next_dump_name(name, next)) return false;
  name = next;
  return true;
}

void file() {
  FText<11>& name = files.dumpfiles(1);
  if (actio.what.view().substr(0, 7) != "initial") {
    FText<11> next;
    std::string why;
    if (!next_dump_name(name, next, &why))
      refuse("ERROR - dump file " + name.trim() + " has no successor: " + why);
    name = next;
  }

  // The name becomes a file of the working directory.
  const std::string path = name.trim();
  if (path.empty() || path.find('/') != std::string::npos || path == "." || path == "..")
    refuse("ERROR - dump file name \"" + path + "\" is not a file name of the working directory");
  if (same_file(path, last_dump_read()))
    refuse("ERROR - dump file " + path + " is the dump this run read; it is not overwritten");
  for (int unit : {8, 11, 12, 13})
    if (channel_open(unit) && same_file(path, channel_path(unit)))
      refuse("ERROR - dump file " + path + " is open for reading on channel " +
             std::to_string(unit) + "; it is not overwritten");

  const bool root = mpiall.iproc == 0;
  try {
    open_records_out(11, path, root ? OpenMode::Replace : OpenMode::Append);
  } catch (const std::exception& e) {
    refuse(std::string("ERROR - dump file cannot be opened: ") + e.what());
  }

  if (root) {
    const std::string minus = " " + std::string(48, '-');
    const int out = logun.iprint;
    put_line(out, "");
    put_line(out, "");
    put_line(out, minus);
    put_line(out, " ------------ file " + std::string(name.view().substr(0, 7)) +
                      " created --------------");
    put_line(out, minus);
    put_line(out, "");
    put_line(out, "");
  }
}

}  // namespace nubis
