#!/bin/sh
# Installs what is needed, builds, and runs the engine in the foreground on the
# embedded default configuration. Ctrl-C stops it.
set -e
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build
exec ./scripts/start-engine.sh build/program
