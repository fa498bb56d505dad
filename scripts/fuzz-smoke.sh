#!/bin/sh
# Builds every libFuzzer target (tests/fuzz/<name>.cpp -> fuzz_<name>) with
# clang in its own build directory and runs them all at once, each for a short
# time on its seed corpus (tests/fuzz/corpus/<name>/, when there is one). A
# target that crashes, leaks, hangs or trips a sanitizer fails the run; its
# output and the input that did it are printed.
#
#   FUZZ_SECONDS   time per target (default 20)
#   FUZZ_BUILD     build directory (default build-fuzz)
#   FUZZ_JOBS      build jobs (default: the number of cores)
#
# The committed corpora are only read; what a run finds stays in a temporary
# directory (FUZZ_KEEP=1 keeps it and prints where).
set -e
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-20}
JOBS=${FUZZ_JOBS:-$(nproc)}

targets=""
for src in tests/fuzz/*.cpp; do
  [ -e "$src" ] || continue
  targets="$targets $(basename "$src" .cpp)"
done
if [ -z "$targets" ]; then
  echo "fuzz-smoke: no fuzz targets"
  exit 0
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  GEN=""
  command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" $GEN -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPONTRIX_FUZZ=ON -DPONTRIX_TESTS=OFF -DPONTRIX_BENCH=OFF
else
  cmake "$BUILD" >/dev/null # picks up targets added since
fi
build_targets=""
for t in $targets; do build_targets="$build_targets fuzz_$t"; done
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$JOBS" --target $build_targets

work=$(mktemp -d /tmp/pontrix-fuzz-XXXXXX)
[ "${FUZZ_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
echo "fuzz-smoke: $SECONDS_EACH s each:$targets"
for t in $targets; do
  mkdir -p "$work/$t/new" "$work/$t/artifacts"
  seeds=""
  [ -d "tests/fuzz/corpus/$t" ] && seeds="tests/fuzz/corpus/$t"
  # New inputs go to the first directory; the seeds are only read.
  ( "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$t/artifacts/" -print_final_stats=1 "$work/$t/new" $seeds \
      >"$work/$t/log" 2>&1
    echo $? >"$work/$t/status" ) &
done
wait

failed=0
for t in $targets; do
  status=$(cat "$work/$t/status" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log" | tail -n 1)
  if [ "$status" = 0 ]; then
    echo "fuzz-smoke: $t ok (${runs:-?} runs)"
  else
    failed=1
    echo "fuzz-smoke: $t FAILED (exit status $status)"
    tail -n 60 "$work/$t/log"
    for a in "$work/$t/artifacts/"*; do
      [ -f "$a" ] || continue
      echo "fuzz-smoke: input $(basename "$a") (base64):"
      base64 "$a" | head -n 40
    done
  fi
done
[ "${FUZZ_KEEP:-0}" = 1 ] && echo "fuzz-smoke: runs kept in $work"
exit $failed
