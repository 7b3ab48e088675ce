#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang under AddressSanitizer and UndefinedBehavior-
# Sanitizer and runs each for a fixed budget, at most three at a time. Run by hand, not by CI.
#
#   scripts/fuzz.sh                    # every target, 120 s each
#   FUZZ_SECONDS=30 scripts/fuzz.sh fuzz_base64 fuzz_http1
#
# Findings (crash-*, leak-*, timeout-* inputs) land in build-fuzz/findings/<target>/; the corpus
# each run grows stays in build-fuzz/corpus/<target>/. Seeds: fuzz/seeds/<target>/ and those
# build-fuzz/fuzz/make_seeds writes into build-fuzz/seeds/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$here/build-fuzz}
seconds=${FUZZ_SECONDS:-120}
parallel=${FUZZ_PARALLEL:-3}

# clang and its fuzzer runtime, from Debian.
if ! command -v clang++-16 >/dev/null || ! compgen -G "/usr/lib/llvm-16/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get install -y -q --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
fi

# Named stack traces: the symbolizer by its real path (through Debian's version link in /usr/bin
# the sanitizers report "invalid path to external symbolizer").
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  ASAN_SYMBOLIZER_PATH=$(readlink -f "$(command -v llvm-symbolizer)")
  export ASAN_SYMBOLIZER_PATH
fi

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here} CCACHE_NOHASHDIR=1
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVARNOKE_BUILD_TESTS=OFF -DVARNOKE_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target fuzzers
rm -rf "$build/seeds"
"$build/fuzz/make_seeds" "$build/seeds"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

run_one() {  # target
  local t=$1 corpus="$build/corpus/$1" findings="$build/findings/$1" scratch="$build/scratch/$1"
  # Targets that write files (the bundle one) do it under TMPDIR; a crashed run leaves it behind.
  rm -rf "$scratch"
  mkdir -p "$corpus" "$findings" "$scratch"
  local seeds=()
  [ -d "$here/fuzz/seeds/$t" ] && seeds+=("$here/fuzz/seeds/$t")
  [ -d "$build/seeds/$t" ] && seeds+=("$build/seeds/$t")
  TMPDIR="$scratch" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$build/$t.log" 2>&1
}

status=0
pids=()
names=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; fi
done

printf '%-18s %12s %8s  %s\n' target runs seconds findings
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log" | tail -1)
  found=$(find "$build/findings/$t" -type f | wc -l)
  printf '%-18s %12s %8s  %s\n' "$t" "${runs:-?}" "$seconds" "$found"
  if [ "$found" -gt 0 ] || grep -q -E 'ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error:' "$build/$t.log"; then
    status=1
    grep -m3 -E 'ERROR:|runtime error:|SUMMARY' "$build/$t.log" | sed "s/^/  $t: /"
  fi
done
exit "$status"
