// The records of the parameter file, described once: what each record holds, where its values
// live, how the writer lays them out, when the record is present and what the reader does around
// it. The reader and the writer of the parameter file both walk this one table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/list_input.h"

namespace nubis {

class PositionalReader;

// A unit conversion between the file and the blocks (the blocks hold code units). A missing
// direction means the value passes unchanged.
struct UnitConversion {
  double (*to_code)(double) = nullptr;  // file value -> stored value
  double (*to_file)(double) = nullptr;  // stored value -> file value
};

// One piece of a record's layout: blanks, or one value written in an edit descriptor.
struct LayoutPiece {
  enum class Form {
    Blanks,  // `width` blanks
    I,       // integer, right-aligned in `width` columns
    E,       // scientific, one digit before the point, `decimals` after it
    F,       // fixed point with `decimals` decimals
    L,       // T or F
    A,       // the first `width` characters of a text, blank-padded
    Letter,  // a logical written as one of two letters (`yes`, `no`)
  };
  Form form = Form::Blanks;
  int width = 0;
  int decimals = 0;
  // Where the value lives; none for a constant, which the writer writes and the reader passes
  // over.
  std::optional<LTarget> target{};
  double constant = 0;
  std::string_view constant_text{};
  UnitConversion conversion{};
  // The writer's value when it is not the one the reader stores (the next run's name).
  std::optional<LTarget> written_from{};
  bool whole = false;  // a name: characters past the width must be blank, never cut
  char yes = 0, no = 0;
};

struct AllowedRange {
  int lo, hi;
};

struct ParameterRecord {
  int no = 0;               // record number, used in the reader's messages
  const char* fields = "";  // its values by name, for the messages
  // Whether the record is in the file, judged on the values of the records before it (the
  // reader) or on the current values (the writer). Empty: always.
  std::function<bool()> present{};
  std::vector<LayoutPiece> layout{};
  std::string label{};  // written after the values; readers ignore it

  // Reader. A record of one text value is read by columns, a record with no stored value is
  // passed over, every other record is read free-form from the start of its line.
  std::optional<AllowedRange> range{};  // allowed values of its (first) integer
  // What the fields hold when the file does not carry the record; run before `present` is asked.
  std::function<void()> reset{};
  // Checks, echoes and derived values, once the record is read.
  std::function<void(PositionalReader&)> after_read{};
  // An optional record at the end of the file: what happens then (the notes, or a stop). The
  // rest of the file is then taken as absent. Empty: the record is required.
  std::function<void()> at_end{};

  // Writer.
  std::function<bool()> written{};      // when the writer's rule differs from `present`
  std::function<void()> before_write{}; // values computed for the record
  std::function<std::string()> refusal{};  // why the record cannot be written ("" when it can)
};

// The records in file order.
const std::vector<ParameterRecord>& parameter_records();

// Visits the records present, in file order. The reader (`reading` set) resets each record's
// fields before asking whether the record is present; `visit` returns false when the rest of the
// file is absent.
void walk_parameter_records(bool reading, const std::function<bool(const ParameterRecord&)>& visit);

}  // namespace nubis
