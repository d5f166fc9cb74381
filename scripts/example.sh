#!/usr/bin/env bash
# Installs what is missing, builds nubis and runs its main job in ./run-example.
#
# Initial conditions ("initial") and time integration ("evolution") are not part of this version
# yet; until they are, the main job is the furthest real one the program has: building the gas
# tables that runs with a tabulated equation of state read at start ($SPH_HOME/tables).
set -euo pipefail
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root_dir/scripts/setup.sh"
work=${NUBIS_EXAMPLE_DIR:-$root_dir/run-example}
rm -rf "$work" && mkdir -p "$work/tables"

echo "== Building the gas tables in $work/tables"
OMP_NUM_THREADS=$(nproc) "$build_dir/make_gas_tables" "$work/tables"
ls -l "$work/tables"
echo "== Done: set SPH_HOME=$work/ for runs that read these tables"
