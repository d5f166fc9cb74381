// The one exit of the process.
//
// quit(code): a negative code is the orderly end: every channel is closed, MPI is finalised and
// the process exits with status 0. Any other code is a failure: the channels are flushed and
// every MPI process is aborted with code 65 (without MPI, the process exits with status 65). The
// messages that explain a failure are printed by the caller before it calls quit.
#pragma once

namespace nubis {

inline constexpr int kAbortCode = 65;

[[noreturn]] void quit(int icode);

}  // namespace nubis
