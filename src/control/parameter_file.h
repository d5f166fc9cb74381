// The parameter file: every run option as a positional record, one per line, each value followed
// by a label that readers ignore. `options` reads it into the option blocks at the start of a run
// or tool; `wrinsph` writes it back from the same blocks, with the next run's name in place of
// the current one, so that the file a run leaves behind starts the next run.
#pragma once

#include <string>

#include "common/ftext.h"

namespace nubis {

// Reads the parameter file named by `ifile` (every process reads it itself), derives the next
// run's name, opens the run output file on rank 0 when the report channel is not the screen,
// prints the banner and checks the energy options. Every failure ends the run.
void options();
// The same from a named file (tools and tests).
void read_parameter_file(const std::string& path);

// Rank 0 rewrites the parameter file `ifile` from the option blocks; other ranks return at once.
// A value that the reader could not read back, or a name that does not fit its field, stops the
// run before the old file is touched.
void wrinsph();
void write_parameter_file(const std::string& path);

// The next run's name: the last non-blank character, when a digit, is advanced by one, with a
// carry of one into a digit before it ("run09" -> "run10", "run9" -> "run0", "run1" -> "run2");
// a name that does not end in a digit is kept. False when the carry would run past a 9
// ("run99"): no such name can be formed.
bool next_run_name(const FText<20>& name, FText<20>& next);

// Point-mass records per full step as read: rounded up to a power of two (1 -> 2, 3 -> 4,
// 5 -> 8, 100 -> 128); 0 for n <= 0 and when the power of two would not fit a 32-bit count
// (n above about 1.07e9).
int round_nptdump(int n);

// Whether the accretion-radius records are in the file: point masses at the start or sink
// creation on. Writer and reader apply this one rule, so that a file written after every sink
// has merged away is read back aligned.
bool accretion_radius_records_present();

// The parameter file carries the stopping radius of the prescribed migration in migdist; once the
// start dump has given the planet's set-up orbit `rorbit_orig`, this turns it into the duration of
// the migration (code time), the quantity the planet potential uses. The dump reader calls it.
void migration_duration_from_stop_radius();

// One AU/Myr in cm/s: a migration rate in AU/Myr times this and utime/udist is in code units.
inline constexpr double kAuPerMyrInCmPerS = 0.47437214611872147;

}  // namespace nubis
