#!/bin/sh
# Starts the engine in the foreground from a program directory (default
# build/program) on the embedded default configuration. Installs the
# PontrixEngine service first when the machine does not have it yet, and
# seeds the registry with Resources/default-config.reg (the quick start:
# the Telnet proxy on 127.0.0.1:2323) when it has no product root yet.
# Ctrl-C stops the engine. The machine is $PONTRIX_MACHINE, else var/ in the
# program directory.
set -e
PROGRAM_DIR=$(cd "${1:-build/program}" && pwd)
for program in PontrixEngine pontrix-sc pontrix-reg; do
  if [ ! -x "$PROGRAM_DIR/$program" ]; then
    echo "start-engine: $PROGRAM_DIR/$program is missing; build first" >&2
    exit 1
  fi
done
if ! "$PROGRAM_DIR/pontrix-sc" query PontrixEngine >/dev/null 2>&1; then
  echo "start-engine: installing the PontrixEngine service" >&2
  "$PROGRAM_DIR/PontrixEngine" -i || true
  # -i reports its failures on standard output only; the query tells.
  if ! "$PROGRAM_DIR/pontrix-sc" query PontrixEngine >/dev/null; then
    echo "start-engine: the PontrixEngine service could not be installed (see '$PROGRAM_DIR/pontrix-sc eventlog')" >&2
    exit 1
  fi
fi
PRODUCT_ROOT='HKEY_LOCAL_MACHINE\SOFTWARE\Orlo Software\Pontrix 2'
if ! "$PROGRAM_DIR/pontrix-reg" query "$PRODUCT_ROOT" >/dev/null 2>&1; then
  DEFAULTS="$PROGRAM_DIR/Resources/default-config.reg"
  if [ -f "$DEFAULTS" ]; then
    echo "start-engine: first start - importing the default configuration ($DEFAULTS)" >&2
    "$PROGRAM_DIR/pontrix-reg" import "$DEFAULTS"
  fi
fi
INSTALLED=$("$PROGRAM_DIR/pontrix-sc" query PontrixEngine | sed -n 's/^BINARY_PATH_NAME: //p')
if [ "$INSTALLED" != "$PROGRAM_DIR/PontrixEngine" ]; then
  echo "start-engine: note: the installed service runs $INSTALLED" >&2
fi
exec "$PROGRAM_DIR/pontrix-sc" run PontrixEngine
