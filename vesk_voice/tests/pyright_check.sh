#!/usr/bin/env bash
# pyright over the examples, and --verifytypes over the module (every public symbol typed and
# documented), with the module's search path (PYTHONPATH: build/site, the installed form) of
# the interpreter the module is built for. Warnings count as failures (an import resolved to
# the stubs but not to the module is one). scripts/setup installs pyright with npm when npm is
# there: without pyright the check fails, unless npm is missing too (skipped, 77).
#
#   pyright_check.sh PYRIGHT PYTHON EXAMPLES_DIR
set -euo pipefail
pyright=$1 python=$2 examples=$3
if [ ! -x "$pyright" ]; then
  if command -v npm >/dev/null 2>&1; then
    echo "pyright is not installed at $pyright: scripts/setup installs it with npm"
    exit 1
  fi
  echo "pyright is not installed, nor is npm, with which scripts/setup would install it: skipped"
  exit 77
fi
cd "$examples"
"$pyright" --pythonpath "$python" --pythonversion 3.13 --warnings .
# --verifytypes asks the python3 (or python) on PATH for the search path, not --pythonpath.
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
printf '#!/bin/sh\nexec "%s" "$@"\n' "$python" >"$bin/python"  # a link would lose a venv
chmod +x "$bin/python"
cp "$bin/python" "$bin/python3"
PATH="$bin:$PATH" "$pyright" --verifytypes vesk_voice
