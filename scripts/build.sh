#!/bin/sh
# Configures and builds into the given build directory (default: build).
# Extra arguments go to cmake's configure step, e.g. -DPONTRIX_ASAN=ON.
set -e
cd "$(dirname "$0")/.."
BUILD=${1:-build}
[ $# -gt 0 ] && shift
GEN=""
command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" $GEN "$@"
elif [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD" "$@"
fi
cmake --build "$BUILD" -j "$(nproc)"
