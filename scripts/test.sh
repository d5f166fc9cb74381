#!/usr/bin/env bash
# Installs what is missing, builds nubis and runs the whole test suite.
set -euo pipefail
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root_dir/scripts/setup.sh"
cd "$build_dir"
ctest --output-on-failure -j"$(nproc)" --timeout 1500
