#!/usr/bin/env bash
# Compiler launcher of the header check: the compiler only parses (a header
# compiles alone once it parses; generating code for it proves nothing more),
# then the object the build tool expects is left empty, so an unchanged
# header is not parsed again on the next run.
set -euo pipefail
"$@" -fsyntax-only
out=
prev=
for arg in "$@"; do
  [[ $prev == -o ]] && out=$arg
  prev=$arg
done
[[ -n $out ]] && : > "$out"
