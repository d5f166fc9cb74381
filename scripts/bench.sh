#!/usr/bin/env bash
# Whole-step benchmark of nubis. For each particle count it sets up, with "nubis initial", an
# adiabatic (gamma 5/3) self-gravitating sphere of mass 1 and radius 1 whose density falls as 1/r,
# specific energy 0.05 GM/R, about 58 neighbours, then runs "nubis evolution" for a fixed number
# of full steps on every layout of processes x threads, once with global steps (the full step
# below every particle's own step, so all particles move together) and once with individual
# steps (a full step of 0.05 free-fall times, the particles spread over several bins). Per run it
# prints the particle updates per second per core (updates of all processes, divided by the wall
# time of the steps and by processes x threads),
# the share of each phase of the step from the program's timing table, and the peak resident
# memory per particle.
#
#   scripts/bench.sh                      the whole table: 10^5 and 10^6 particles on 1x1, 1x8,
#                                         2x4 and 4x2 processes x threads
#   BENCH_SIZES="100000" BENCH_LAYOUTS="1x1 1x8" BENCH_STEPS=2 scripts/bench.sh
#   BENCH_MODES=global ...                 global steps only (default "global individual")
#
# The first full step of a run also holds the start-up derivative evaluation (the forces of the
# initial state, before the first kick) and the first touch of the run's storage; it is left out
# of the rates and shares when the run has more than one full step, and counted in out-step
# (BENCH_WITH_FIRST_STEP=1 keeps it in).
#
# The run directories are kept in $NUBIS_BENCH_DIR (default ./run-bench); the set-up of each size
# is made once and reused. Column densities along the sightlines of $SPH_HOME/tables/healpixtbl_48
# are computed in the density pass of every self-gravitating run, this one included; no option
# of the parameter file turns them off, so every run here has them on.
set -euo pipefail
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${NUBIS_BUILD_DIR:-$root_dir/build}
nubis=$build_dir/nubis
work=${NUBIS_BENCH_DIR:-$root_dir/run-bench}
sizes=${BENCH_SIZES:-"100000 1000000"}
layouts=${BENCH_LAYOUTS:-"1x1 1x8 2x4 4x2"}
steps=${BENCH_STEPS:-3}
modes=${BENCH_MODES:-"global individual"}
with_first=${BENCH_WITH_FIRST_STEP:-0}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export SPH_HOME=$root_dir/

[ -x "$nubis" ] || { echo "no nubis in $build_dir: build it first (scripts/setup.sh)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (GNU time)" >&2; exit 1; }

# Answers of the set-up dialogue: sphere of radius 1, no boundaries, close-packed lattice of
# `sites` sites in the enclosing cube (about 0.74 of them fall inside the sphere), stretched
# radially to a 1/r density; mass 1; u = 0.05; adiabatic; self-gravity; no velocities; the full
# step as a fraction `frac` of the free-fall time; smoothing lengths adjusted.
answers() {
  local sites=$1 frac=$2
  printf '%s\n' bench s bch0000 n n 3 1.0 0 2 n "$sites" y d 3 1 n 1 1.0 y \
    intener u 0.05 a n n y y n y "$frac" y
}

# Option file: pressure, viscosity, shock heating and PdV work on; one dump at the end.
options() {
  cat <<EOF
1                 ipres
1  1.0  2.0       ivisc, alphavisc, betavisc
0  1.0  0  0.0    magnetic options (off)
0                 ifcor
1                 ishock
1                 ipdv
0.0               damp
0                 iexf
0                 iexpan
$steps                 nstep: one dump at the end
1                 nfullevery
0                 nptdump
0.3  0.1  0.1     tolgas, tolptm, tolh
0                 nbindump
600.0             tmaxwall (minutes)
1.0               tstop (set below)
1.0               dtmax (set by the dialogue)
1.0               dtini
EOF
}

