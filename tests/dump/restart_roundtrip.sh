#!/bin/bash
# Restart round trip of a one-block dump: written by one process, restarted (split, sorted,
# written back) by NP processes under LAYOUT, then compared with the original particle by particle.
# Usage: restart_roundtrip.sh CHECK_PROGRAM MPIEXEC LAYOUT NP WORKDIR
set -euo pipefail
prog=$1 mpiexec=$2 layout=$3 np=$4 work=$5
dir="$work/restart_${layout}_np${np}"
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_rmaps_base_oversubscribe=1
"$prog" write one0001 "$layout" > write.log 2>&1 || { cat write.log; exit 1; }
"$mpiexec" --oversubscribe -np "$np" "$prog" restart one0001 out0001 "$layout" > restart.log 2>&1 ||
  { grep -E "CHECK FAILED|ERROR| invalid" restart.log || tail -20 restart.log; exit 1; }
"$prog" compare one0001 out0001 "$layout"
