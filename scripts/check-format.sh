#!/usr/bin/env bash
# Fails when a C++ file changed since the tree was last formatted as a whole
# (the newest commit that changed .clang-format), or since the commit given
# as the first argument, does not match clang-format's output.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-$(git log -n1 --format=%H -- .clang-format)}
mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- '*.cc' '*.h')
[[ ${#files[@]} -eq 0 ]] && exit 0
# One clang-format per batch of files, batches in parallel: starting it once
# per file cost minutes once a few hundred files had changed.
status=0
report=$(printf '%s\0' "${files[@]}" |
         xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run -Werror 2>&1 >/dev/null) ||
  status=$?
mapfile -t bad < <(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u)
if [[ ${#bad[@]} -gt 0 ]]; then
  printf 'not formatted (run clang-format -i on them):\n' >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
if [[ $status -ne 0 ]]; then
  printf '%s\n' "$report" >&2
  exit 1
fi
