// The error catalogue: routines that meet a failure they cannot handle call `error` with their
// 7-character tag and a number; the catalogue prints its heading and text on the caller's report
// channel and aborts the run, ends it in an orderly way (with a failure status), or, for the few
// warning entries, returns.
#pragma once

#include <string_view>

namespace nubis {

void error(std::string_view where, int ierr);

// The same for an entry that ends the run: prints it and ends the run as the catalogue says
// (orderly end with a failure status, or abort); an entry that would only warn also ends it, with
// the failure status. Never returns.
[[noreturn]] void fatal_error(std::string_view where, int ierr);

// What `error` does after printing, for a tag and number (the tests use it to drive the table).
enum class CatalogueAction { Abort, EndRun, Return };
CatalogueAction catalogue_action(std::string_view where, int ierr);

// The number printed by the "insufficient gas particles remaining" entry: live particles of this
// process minus its own sinks. The SPH core installs the function that counts them.
using LiveGasCounter = int (*)();
void set_live_gas_counter(LiveGasCounter f);

}  // namespace nubis
