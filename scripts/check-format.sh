#!/usr/bin/env bash
# Fails when a C++ file changed since the tree was last formatted as a whole
# (the newest commit that changed .clang-format), or since the commit given
# as the first argument, does not match clang-format's output.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-$(git log -n1 --format=%H -- .clang-format)}
mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- '*.cc' '*.h')
[[ ${#files[@]} -eq 0 ]] && exit 0
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" 2>/dev/null || bad+=("$f")
done
if [[ ${#bad[@]} -gt 0 ]]; then
  printf 'not formatted (run clang-format -i on them):\n' >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
