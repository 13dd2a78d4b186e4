#!/usr/bin/env bash
# Builds vola under ThreadSanitizer in build-thread and runs the tests of
# calls that may overlap: the Thread* tests (converters, pixel arrays, the
# picture layer and the status-style readers and writers from several threads)
# and the picture layer's own Picture* tests; then the tool's batch tests, which
# run a ThreadSanitizer build of vola convert on several jobs. Any data race
# fails the run.
#   scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-thread
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOLA_BUILD_TESTS=ON -DVOLA_SANITIZE=thread >/dev/null
cmake --build "$build" -j "${VOLA_JOBS:-$(nproc)}" --target vola_tests vola_tool_tests
# halt_on_error: the first report fails the test that caused it. The
# suppressions cover the process-wide status word vola_errno only.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}" \
  "$build/tests/vola_tests" --gtest_filter='Thread*:Picture*:*/Thread*:*/Picture*'
# The tool inherits TSAN_OPTIONS: a report makes it exit 66, which fails the
# test that ran it.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}" \
  "$build/tests/tool/vola_tool_tests" --gtest_filter='Tool.Batch*:Tool.AnInterruptedBatch*'
