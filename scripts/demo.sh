#!/usr/bin/env bash
# Builds the three programs and starts the agent on the sample configuration
# examples/agent-config.yaml, printing its JSON log lines.
#
#   bash scripts/demo.sh            # after: bash scripts/install-deps.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVEL_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVEL_BUILD_TESTS=OFF -DKVEL_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target kvel-agent kvel-agent-bootstrap kvel-agent-installer

"$build/src/cmd/agent/kvel-agent" version
echo "--- kvel-agent run (AGENT_CONFIG=examples/agent-config.yaml)"
set +e
AGENT_CONFIG="$root/examples/agent-config.yaml" AGENT_INSTANCE_ROOT="${AGENT_INSTANCE_ROOT:-$build/demo-data}" \
  "$build/src/cmd/agent/kvel-agent" run
status=$?
set -e
echo "--- exit status $status"
# This build loads and validates the configuration and then stops, since the
# relay engine is not part of it yet: status 1 after "설정 로드 완료" is the
# expected end of the demo.
if [ "$status" -eq 1 ]; then exit 0; fi
exit "$status"
