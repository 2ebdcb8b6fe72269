#!/usr/bin/env bash
# Builds the release flavour and runs every benchmark; each prints its ratio
# against the anchor it measures in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
for b in build/release/bench/*-bench; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
