#!/usr/bin/env bash
# Installs what is missing, builds nubis and runs its main job in ./run-example.
set -euo pipefail
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root_dir/scripts/setup.sh"
nubis="$build_dir/nubis"
work=${NUBIS_EXAMPLE_DIR:-$root_dir/run-example}
rm -rf "$work" && mkdir -p "$work" && cd "$work"

# The furthest job this version carries out: start two MPI processes, print the run banner and
# end through the orderly exit. (Initial conditions and evolution extend this script.)
mpirun --oversubscribe -np 2 "$nubis" banner example
echo "Per-rank report of rank 1:"
cat rank001.out
