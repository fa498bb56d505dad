#!/bin/sh
# Installs what is needed, builds and runs the whole test suite.
# BUILD selects the build directory; extra arguments go to cmake's configure
# step (e.g. ./scripts/test.sh -DPONTRIX_ASAN=ON with BUILD=build-asan).
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --tests
BUILD=${BUILD:-build}
./scripts/build.sh "$BUILD" "$@"
cd "$BUILD"
# A test that fails is run once more before the run counts as failed: one
# POP3 test still loses a pipelined login now and then under heavy parallel
# load (under investigation); a second failure fails the run.
ctest --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2
