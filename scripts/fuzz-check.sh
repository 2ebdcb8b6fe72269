#!/usr/bin/env bash
# Builds the libFuzzer targets (scripts/build.sh fuzz: clang, ASan and UBSan)
# and replays each one's seed corpus, fuzz/corpus/<name>, once, with its
# dictionary fuzz/<name>.dict when it has one. A regression run: no input is
# generated and nothing is written to the corpus, so the outcome depends on
# the code alone. Fails when a target has no seeds, or when a seed crashes,
# leaks, trips a sanitizer or breaks one of the target's own checks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for source in fuzz/*-fuzz.cc; do
  name=$(basename "$source" -fuzz.cc)
  corpus=fuzz/corpus/$name
  seeds=0
  [[ -d $corpus ]] && seeds=$(find "$corpus" -type f | wc -l)
  if [[ $seeds -eq 0 ]]; then
    echo "fuzz-check: $name-fuzz has no seeds in $corpus" >&2
    failed=1
    continue
  fi
  # A crashing seed's copy goes to the scratch folder, not into the checkout.
  args=(-runs=0 "-artifact_prefix=$work/")
  [[ -f fuzz/$name.dict ]] && args+=("-dict=fuzz/$name.dict")
  start=${EPOCHREALTIME//[!0-9]/}
  if build/fuzz/fuzz/$name-fuzz "${args[@]}" "$corpus" >"$work/log" 2>&1; then
    ms=$(((${EPOCHREALTIME//[!0-9]/} - start) / 1000))
    printf 'fuzz-check: %s-fuzz replayed %d seeds in %d.%03d s\n' "$name" "$seeds" \
      $((ms / 1000)) $((ms % 1000))
  else
    cat "$work/log" >&2
    echo "fuzz-check: $name-fuzz failed on a seed of $corpus" >&2
    failed=1
  fi
done
exit $failed
