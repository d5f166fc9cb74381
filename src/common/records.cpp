/*
 * Writes and reads files of length-framed records over C stdio. The writer puts the leading count
 * out in begin, checks each value against the declared length, and repeats the count in end; the
 * reader takes the leading count in next, hands out payload bytes, and compares the trailing count
 * in finish. Both keep an in_record_ flag with byte counters, which decide whether a call is legal
 * at that moment. Failures leave as RecordError, whose kind tells the caller what went wrong.
 */
#include "common/records.h"

#include <cerrno>
#include <limits>
#include <utility>

namespace nubis {

namespace {

// Payloads are framed by 32-bit counts; a larger record cannot be represented.
constexpr std::uint64_t kMaxRecord = std::numeric_limits<std::int32_t>::max();

std::string errno_text() { return std::strerror(errno); }

}  // namespace

// ----------------------------------------------------------------------------- writer

RecordWriter::RecordWriter(const std::string& path, const char* mode) { open(path, mode); }

// A destructor must not throw, so a failed last write goes unreported here; call close first where
// the outcome matters.
RecordWriter::~RecordWriter() {
  if (fp_) std::fclose(fp_);
}

// The member initialisers run first, so fp_ is null when the assignment looks for a stream to
// close.
RecordWriter::RecordWriter(RecordWriter&& o) noexcept { *this = std::move(o); }

RecordWriter& RecordWriter::operator=(RecordWriter&& o) noexcept {
  if (this != &o) {
    if (fp_) std::fclose(fp_);
    // Nulling the source's handle leaves one owner, so the stream is not closed twice.
    fp_ = std::exchange(o.fp_, nullptr);
    path_ = std::move(o.path_);
    in_record_ = o.in_record_;
    expected_ = o.expected_;
    written_ = o.written_;
    total_ = o.total_;
  }
  return *this;
}

void RecordWriter::open(const std::string& path, const char* mode) {
  if (fp_) close();
  // Only the first letter of mode counts: 'a' appends, anything else truncates.
  fp_ = std::fopen(path.c_str(), mode[0] == 'a' ? "ab" : "wb");
  if (!fp_)
    throw RecordError(RecordError::Kind::NoFile, path + ": cannot open for writing: " + errno_text());
  // A large buffer: dumps are written in long sequential streams.
  std::setvbuf(fp_, nullptr, _IOFBF, 1 << 20);
  path_ = path;
  in_record_ = false;
  // Counts from this opening, so bytes already in an appended file are not included.
  total_ = 0;
}

void RecordWriter::close() {
  if (!fp_) return;
  const bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_);
  const bool closed = std::fclose(fp_) == 0;
  // Cleared before the throw below, so the destructor does not close the stream again.
  fp_ = nullptr;
  if (!ok || !closed)
    throw RecordError(RecordError::Kind::WriteFailed, path_ + ": write failed: " + errno_text());
}

void RecordWriter::flush() {
  if (fp_ && std::fflush(fp_) != 0)
    throw RecordError(RecordError::Kind::WriteFailed, path_ + ": write failed: " + errno_text());
}

void RecordWriter::put_marker(std::uint32_t n) {
  if (std::fwrite(&n, 4, 1, fp_) != 1)
    throw RecordError(RecordError::Kind::WriteFailed, path_ + ": write failed: " + errno_text());
}

void RecordWriter::begin(std::uint64_t bytes) {
  if (!fp_) throw RecordError(RecordError::Kind::WriteFailed, "record file is not open");
  if (in_record_)
    throw RecordError(RecordError::Kind::WriteFailed, path_ + ": record begun inside a record");
  // Tested before anything is written, so a refused record leaves the file as it was.
  if (bytes > kMaxRecord)
    throw RecordError(RecordError::Kind::WriteFailed,
                      path_ + ": record of " + std::to_string(bytes) + " bytes is too long");
  // The count goes out ahead of the payload and is never revisited, which is why the caller must
  // know the size beforehand.
  put_marker(static_cast<std::uint32_t>(bytes));
  in_record_ = true;
  expected_ = bytes;
  written_ = 0;
}

void RecordWriter::end() {
  if (!in_record_) throw RecordError(RecordError::Kind::WriteFailed, path_ + ": no record to end");
  // The leading count is already in the file, so a shortfall cannot be mended here, only reported.
  if (written_ != expected_)
    throw RecordError(RecordError::Kind::WriteFailed,
                      path_ + ": record declared " + std::to_string(expected_) + " bytes but " +
                          std::to_string(written_) + " were written");
  put_marker(static_cast<std::uint32_t>(expected_));
  in_record_ = false;
  // The 8 is the two counts: a 12-byte payload takes 20 bytes of file.
  total_ += expected_ + 8;
}

void RecordWriter::put_bytes(const void* p, std::size_t n) {
  if (!in_record_) throw RecordError(RecordError::Kind::WriteFailed, path_ + ": value outside a record");
  // With 12 bytes declared and 8 written, a double would make 16 and is refused before any of it
  // is written.
  if (written_ + n > expected_)
    throw RecordError(RecordError::Kind::WriteFailed,
                      path_ + ": more values than the record declared");
  if (n && std::fwrite(p, 1, n, fp_) != n)
    throw RecordError(RecordError::Kind::WriteFailed, path_ + ": write failed: " + errno_text());
  written_ += n;
}

