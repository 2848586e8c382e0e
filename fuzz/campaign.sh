#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target under libFuzzer for SECONDS, at most JOBS at a time, each from its
# seed corpus (fuzz/corpus/<target>) and the corpus it grew in earlier campaigns, then prints
# per target: executions, crashes (and leaks, time-outs, out-of-memory), edges, and - unless
# COVERAGE is "no" - the line and branch coverage of the code it covers, measured by
# replaying its corpus in a coverage build.
#   fuzz/campaign.sh SECONDS [JOBS] [COVERAGE]      (from the project's root)
#   fuzz/campaign.sh --report [JOBS] [COVERAGE]     the report of the last campaign again
# JOBS is also the build's parallelism; CORVEK_FUZZ_PARALLEL, when set, is how many targets
# fuzz at once instead. Exit status 1 when any target found something. The work is kept in
# build/fuzz-campaign/ (CORVEK_FUZZ_WORK); CORVEK_FUZZ_TARGETS="a b" runs only those targets.
set -euo pipefail

seconds=${1:?seconds}
jobs=${2:-4}
coverage=${3:-yes}
parallel=${CORVEK_FUZZ_PARALLEL:-$jobs}
work=${CORVEK_FUZZ_WORK:-build/fuzz-campaign}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DBUILD_TESTING=OFF -DCORVEK_BUILD_BENCH=OFF "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target fuzz_targets >&2
}

fuzz_one() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/findings"
  rm -f "$dir/findings/"*
  # -close_fd_mask=3: the targets' own output (the adapter's log) would only slow them.
  build/fuzz/fuzz/"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$dir/findings/" \
    "$dir/corpus" "fuzz/corpus/$name" >"$dir/log" 2>&1 || true
}

coverage_of() {
  local name=$1 dir=$work/$1; shift
  rm -f "$dir"/*.profraw
  LLVM_PROFILE_FILE="$dir/%p.profraw" build/fuzz-coverage/fuzz/"$name" \
    "$dir/corpus" "fuzz/corpus/$name" >/dev/null 2>&1 || true
  llvm-profdata-14 merge -sparse "$dir"/*.profraw -o "$dir/merged.profdata"
  # Per file: name  regions missed cover  functions missed executed  lines missed cover
  # branches missed cover. The rows of the covered files are summed (llvm-cov's own filter
  # misses paths that the build recorded relative to its folder).
  local f relative=()
  for f in "$@"; do relative+=("${f#"$PWD"/}"); done
  llvm-cov-14 report build/fuzz-coverage/fuzz/"$name" -instr-profile="$dir/merged.profdata" |
    awk -v files="${relative[*]}" '
      BEGIN { n = split(files, want, " ") }
      { for (i = 1; i <= n; i++) if (want[i] != "" && $1 ~ ("(^|/)" want[i] "$")) {
          lines += $8; lines_missed += $9; branches += $11; branches_missed += $12; want[i] = "" } }
      END {
        printf "lines %.2f%% (%d/%d), branches %.2f%% (%d/%d)",
          lines ? 100 * (lines - lines_missed) / lines : 0, lines - lines_missed, lines,
          branches ? 100 * (branches - branches_missed) / branches : 0,
          branches - branches_missed, branches }'
}

# The lines of build/fuzz/fuzz/fuzz-targets.txt ("name file...") of the chosen targets.
chosen_targets() {
  local line name
  while read -r line; do
    read -r name _ <<<"$line"
    if [ -z "${CORVEK_FUZZ_TARGETS:-}" ] || [[ " $CORVEK_FUZZ_TARGETS " == *" $name "* ]]; then
      echo "$line"
    fi
  done <build/fuzz/fuzz/fuzz-targets.txt
}

fuzz_all() {
  local line name running=0
  echo "fuzzing ${#lines[@]} targets for ${seconds} s each, ${parallel} at a time" >&2
  for line in "${lines[@]}"; do
    read -r name _ <<<"$line"
    fuzz_one "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
      wait -n
      running=$((running - 1))
    fi
  done
  wait
}

report() {
  local line name covers dir execs edges findings summary measure=no status=0
  if [ "$coverage" != no ] && command -v llvm-cov-14 >/dev/null; then
    configure build/fuzz-coverage -DCORVEK_COVERAGE=ON
    measure=yes
  fi
  for line in "${lines[@]}"; do
    read -r name covers <<<"$line"
    dir=$work/$name
    [ -f "$dir/log" ] || continue
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
    edges=$({ grep -o 'cov: [0-9]*' "$dir/log" || true; } | tail -1 | cut -d' ' -f2)
    findings=$(find "$dir/findings" -type f | wc -l)
    summary="$name: ${execs:-0} executions, $findings crashes, ${edges:-0} edges"
    # shellcheck disable=SC2086  # covers is a list of paths
    [ "$measure" = yes ] && summary="$summary, $(coverage_of "$name" $covers)"
    echo "$summary"
    if [ "$findings" -ne 0 ]; then
      status=1
      find "$dir/findings" -type f | sed 's/^/  finding: /'
      grep -m1 -A12 -E '^==[0-9]+==ERROR|^finding:|SUMMARY' "$dir/log" | sed 's/^/  /' || true
    fi
  done
  return $status
}

# All in functions, read whole before anything runs: an edit of this file during a long
# campaign cannot change what the running one does.
main() {
  configure build/fuzz -DCORVEK_FUZZ=ON
  mapfile -t lines < <(chosen_targets)
  [ "$seconds" = --report ] || fuzz_all
  report
}

main
exit
