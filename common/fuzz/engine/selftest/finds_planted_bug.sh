#!/usr/bin/env bash
# The fuzz driver, started from an empty corpus, must reach the planted bug: the address
# sanitizer reports it and the run leaves a crash-* input that starts with the tag and the
# magic number. The program's own sanitizer defaults must do that, so none come from outside.
set -uo pipefail
unset ASAN_OPTIONS UBSAN_OPTIONS
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$program" fuzz -runs=5000000 -seconds=300 -seed=1 -artifacts="$work" >"$work/log" 2>&1
status=$?
if [ "$status" -eq 0 ] || ! grep -q "planted bug reached" "$work/log" ||
  ! grep -q "heap-buffer-overflow" "$work/log"; then
  echo "the planted bug was not reached (exit $status):"
  tail -n 5 "$work/log"
  exit 1
fi
crash=$(ls "$work"/crash-* 2>/dev/null | head -n 1)
if [ -z "$crash" ] || [ "$(head -c 8 "$crash" | od -An -tx1 | tr -d ' \n')" != "5645534b42dec05e" ]; then
  echo "no crash input with the tag and the magic number was written"
  exit 1
fi
echo "planted bug reached; input kept as $(basename "$crash")"
