#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (clang) and runs each for SECONDS
# on a scratch copy of its seed corpus. Prints one line per target: name,
# executions, executions per second, units added / corpus size at the end, and
# ok or what it found. Exits non-zero when any target found a crash, leak,
# time-out (10 s per input) or out-of-memory (2048 MB); the reproducer is kept
# in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: bench/fuzz.sh SECONDS}
build=build-fuzz

# target binary (in the build folder) : seed corpus
targets=(
  fuzz/fuzz_intel_hex:fuzz/corpus/hex
  fuzz/fuzz_image_file:fuzz/corpus/image
  fuzz/fuzz_boot_replies:fuzz/corpus/boot
  fuzz/fuzz_krt_file:fuzz/corpus/krt
  fuzz/fuzz_replies:fuzz/corpus/replies
  fuzz/fuzz_language_file:fuzz/corpus/language
  fuzz/fuzz_settings_file:fuzz/corpus/settings
  fuzz/fuzz_telnet:fuzz/corpus/telnet
)

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRT_BUILD_FUZZ=ON \
  -DKRT_BUILD_APP=OFF -DKRT_BUILD_TESTS=OFF -DKRT_BUILD_BENCH=OFF >/dev/null
names=()
for entry in "${targets[@]}"; do
  program=${entry%%:*}
  names+=("${program##*/}")
done
flock /tmp/krt-build.lock cmake --build "$build" -j2 --target "${names[@]}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
findings=$build/findings
mkdir -p "$findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
printf '%-20s %12s %10s %18s  %s\n' target executions 'exec/s' 'new / corpus' result
for entry in "${targets[@]}"; do
  program=${entry%%:*}
  seeds=${entry##*:}
  name=${program##*/}
  work=$scratch/$name
  mkdir -p "$work"
  cp -r "$seeds"/. "$work"/
  log=$scratch/$name.log
  status=0
  "$build/$program" "$work" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$findings/$name-" >"$log" 2>&1 || status=$?
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -n 1; }
  corpus=$(find "$work" -type f | wc -l)
  result=ok
  if [ "$status" -ne 0 ]; then
    failed=1
    kind=$(grep -m1 -oE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer): [a-z-]+' "$log" \
           | sed 's/^ERROR: //' || true)
    [ -n "$kind" ] || kind=$(grep -m1 -oE 'runtime error: .*' "$log" || true)
    result="crash (${kind:-exit $status}); log $findings/$name.log"
    cp "$log" "$findings/$name.log"
  fi
  printf '%-20s %12s %10s %18s  %s\n' "$name" "$(stat number_of_executed_units)" "$(stat average_exec_per_sec)" \
    "$(stat new_units_added) / $corpus" "$result"
done
exit "$failed"
