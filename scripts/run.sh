#!/usr/bin/env bash
# Installs what is missing, builds the release flavour and runs the programs
# that exist so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
status=0
# core-probe drives the stand-in emulator, as CTest does.
export YTEST_YOVA_BINARY=${YTEST_YOVA_BINARY:-$PWD/build/release/standin/yova-system-x86_64}
for program in iostats-probe frame-probe core-probe; do
  if [[ -x build/release/$program ]]; then
    echo "== $program"
    build/release/$program || status=1
  fi
done
exit $status
