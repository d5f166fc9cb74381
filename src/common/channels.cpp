/*
 * Keeps one process-wide table from channel numbers to open files; an entry holds a text stream, a
 * list reader, a record writer or a record reader, with its path. The open calls close whatever
 * the unit held before they connect the new file, and the write and lookup calls find the entry
 * again by number; a unit without the wanted stream ends the run. One mutex guards the table
 * except in flush_channels. A reader or writer returned by reference is used after the lock is
 * released, and lasts only until its unit is reopened or closed.
 */
#include "common/channels.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/exit.h"
#include "common/process.h"

namespace nubis {

using namespace blocks;

namespace {

// The open calls run close_entry before they set a member, so at most one of the four streams is
// set at a time. text_out is a plain pointer because it may be stdout, which the table does not
// own.
struct Channel {
  std::string path;
  std::FILE* text_out = nullptr;
  std::unique_ptr<ListReader> text_in;
  std::unique_ptr<RecordWriter> rec_out;
  std::unique_ptr<RecordReader> rec_in;
};

// A function-local static is built on first use, so the table and its lock also work during the
// initialisation of other statics.
std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}

std::map<int, Channel>& table() {
  static std::map<int, Channel> t;
  return t;
}

// Callers hold the table mutex here. That works because quit with a positive code goes through
// flush_channels, which takes no lock; a negative code would call close_all_channels and block on
// the same mutex.
[[noreturn]] void not_open(int unit, const char* what) {
  std::fflush(stdout);
  std::fprintf(stderr, "ERROR - channel %d is not open for %s\n", unit, what);
  quit(1);
}

void check_mode(const std::string& path, OpenMode mode) {
  const bool exists = std::filesystem::exists(path);
  if (mode == OpenMode::New && exists)
    throw std::runtime_error(path + ": file exists already and would be overwritten");
  if (mode == OpenMode::Old && !exists) throw std::runtime_error(path + ": file does not exist");
}

void close_entry(Channel& c, bool remove_file) {
  if (c.text_out && c.text_out != stdout) std::fclose(c.text_out);
  c.text_out = nullptr;
  c.text_in.reset();
  c.rec_in.reset();
  if (c.rec_out) {
    // Closing explicitly lets a RecordError be caught and printed here, so the rest of the
    // clean-up still runs.
    try {
      c.rec_out->close();
    } catch (const RecordError& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    c.rec_out.reset();
  }
  if (remove_file && !c.path.empty()) std::remove(c.path.c_str());
}

// The text output file of a unit, connecting the screen and the per-rank channel on first use.
std::FILE* text_file(int unit) {
  auto& t = table();
  auto it = t.find(unit);
  if (it != t.end() && it->second.text_out) return it->second.text_out;
  if (unit == kScreen) {
    Channel& c = t[unit];
    c.text_out = stdout;
    return stdout;
  }
  // Each rank connects only its own report channel: rank 3 gets unit 43 and rank003.out, while
  // unit 43 on another rank yields null. Rank 0 has no such file.
  if (unit >= 40 && unit == 40 + mpiall.iproc && mpiall.iproc > 0) {
    Channel& c = t[unit];
    c.path = rank_channel_file(mpiall.iproc);
    c.text_out = std::fopen(c.path.c_str(), "w");
    if (!c.text_out) {
      std::fprintf(stderr, "ERROR - cannot open %s: %s\n", c.path.c_str(), std::strerror(errno));
      quit(1);
    }
    return c.text_out;
  }
  return nullptr;
}

}  // namespace

std::string rank_channel_file(int rank) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "rank%03d.out", rank);
  return buf;
}

void open_text_out(int unit, const std::string& path, OpenMode mode) {
  std::lock_guard lock(table_mutex());
  // Checked before close_entry, so a refused mode leaves the unit's present connection intact.
  check_mode(path, mode);
  Channel& c = table()[unit];
  close_entry(c, false);
  c.path = path;
  c.text_out = std::fopen(path.c_str(), mode == OpenMode::Append || mode == OpenMode::Old ? "a" : "w");
  if (!c.text_out) throw std::runtime_error(path + ": cannot open for writing: " + std::strerror(errno));
}

void put_line(int unit, std::string_view line) {
  std::lock_guard lock(table_mutex());
  std::FILE* f = text_file(unit);
  if (!f) not_open(unit, "text output");
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  // Screen output appears at once; files stay buffered until they are flushed or closed.
  if (f == stdout) std::fflush(f);
}

void put_lines(int unit, std::string_view text) {
  std::lock_guard lock(table_mutex());
  std::FILE* f = text_file(unit);
  if (!f) not_open(unit, "text output");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  if (f == stdout) std::fflush(f);
}

ListReader& open_text_in(int unit, const std::string& path) {
  std::lock_guard lock(table_mutex());
  Channel& c = table()[unit];
  close_entry(c, false);
  c.path = path;
  c.text_in = std::make_unique<ListReader>(path);
  return *c.text_in;
}

ListReader& text_in(int unit) {
  std::lock_guard lock(table_mutex());
  auto it = table().find(unit);
  if (it == table().end() || !it->second.text_in) not_open(unit, "text input");
  return *it->second.text_in;
}

RecordWriter& open_records_out(int unit, const std::string& path, OpenMode mode) {
  std::lock_guard lock(table_mutex());
  check_mode(path, mode);
  Channel& c = table()[unit];
  close_entry(c, false);
  c.path = path;
  c.rec_out = std::make_unique<RecordWriter>(path, mode == OpenMode::Append ? "a" : "w");
  return *c.rec_out;
}

RecordWriter& records_out(int unit) {
  std::lock_guard lock(table_mutex());
  auto it = table().find(unit);
  if (it == table().end() || !it->second.rec_out) not_open(unit, "record output");
  return *it->second.rec_out;
}

RecordReader& open_records_in(int unit, const std::string& path) {
  std::lock_guard lock(table_mutex());
  Channel& c = table()[unit];
  close_entry(c, false);
  c.path = path;
  c.rec_in = std::make_unique<RecordReader>(path);
  return *c.rec_in;
}

RecordReader& records_in(int unit) {
  std::lock_guard lock(table_mutex());
  auto it = table().find(unit);
  if (it == table().end() || !it->second.rec_in) not_open(unit, "record input");
  return *it->second.rec_in;
}

bool channel_open(int unit) {
  std::lock_guard lock(table_mutex());
  auto it = table().find(unit);
  if (it == table().end()) return false;
  const Channel& c = it->second;
  return c.text_out || c.text_in || c.rec_out || c.rec_in;
}

std::string channel_path(int unit) {
  std::lock_guard lock(table_mutex());
  auto it = table().find(unit);
  return it == table().end() ? std::string() : it->second.path;
}

void close_channel(int unit, bool remove_file) {
  std::lock_guard lock(table_mutex());
  auto it = table().find(unit);
  if (it == table().end()) return;
  close_entry(it->second, remove_file);
  table().erase(it);
}

void flush_channels() {
  // No lock: called on the way out of a failing process, possibly from a thread that holds it.
  for (auto& [unit, c] : table()) {
    if (c.text_out) std::fflush(c.text_out);
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

void close_all_channels() {
  std::lock_guard lock(table_mutex());
  // Entries on stdout are only disconnected, so a later write to the screen connects it again.
  for (auto& [unit, c] : table()) close_entry(c, false);
  table().clear();
  std::fflush(stdout);
}

}  // namespace nubis