// Works in pieces of at most 256 bytes, so any width fits the fixed buffer. For 260 characters in
// width 300, the first piece is all text and the second holds 4 characters and 40 blanks. Text
// beyond width is dropped.
void RecordWriter::put_text(std::string_view s, std::size_t width) {
  char buf[256];
  while (width > 0) {
    const std::size_t chunk = std::min(width, sizeof buf);
    const std::size_t take = std::min(chunk, s.size());
    std::memcpy(buf, s.data(), take);
    std::memset(buf + take, ' ', chunk - take);
    put_bytes(buf, chunk);
    s.remove_prefix(take);
    width -= chunk;
  }
}

// ----------------------------------------------------------------------------- reader

RecordReader::RecordReader(const std::string& path) { open(path); }

RecordReader::~RecordReader() {
  if (fp_) std::fclose(fp_);
}

RecordReader::RecordReader(RecordReader&& o) noexcept { *this = std::move(o); }

RecordReader& RecordReader::operator=(RecordReader&& o) noexcept {
  if (this != &o) {
    if (fp_) std::fclose(fp_);
    fp_ = std::exchange(o.fp_, nullptr);
    path_ = std::move(o.path_);
    in_record_ = o.in_record_;
    length_ = o.length_;
    consumed_ = o.consumed_;
    count_ = o.count_;
  }
  return *this;
}

void RecordReader::open(const std::string& path) {
  close();
  fp_ = std::fopen(path.c_str(), "rb");
  if (!fp_) throw RecordError(RecordError::Kind::NoFile, path + ": cannot open: " + errno_text());
  std::setvbuf(fp_, nullptr, _IOFBF, 1 << 20);
  path_ = path;
  in_record_ = false;
  length_ = consumed_ = 0;
  count_ = 0;
}

void RecordReader::close() {
  if (fp_) std::fclose(fp_);
  fp_ = nullptr;
  in_record_ = false;
}

std::uint64_t RecordReader::next() {
  if (!fp_) throw RecordError(RecordError::Kind::NoFile, "record file is not open");
  // Skips unread payload and checks the trailing count, so the stream stands at the next leading
  // count.
  if (in_record_) finish();
  std::uint32_t n;
  // Reading single bytes makes got a byte count: 0 at end of file is a clean end, while 1 to 3
  // means a cut count.
  const std::size_t got = std::fread(&n, 1, 4, fp_);
  if (got == 0 && std::feof(fp_))
    throw RecordError(RecordError::Kind::EndOfFile,
                      path_ + ": end of file before record " + std::to_string(count_ + 1));
  if (got != 4)
    throw RecordError(RecordError::Kind::Truncated,
                      path_ + ": file ends inside the length of record " + std::to_string(count_ + 1));
  ++count_;
  in_record_ = true;
  length_ = n;
  consumed_ = 0;
  return length_;
}

void RecordReader::get_bytes(void* p, std::size_t n) {
  // The first get after open or finish starts a record by itself. A record read to its last byte
  // stays current until finish or next, so a further get overruns instead of sliding into the
  // following record.
  if (!in_record_) next();
  if (consumed_ + n > length_)
    throw RecordError(RecordError::Kind::Overrun,
                      path_ + ": record " + std::to_string(count_) + " holds " + std::to_string(length_) +
                          " bytes, fewer than the values asked for");
  if (n && std::fread(p, 1, n, fp_) != n)
    throw RecordError(RecordError::Kind::Truncated,
                      path_ + ": file ends inside record " + std::to_string(count_));
  consumed_ += n;
}

std::string RecordReader::get_text(std::size_t width) {
  std::string s(width, ' ');
  get_bytes(s.data(), width);
  return s;
}

void RecordReader::finish() {
  if (!in_record_) return;
  const std::uint64_t rest = length_ - consumed_;
  // For length 20 with 8 consumed this skips 12 bytes. Seeking beyond the end of a file can
  // succeed, so a cut payload may show up only when the trailing count cannot be read.
  if (rest > 0 && std::fseek(fp_, static_cast<long>(rest), SEEK_CUR) != 0)
    throw RecordError(RecordError::Kind::Truncated,
                      path_ + ": file ends inside record " + std::to_string(count_));
  std::uint32_t n;
  if (std::fread(&n, 1, 4, fp_) != 4)
    throw RecordError(RecordError::Kind::Truncated,
                      path_ + ": file ends inside record " + std::to_string(count_));
  if (n != length_)
    throw RecordError(RecordError::Kind::ShortRecord,
                      path_ + ": record " + std::to_string(count_) + " has damaged length markers (" +
                          std::to_string(length_) + " and " + std::to_string(n) + ")");
  in_record_ = false;
  // Makes remaining() return 0 once the record is finished.
  consumed_ = length_;
}

long RecordReader::tell() {
  if (!fp_) return 0;
  // Finishing first makes the position that of a leading count, the only kind of place from which
  // next can go on.
  finish();
  return std::ftell(fp_);
}

void RecordReader::seek(long pos) {
  if (!fp_) throw RecordError(RecordError::Kind::NoFile, "record file is not open");
  std::fseek(fp_, pos, SEEK_SET);
  // The current record is abandoned without a check of its trailing count, so pos must be 0 or a
  // value from tell.
  in_record_ = false;
  // After a jump elsewhere the count simply runs on.
  if (pos == 0) count_ = 0;
}

}  // namespace nubis
