#!/usr/bin/env bash
# pyright over the examples, and --verifytypes over the module (every public symbol typed and
# documented), with the module's search path (PYTHONPATH: build/site, the installed form) of
# the interpreter the module is built for. Warnings count as failures (an import resolved to
# the stubs but not to the module is one). Skipped (77) without pyright.
#
#   pyright_check.sh PYRIGHT PYTHON EXAMPLES_DIR
set -euo pipefail
pyright=$1 python=$2 examples=$3
[ -x "$pyright" ] || { echo "pyright not installed (scripts/setup installs it with npm): skipped"; exit 77; }
cd "$examples"
"$pyright" --pythonpath "$python" --pythonversion 3.13 --warnings .
# --verifytypes asks the python3 (or python) on PATH for the search path, not --pythonpath.
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
printf '#!/bin/sh\nexec "%s" "$@"\n' "$python" >"$bin/python"  # a link would lose a venv
chmod +x "$bin/python"
cp "$bin/python" "$bin/python3"
PATH="$bin:$PATH" "$pyright" --verifytypes vesk_voice
