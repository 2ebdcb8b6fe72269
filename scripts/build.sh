#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>:
#   release  -O2, the programs and benchmarks
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, -O1 -g, every test
#   tsan     ThreadSanitizer, -O1 -g, only the concurrency test programs
#            (tests/<folder>/*-mt-test.cc, target yova-mt-tests)
# Extra arguments are build targets. YOVA_JOBS caps the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:?flavour: release, asan or tsan}; shift
case $flavour in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DBUILD_TESTING=OFF) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DYOVA_SANITIZE=address) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DYOVA_SANITIZE=thread) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
targets=("$@")
[[ $flavour == tsan && ${#targets[@]} -eq 0 ]] && targets=(yova-mt-tests)
cmake -S . -B "build/$flavour" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$flavour" -j "${YOVA_JOBS:-$(nproc)}" ${targets[0]:+--target "${targets[@]}"}
