#!/bin/sh
# Starts the engine in the foreground from a program directory (default
# build/program) on the embedded default configuration.
set -e
PROGRAM_DIR=$(cd "${1:-build/program}" && pwd)
if [ ! -x "$PROGRAM_DIR/PontrixEngine" ]; then
  echo "start-engine: $PROGRAM_DIR/PontrixEngine is missing; build first" >&2
  exit 1
fi
if [ ! -x "$PROGRAM_DIR/pontrix-sc" ]; then
  echo "start-engine: the service controller (pontrix-sc) is not built yet; running PontrixEngine -v" >&2
  exec "$PROGRAM_DIR/PontrixEngine" -v
fi
exec "$PROGRAM_DIR/pontrix-sc" run PontrixEngine
