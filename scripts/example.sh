#!/usr/bin/env bash
# Installs what is missing, builds nubis and runs its main job in ./run-example: the set-up of a
# uniform, isothermal (10 K), self-gravitating sphere of one solar mass in about 10^4 particles
# ("initial", answers in examples/cloud/setup.txt, options in examples/cloud/inspho), then a few
# full steps of its evolution ("evolution"), writing a dump after every full step.
#
# The table directory of the run, $SPH_HOME/tables, is run-example/tables: the sightline table
# shipped in tables/ and the gas tables of the tabulated equations of state (built once, kept
# between runs), so that other runs pointed at SPH_HOME=run-example/ find every table they read.
set -euo pipefail
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root_dir/scripts/setup.sh"
work=${NUBIS_EXAMPLE_DIR:-$root_dir/run-example}
tables=$work/tables
run=$work/cloud
mkdir -p "$tables"

echo "== Tables in $tables"
cp "$root_dir/tables/healpixtbl_48" "$tables/"
if [ ! -s "$tables/gasttbl_lowdens" ] || [ ! -s "$tables/utbl_lowdens" ] ||
   [ ! -s "$tables/molmasstbl_lowdens" ]; then
  echo "   building the gas tables (once)"
  OMP_NUM_THREADS=$(nproc) "$build_dir/make_gas_tables" "$tables"
fi

rm -rf "$run" && mkdir -p "$run"
cp "$root_dir/examples/cloud/setup.txt" "$root_dir/examples/cloud/inspho" "$run/"
cd "$run"
export SPH_HOME=$work/
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-$(nproc)}
start=$(date +%s)

echo "== Initial conditions: nubis initial params (report in $run/initial.out)"
"$build_dir/nubis" initial params > initial.out
grep -E "random seed|MPI Set particles|min h|END OF SETUP" initial.out

echo "== Evolution: nubis evolution params (report in $run/cloud)"
"$build_dir/nubis" evolution params > evolution.out
grep -E "^ TIME  :" cloud || true

echo "== Done in $(( $(date +%s) - start )) s. Dumps (first state, then one per full step):"
ls -l "$run"/cld0*
