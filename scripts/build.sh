#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>:
#   release  -O2, the programs and benchmarks
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, -O1 -g, every test
#   tsan     ThreadSanitizer, -O1 -g, the concurrency tests
#   fuzz     clang with libFuzzer and AddressSanitizer, -O1 -g, the fuzz
#            targets under fuzz/ (run one: build/fuzz/fuzz/json-parser-fuzz)
# Extra arguments are build targets.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:?flavour: release, asan, tsan or fuzz}; shift
case $flavour in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DBUILD_TESTING=OFF) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DYOVA_SANITIZE=address) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DYOVA_SANITIZE=thread) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_COMPILER=clang
                 -DCMAKE_CXX_COMPILER=clang++ -DYOVA_FUZZ=ON -DBUILD_TESTING=OFF)
           [[ $# -gt 0 ]] || set -- fuzzers ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${args[@]}" >/dev/null
cmake --build "build/$flavour" -j "$(nproc)" ${1:+--target "$@"}
