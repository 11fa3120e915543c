#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan, starts throwaway MariaDB
# and PostgreSQL servers on 127.0.0.1, runs every test with ctest, and stops
# the servers again.
#
#   bash scripts/test.sh            # after: bash scripts/install-deps.sh
#
# KVEL_BUILD_DIR chooses the build directory (default build-test); then the
# test programs without gRPC are built and run again under ThreadSanitizer
# (scripts/tsan.sh, build-tsan).
# KVEL_REQUIRE_TEST_DB=1 (set here) makes database tests fail instead of
# skipping when no server answers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVEL_BUILD_DIR:-$root/build-test}
jobs=$(nproc)

# Wall-clock seconds of each stage go to the log ("build: 812 s"), so every
# CI run shows where its time went.
started=$(date +%s)
stage_done() {
  local now
  now=$(date +%s)
  echo "$1: $((now - started)) s"
  started=$now
}

# -g1 keeps sanitizer reports readable (line tables); -Og compiles the
# sanitized code about a third faster than -O1 (and -O1 40 % faster than
# -O2 -g), which matters on 2-core CI machines.
cmake -S "$root" -B "$build" -G Ninja -DKVEL_SANITIZE=ON -DKVEL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og"
cmake --build "$build" -j "$jobs"
stage_done build

dbdir=$(mktemp -d /tmp/kvel-testdb-XXXXXX)
cleanup() { bash "$root/scripts/testdb-down.sh" "$dbdir" || true; }
trap cleanup EXIT
bash "$root/scripts/testdb-up.sh" "$dbdir"
# shellcheck disable=SC1091
source "$dbdir/testdb.env"
export KVEL_REQUIRE_TEST_DB=${KVEL_REQUIRE_TEST_DB:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# A fresh build directory has no record of how long each test takes, and
# ctest would start the tests in the order they were declared, leaving one of
# the long end-to-end runs for last. Seeding the record with known durations
# starts the long ones first; ctest replaces the figures with its own after
# the run.
costs=$build/Testing/Temporary/CTestCostData.txt
if [ ! -s "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  grep -v '^#' "$root/cmake/ctest-costs.txt" >"$costs"
  echo --- >>"$costs"
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900
stage_done ctest

# The lock-heavy modules once more under ThreadSanitizer (KVEL_SKIP_TSAN=1
# leaves that out).
if [ "${KVEL_SKIP_TSAN:-0}" != 1 ]; then
  bash "$root/scripts/tsan.sh"
  stage_done tsan
fi
