// Binary record files: each record is a 4-byte little-endian byte count, the payload, and the same
// count again. Dumps, sink and removal logs, velocity cubes and the binary gas tables use them.
//
// Values are written and read field by field in little-endian order (never as a padded struct).
// Large arrays stream through a bounded buffer, so writing a 10^6-particle array makes no copy of
// it. A reader reports a missing record (clean end of file) and a damaged one (short payload,
// counts that disagree, reading past the end of the record) as different errors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <bit>
#include <type_traits>
#include <vector>

namespace nubis {

static_assert(std::endian::native == std::endian::little,
              "record files are little-endian; a big-endian host would need byte swapping");

class RecordError : public std::runtime_error {
 public:
  enum class Kind {
    NoFile,       // the file could not be opened
    EndOfFile,    // no further record: the file ends cleanly between records
    Truncated,    // the file ends inside a record
    ShortRecord,  // the two counts of a record disagree
    Overrun,      // the reader asked for more values than the record holds
    WriteFailed   // the system refused a write (disk full, ...)
  };
  RecordError(Kind k, const std::string& msg) : std::runtime_error(msg), kind_(k) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class RecordWriter {
 public:
  RecordWriter() = default;
  // mode "w" creates or truncates, "a" appends.
  RecordWriter(const std::string& path, const char* mode = "w");
  ~RecordWriter();
  RecordWriter(RecordWriter&& o) noexcept;
  RecordWriter& operator=(RecordWriter&& o) noexcept;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  void open(const std::string& path, const char* mode = "w");
  bool is_open() const { return fp_ != nullptr; }
  // Flushes and closes; throws RecordError (WriteFailed) when the data could not be written.
  void close();
  // Hands what was written to the system (logs written record by record during a run).
  void flush();
  const std::string& path() const { return path_; }

  // Starts a record of exactly `bytes` bytes; `end` checks that exactly that many were put.
  void begin(std::uint64_t bytes);
  void end();

  template <class T>
  void put(const T& v) {
    static_assert(std::is_arithmetic_v<T>);
    put_bytes(&v, sizeof(T));
  }
  template <class T>
  void put_array(const T* v, std::size_t n) {
    static_assert(std::is_arithmetic_v<T>);
    put_bytes(v, n * sizeof(T));
  }
  // A fixed-length text field: exactly `width` bytes, blank-padded or cut.
  void put_text(std::string_view s, std::size_t width);

  // Writes a whole record of the given values (arithmetic values and std::string_view texts,
  // written at their own length).
  template <class... A>
  void record(const A&... a) {
    begin((record_size(a) + ... + 0));
    (put_item(a), ...);
    end();
  }

  std::uint64_t bytes_written() const { return total_; }

 private:
  template <class T>
  static std::uint64_t record_size(const T& v) {
    if constexpr (std::is_arithmetic_v<T>)
      return sizeof(T);
    else
      return std::string_view(v).size();
  }
  template <class T>
  void put_item(const T& v) {
    if constexpr (std::is_arithmetic_v<T>)
      put(v);
    else
      put_text(std::string_view(v), std::string_view(v).size());
  }
  void put_bytes(const void* p, std::size_t n);
  void put_marker(std::uint32_t n);

  std::FILE* fp_ = nullptr;
  std::string path_;
  bool in_record_ = false;
  std::uint64_t expected_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t total_ = 0;
};

class RecordReader {
 public:
  RecordReader() = default;
  explicit RecordReader(const std::string& path);
  ~RecordReader();
  RecordReader(RecordReader&& o) noexcept;
  RecordReader& operator=(RecordReader&& o) noexcept;
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  void open(const std::string& path);
  bool is_open() const { return fp_ != nullptr; }
  void close();
  const std::string& path() const { return path_; }

  // Moves to the start of the next record and returns its payload length. What the caller did
  // not read of the previous record is skipped. Throws RecordError: EndOfFile when the file ends
  // cleanly, ShortRecord when it ends inside a record or the trailing count disagrees.
  std::uint64_t next();
  // Skips the next record whole.
  void skip() {
    next();
    finish();
  }
  // Bytes of the current record not yet read.
  std::uint64_t remaining() const { return length_ - consumed_; }
  std::uint64_t length() const { return length_; }
  // Number of records begun so far (1 for the first).
  long record_number() const { return count_; }

  template <class T>
  T get() {
    static_assert(std::is_arithmetic_v<T>);
    T v;
    get_bytes(&v, sizeof(T));
    return v;
  }
  template <class T>
  void get(T& v) {
    v = get<T>();
  }
  template <class T>
  void get_array(T* v, std::size_t n) {
    static_assert(std::is_arithmetic_v<T>);
    get_bytes(v, n * sizeof(T));
  }
  std::string get_text(std::size_t width);

  // Reads the rest of the current record and checks its trailing count.
  void finish();

  // Position of the start of the next record (the current one is finished first), for returning
  // to it with `seek`.
  long tell();
  void seek(long pos);
  void rewind() { seek(0); }

 private:
  void get_bytes(void* p, std::size_t n);
  std::FILE* fp_ = nullptr;
  std::string path_;
  bool in_record_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t consumed_ = 0;
  long count_ = 0;
};

}  // namespace nubis
