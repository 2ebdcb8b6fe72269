#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer flavour and runs every test
# through CTest (the coroutine tests a second time with AddressSanitizer's
# fake stacks), then builds the thread-sanitizer flavour and runs the
# concurrency tests (tests/<folder>/*-mt-test.cc) under it. First of all,
# the C++ files changed since the tree was formatted must be formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check-format.sh
# Every test peer is installed now: a test that finds one missing fails
# instead of skipping itself (tests/support/peer.h).
export YOVA_CI=${YOVA_CI:-1}
bash scripts/build.sh asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/asan -j "$(nproc)" --output-on-failure --timeout 600
# The coroutine tests once more with fake stacks, which catch a coroutine's
# frames used after their function returned and check that ended coroutines
# give their fake stacks back.
ASAN_OPTIONS=$ASAN_OPTIONS:detect_stack_use_after_return=1 \
  ctest --test-dir build/asan -j "$(nproc)" --output-on-failure --timeout 600 \
  -R '^util-async/(Coroutine|Co(Lock|Rwlock)|AsyncCoroutine)(Test|DeathTest|Threads|Pool|Sleep|SleepDeathTest|Timeout)?$'

bash scripts/build.sh tsan
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=50}
ctest --test-dir build/tsan -j "$(nproc)" --output-on-failure --timeout 600
