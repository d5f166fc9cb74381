#!/usr/bin/env bash
# Installs what is missing, builds nubis and runs the whole test suite, then builds the checked
# variant (address and undefined-behaviour sanitizers, bounds-checked particle arrays) and runs the
# unit tests under it, so memory errors and undefined behaviour fail the run.
# NUBIS_CHECKED_TESTS=0 leaves the checked variant out.
set -euo pipefail
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root_dir/scripts/setup.sh"
cd "$build_dir"
ctest --output-on-failure -j"$(nproc)" --timeout 1500

if [ "${NUBIS_CHECKED_TESTS:-1}" = 0 ]; then exit 0; fi

checked_dir=${NUBIS_CHECKED_BUILD_DIR:-$root_dir/build-checked}
cmake -S "$root_dir" -B "$checked_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBIS_CHECKED=ON >/dev/null
cmake --build "$checked_dir" -j"$(nproc)"
cd "$checked_dir"
# Open MPI keeps some allocations to the end of the process: leaks are not what this run looks for.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --output-on-failure -j"$(nproc)" --timeout 1500 -L unit
