#!/usr/bin/env bash
# Builds the test programs that hold most of the hand-written locking and do
# not link gRPC (Debian's gRPC is not built for ThreadSanitizer) with
# ThreadSanitizer, and runs them. Needs the test databases' settings in the
# environment (scripts/test.sh sources them before calling this).
#
#   bash scripts/tsan.sh            # KVEL_TSAN_BUILD_DIR, default build-tsan
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVEL_TSAN_BUILD_DIR:-$root/build-tsan}
jobs=$(nproc)
targets=(kvel_base_test kvel_sqldb_test agentx_batcher_test agentx_journal_test agentx_quiesce_test)
names='^(kvel_base|kvel_sqldb|agentx_batcher|agentx_journal|agentx_quiesce)\.'

cmake -S "$root" -B "$build" -G Ninja -DKVEL_TSAN=ON -DKVEL_WERROR=ON -DKVEL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -Og" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
for t in "${targets[@]}"; do
  if ldd "$build"/*/"$t" "$build"/src/*/"$t" "$build"/src/agentx/*/"$t" 2>/dev/null | grep -q libgrpc; then
    echo "tsan: $t links gRPC, whose Debian build is not instrumented" >&2
    exit 1
  fi
done
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
# 502 callers at once run so slowly under the sanitizer that the held
# gathering reaches its 10 s limit before the others are queued: left to the
# AddressSanitizer run.
skip='BatcherTest\.GatheringsHoldAtMostBatchSizeWrites'
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 -R "$names" -E "$skip"