# Sets up size $1 in mode $2 (global or individual) once; prints the directory.
prepare() {
  local n=$1 mode=$2 frac
  [ "$mode" = global ] && frac=0.0001 || frac=0.05
  local dir=$work/n$n-$mode
  if [ ! -s "$dir/bch0000" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    answers $(( n * 1000 / 742 )) $frac > "$dir/setup.txt"
    options > "$dir/inspho"
    (cd "$dir" && OMP_NUM_THREADS=$(nproc) "$nubis" initial params > initial.out) ||
      { echo "set-up failed: $dir/initial.out" >&2; exit 1; }
  fi
  echo "$dir"
}

# The stop time: `steps` full steps of the set-up's dtmax (record "Max Timestep" of params).
stop_time() {
  awk -v s="$steps" '$2 == "Max" && $3 == "Timestep" && NF == 3 { printf "%.10E\n", (s - 0.5) * $1 }' "$1/params"
}

# Sums over every full step of the report the program's timing lines (minutes) and the particle
# updates, and prints one row of the table. The updates come from the time-step table that
# process 0 writes after every full step: its "All Types" column counts the particles of all
# processes in each bin, and a particle in bin j moves 2^j times in a full step. (The "Moved" lines
# would not do: process 0 writes only its own count, and at most eight substeps of a full step.)
# With global steps every particle is in bin 0 and the count is exact; with individual steps each
# particle counts in the bin where it ends the full step.
row() {
  local report=$1 n=$2 mode=$3 layout=$4 cores=$5 wall=$6 rss_kb=$7 np=$8
  local skip=0
  [ "$with_first" = 1 ] || [ "$(grep -c '^Timestep distribution' "$report")" -lt 2 ] || skip=1
  awk -v n="$n" -v mode="$mode" -v layout="$layout" -v cores="$cores" -v wall="$wall" \
      -v rss="$rss_kb" -v np="$np" -v skip="$skip" '
    /^Timestep distribution/ { table = 1; ++step; counted = step > skip; next }
    !counted                { next }
    table && NF == 6 && $1 ~ /^[0-9]+$/ && $2 ~ /E/ { moved += $3 * 2 ^ $1; next }
    table && !/^Bin /       { table = 0 }
    /^ time used  :/        { used += $4 }
    /^ insulate     time:/  { tree += $3 }
    /^ densityi     time:/  { dens += $3 }
    /^  divv        time:/  { divv += $3 }
    /^ forcei       time:/  { force += $3 }
    /^ gforspt      time:/  { ptm += $3 }
    /^ accrete      time:/  { acc += $3 }
    /^ step-[0-9]+ +time:/  { integ += $3 }
    END {
      if (used <= 0) { printf "%-8s %-10s %-5s  no timing lines in the report\n", n, mode, layout; exit }
      s = used * 60
      other = used - tree - dens - divv - force - ptm - acc - integ
      printf "%-8s %-10s %-5s %10.0f %9.0f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %8.0f\n",
        n, mode, layout, moved / s / cores, moved, 100 * tree / used, 100 * dens / used,
        100 * divv / used, 100 * force / used, 100 * (ptm + acc) / used, 100 * integ / used,
        100 * other / used, 100 * (wall - s) / wall, rss * 1024 * np / n
    }' "$report"
}

echo "nubis whole-step benchmark, $steps full steps per run; $(uptime)"
echo "upd/s/core: particle updates per second per core over the steps' wall time; shares in %"
echo "of the steps' wall time: tree (build and revision), dens (density pass with its gravity"
echo "walk), divv (divergence pass), force (derivative pass with forces), sink (point masses"
echo "and accretion), integ (integrator phases), other (the rest of the step: exchanges, bins);"
if [ "$with_first" = 1 ]; then
  echo "out-step: start-up, reading and the one dump, in % of the whole run; B/part: peak resident"
else
  echo "out-step: start-up, reading, the first full step (it holds the start-up derivative"
  echo "evaluation; left out of the rates) and the one dump, in % of the whole run; B/part: peak resident"
fi
echo "memory per particle, all processes."
printf "%-8s %-10s %-5s %10s %9s %6s %6s %6s %6s %6s %6s %6s %6s %8s\n" particles steps PxT \
  upd/s/core updates tree dens divv force sink integ other out-st B/part
for n in $sizes; do
  for mode in $modes; do
    dir=$(prepare "$n" "$mode")
    tstop=$(stop_time "$dir")
    for layout in $layouts; do
      np=${layout%x*}
      nt=${layout#*x}
      run=$dir/run-$layout
      rm -rf "$run" && mkdir -p "$run"
      cp "$dir/bch0000" "$run/"
      # The dialogue's parameter file, with the stop time of the fixed number of full steps.
      awk -v t="$tstop" '/Max Dynamic Time/ { printf "  %s  Max Dynamic Time\n", t; next } { print }' \
        "$dir/params" > "$run/params"
      start=$(date +%s.%N)
      (cd "$run" && OMP_NUM_THREADS=$nt /usr/bin/time -f "%M" -o rss \
        mpirun --oversubscribe --bind-to none -np "$np" "$nubis" evolution params > evolution.out 2>&1) ||
        { echo "run failed: $run/evolution.out" >&2; continue; }
      wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
      row "$run/bench" "$n" "$mode" "$layout" $(( np * nt )) "$wall" "$(tail -1 "$run/rss")" "$np"
    done
  done
done
