// The channel table: the fixed channel numbers and the files they stand for.
//
//   6        the screen (standard output)
//   9        the run output file of rank 0 in "evolution" (named after the run)
//   40+rank  the report channel of every other rank: a file of its own in the working directory,
//            "rank<NNN>.out", connected on first use
//   10       the answer file "setup.txt";  19 the parameter file and "inspho"
//   11       the dump being read or written (12, 13 for merges); 7 and 8 the tool dumps, 8 tables
//   12       also the run-time control files
//   14, 15   sink and accretion logs;  16, 17 removal and injection logs;  18 "notify"
//
// Nothing else opens files by number. A channel is text output, text input or a record file.
// Writing to a channel that is not open stops the run with a message naming the channel.
#pragma once

#include <string>
#include <string_view>

#include "common/fortran_format.h"
#include "common/list_input.h"
#include "common/records.h"

namespace nubis {

inline constexpr int kScreen = 6;

enum class OpenMode {
  Replace,  // create, or truncate an existing file
  New,      // create; refuse a file that exists
  Append,   // create or extend
  Old       // must exist (input)
};

// Name of the per-rank report file of channel 40 + rank.
std::string rank_channel_file(int rank);

// ---- text output
// Opens `path` for text output on `unit`. Throws std::runtime_error when it cannot.
void open_text_out(int unit, const std::string& path, OpenMode mode = OpenMode::Replace);
// One line (a line end is added).
void put_line(int unit, std::string_view line);
// Writes several lines separated by '\n' (as `fmt` returns them).
void put_lines(int unit, std::string_view text);

template <class... A>
void writef(int unit, std::string_view format, const A&... a) {
  put_lines(unit, fmt(format, a...));
}
template <class... A>
void writel(int unit, const A&... a) {
  put_line(unit, free_line(a...));
}

// ---- text input (free-format reader over a file)
ListReader& open_text_in(int unit, const std::string& path);
ListReader& text_in(int unit);

// ---- record files
RecordWriter& open_records_out(int unit, const std::string& path, OpenMode mode = OpenMode::Replace);
RecordWriter& records_out(int unit);
RecordReader& open_records_in(int unit, const std::string& path);
RecordReader& records_in(int unit);

// ---- all kinds
bool channel_open(int unit);
std::string channel_path(int unit);
// Closes the channel (nothing when it is not open); `remove_file` deletes the file on close.
void close_channel(int unit, bool remove_file = false);
// Flushes every output channel (before an abort, so that no report is lost).
void flush_channels();
// Closes every channel.
void close_all_channels();

}  // namespace nubis
