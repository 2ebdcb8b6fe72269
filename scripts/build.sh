#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>:
#   release  -O2, the programs and benchmarks
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, -O1 -g1, every test
#            (line tables are all a sanitizer report needs; test code -O0)
#   tsan     ThreadSanitizer, -O1 -g1, only the concurrency test programs
#            (tests/<folder>/*-mt-test.cc, target yova-mt-tests)
#   fuzz     clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
#            -O1 -g1, only the fuzz targets under fuzz/ (target fuzzers; run
#            build/fuzz/fuzz/<name>)
# Extra arguments are build targets. YOVA_JOBS caps the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths inside the checkout reach the compiler cache relative to it, so a
# fresh clone elsewhere (CI's) reuses what earlier builds compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
flavour=${1:?flavour: release, asan, tsan or fuzz}; shift
case $flavour in
  # Release compiles every source alone: batches are there to make the test
  # builds cheaper, and they move the code they hold, which moved hot loops
  # across cache lines (find_next_bit took 0.6 of a word-read loop's time
  # instead of 0.4 with the same instructions).
  release) args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DBUILD_TESTING=OFF
                 -DYOVA_BATCH=1) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DYOVA_SANITIZE=address) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DYOVA_SANITIZE=thread) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_COMPILER=clang
                 -DCMAKE_CXX_COMPILER=clang++ -DYOVA_FUZZ=ON -DBUILD_TESTING=OFF) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
targets=("$@")
[[ $flavour == tsan && ${#targets[@]} -eq 0 ]] && targets=(yova-mt-tests)
[[ $flavour == fuzz && ${#targets[@]} -eq 0 ]] && targets=(fuzzers)
# Warnings are errors in the project's own builds (a plain CMake build leaves them warnings).
cmake -S . -B "build/$flavour" -G Ninja -DYOVA_WERROR=ON "${args[@]}" >/dev/null
cmake --build "build/$flavour" -j "${YOVA_JOBS:-$(nproc)}" ${targets[0]:+--target "${targets[@]}"}
