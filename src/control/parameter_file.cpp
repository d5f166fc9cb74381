#include "control/parameter_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/channels.h"
#include "common/fortran_format.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/report.h"
#include "control/option_checks.h"
#include "control/parameter_records.h"

namespace nubis {

using namespace blocks;

namespace {

constexpr int kChannel = 19;

// ---------------------------------------------------------------------------------------------
// Writer: the record layouts. A value that does not fit its field is written wider (the
// reader is free-form), never as asterisks.

[[noreturn]] void refuse_write(const std::string& path, const std::string& why) {
  fatal("ERROR - parameter file " + path + " not written: " + why);
}

class Line {
 public:
  explicit Line(const std::string& path) : path_(path) {}

  Line& x(int n) {
    s_.append(static_cast<std::size_t>(n), ' ');
    return *this;
  }
  // A(w): the first w characters, blank-padded.
  Line& a(std::string_view t, std::size_t w) {
    std::string f(t.substr(0, std::min(w, t.size())));
    f.resize(w, ' ');
    s_ += f;
    return *this;
  }
  Line& l(bool v) {
    s_ += v ? 'T' : 'F';
    return *this;
  }
  // I(w), right-aligned.
  Line& i(long long v, int w) {
    std::string f = fmt("(I" + std::to_string(w) + ")", v);
    if (f.find('*') != std::string::npos) f = fmt("(I0)", v);
    s_ += f;
    return *this;
  }
  // F(w.d).
  Line& f(double v, int w, int d) {
    finite(v);
    std::string t = fmt("(F" + std::to_string(w) + "." + std::to_string(d) + ")", v);
    if (t.find('*') != std::string::npos) t = fmt("(F0." + std::to_string(d) + ")", v);
    s_ += t;
    return *this;
  }
  // E(w.d): one non-zero digit before the point, d decimals, exponent sign and two digits. An
  // exponent of three digits is written with its letter E (1.00000E-100), readable anywhere.
  Line& e(double v, int w, int d) {
    finite(v);
    char probe[48];
    std::snprintf(probe, sizeof probe, "%.*e", d, v);  // the exponent after rounding to d decimals
    const int exponent = std::atoi(std::strchr(probe, 'e') + 1);
    std::string tail = ".";
    tail += std::to_string(d);
    tail += std::abs(exponent) >= 100 ? "E3)" : ")";
    std::string t;
    for (int ww = w;; ++ww) {
      std::string f = "(1PE";
      f += std::to_string(ww);
      f += tail;
      t = fmt(f, v);
      if (t.find('*') == std::string::npos) break;
    }
    s_ += t;
    return *this;
  }
  Line& t(std::string_view label) {
    s_ += label;
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  void finite(double v) const {
    if (!std::isfinite(v)) refuse_write(path_, "a value is not a finite number (" + std::to_string(v) + ")");
  }
  const std::string& path_;
  std::string s_;
};

// The writer's form of one layout piece.
void put_piece(Line& l, const LayoutPiece& p) {
  using Form = LayoutPiece::Form;
  const LTarget* t = p.written_from ? &*p.written_from : p.target ? &*p.target : nullptr;
  auto number = [&] {
    if (!t) return p.constant;
    const double v = *static_cast<const double*>(t->ptr());
    return p.conversion.to_file ? p.conversion.to_file(v) : v;
  };
  switch (p.form) {
    case Form::Blanks:
      l.x(p.width);
      break;
    case Form::I:
      l.i(t ? *static_cast<const int*>(t->ptr()) : static_cast<long long>(p.constant), p.width);
      break;
    case Form::E:
      l.e(number(), p.width, p.decimals);
      break;
    case Form::F:
      l.f(number(), p.width, p.decimals);
      break;
    case Form::L:
      l.l(*static_cast<const bool*>(t->ptr()));
      break;
    case Form::A:
      l.a(t ? std::string_view(static_cast<const char*>(t->ptr()), t->width()) : p.constant_text,
          static_cast<std::size_t>(p.width));
      break;
    case Form::Letter:
      l.a(std::string_view(*static_cast<const bool*>(t->ptr()) ? &p.yes : &p.no, 1), 1);
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Reader

void check_range(PositionalReader& in, int record, const char* field, int v, int lo, int hi) {
  if (v < lo || v > hi)
    in.out_of_range(record, field, v, std::to_string(lo) + " to " + std::to_string(hi));
}

bool text_form(const LayoutPiece& p) {
  return p.form == LayoutPiece::Form::A || p.form == LayoutPiece::Form::Letter;
}

// A text record's columns into its field.
void store_text(const LayoutPiece& p, const std::string& text) {
  if (p.form == LayoutPiece::Form::Letter) {
    *static_cast<bool*>(p.target->ptr()) = text[0] == p.yes;
    return;
  }
  std::string padded = text.substr(0, std::min(text.size(), p.target->width()));
  padded.resize(p.target->width(), ' ');
  std::memcpy(p.target->ptr(), padded.data(), padded.size());
}

// Reads record `r` into its fields; false when an optional record finds the file ended.
bool read_record(PositionalReader& in, const ParameterRecord& r) {
  std::vector<const LayoutPiece*> values;
  for (const LayoutPiece& p : r.layout)
    if (p.target) values.push_back(&p);

  if (values.empty()) {
    in.skip(r.no, r.fields);
  } else if (values.size() == 1 && text_form(*values[0])) {
    const LayoutPiece& p = *values[0];
    const auto width = static_cast<std::size_t>(p.width);
    std::string text;
    if (!r.at_end) {
      text = in.text(r.no, r.fields, width, p.whole);
    } else if (!in.text_optional(r.no, r.fields, width, text)) {
      r.at_end();
      return false;
    }
    store_text(p, text);
  } else {
    // A value in physical units is read as it stands and converted once read.
    std::vector<double> in_file(values.size(), 0.0);
    std::vector<LTarget> targets;
    for (std::size_t k = 0; k < values.size(); ++k)
      targets.push_back(values[k]->conversion.to_code ? LTarget(in_file[k]) : *values[k]->target);
    if (!in.read_items(r.no, r.fields, targets, !r.at_end)) {
      r.at_end();
      return false;
    }
    for (std::size_t k = 0; k < values.size(); ++k)
      if (values[k]->conversion.to_code)
        *static_cast<double*>(values[k]->target->ptr()) = values[k]->conversion.to_code(in_file[k]);
  }
  if (r.range)
    check_range(in, r.no, r.fields, *static_cast<const int*>(values[0]->target->ptr()), r.range->lo,
                r.range->hi);
  if (r.after_read) r.after_read(in);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool next_run_name(const FText<20>& name, FText<20>& next) {
  next = name;
  int p = static_cast<int>(FText<20>::length()) - 1;
  while (p >= 0 && next[p] == ' ') --p;
  if (p < 0) return true;
  const char c = next[p];
  if (c < '0' || c > '9') return true;
  if (c != '9') {
    next[p] = static_cast<char>(c + 1);
    return true;
  }
  next[p] = '0';
  if (p == 0) return true;
  const char e = next[p - 1];
  if (e < '0' || e > '9') return true;  // the carry is dropped when no digit precedes
  if (e == '9') return false;             // "run99": the carry cannot be taken
  next[p - 1] = static_cast<char>(e + 1);
  return true;
}

int round_nptdump(int n) {
  if (n <= 0) return 0;
  // 0.30104 lies just above log10(2): a power of two keeps its value, 1 becomes 2.
  const int k = static_cast<int>(std::log10(static_cast<double>(n)) / 0.30104) + 1;
  if (k >= 31) return 0;  // 2^31 does not fit a 32-bit count
  return 1 << k;
}

bool accretion_radius_records_present() { return initpt.initialptm != 0 || ptmass.iptcreate != 0; }

void migration_duration_from_stop_radius() {
  // A zero rate never moves the planet: leave the value rather than divide by zero.
  if (pxpy.imigrate >= 1 && pxpy.pmrate != 0.0)
    pxpy.migdist = (pxpy.migdist - pxpy.rorbit_orig) / pxpy.pmrate;
}

void read_parameter_file(const std::string& path) {
  PositionalReader in(kChannel, path, "parameter file");
  walk_parameter_records(true, [&](const ParameterRecord& r) { return read_record(in, r); });
  chekopt();
  in.close();
}

void options() { read_parameter_file(actio.ifile.trim()); }

void write_parameter_file(const std::string& path) {
  // Refusals come before the file is touched, so the last good file survives.
  walk_parameter_records(false, [&](const ParameterRecord& r) {
    if (r.refusal) {
      const std::string why = r.refusal();
      if (!why.empty()) refuse_write(path, why);
    }
    return true;
  });

  std::vector<std::string> out;
  walk_parameter_records(false, [&](const ParameterRecord& r) {
    if (r.before_write) r.before_write();
    Line l(path);
    for (const LayoutPiece& p : r.layout) put_piece(l, p);
    out.push_back(l.t(r.label).str());
    return true;
  });

  try {
    open_text_out(kChannel, path, OpenMode::Replace);
  } catch (const std::exception& e) {
    refuse_write(path, e.what());
  }
  for (const std::string& l : out) put_line(kChannel, l);
  chekopt();
  close_channel(kChannel);
}

void wrinsph() {
  if (mpiall.iproc != 0) return;
  write_parameter_file(actio.ifile.trim());
}

}  // namespace nubis
