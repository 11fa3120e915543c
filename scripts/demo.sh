#!/usr/bin/env bash
# The relay end to end on this machine: builds kvel-agent and the fake
# gateway program, starts a throwaway PostgreSQL (scripts/testdb-up.sh), the
# fake gateway and `kvel-agent run` on a table of new message rows, waits
# until every row is done, stops the agent with SIGTERM and prints what
# happened to each row. Everything it started is stopped again.
#
#   bash scripts/demo.sh            # after: bash scripts/install-deps.sh
#
# DEMO_ROWS (default 20) sets the number of rows; KVEL_BUILD_DIR the build
# directory (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVEL_BUILD_DIR:-$root/build}
rows=${DEMO_ROWS:-20}
# shellcheck source=scripts/relay-lib.sh
source "$root/scripts/relay-lib.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVEL_DEVELOPMENT_BUILD=ON -DKVEL_BUILD_TESTS=OFF -DKVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kvel-agent kvel-fakegatewayd
agent=$build/src/cmd/agent/kvel-agent
fakegw=$build/testing/fakegatewayd/kvel-fakegatewayd

work=$(mktemp -d /tmp/kvel-demo-XXXXXX)
AGENT_PID= GW_PID=
cleanup() {
  relay_stop "$AGENT_PID"
  relay_stop "$GW_PID"
  bash "$root/scripts/testdb-down.sh" "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "=== starting a throwaway PostgreSQL"
bash "$root/scripts/testdb-up.sh" "$work/db" | tail -n 1
# shellcheck disable=SC1091
source "$work/db/testdb.env"

echo "=== inserting $rows pending rows (status 0) into demo_msg"
relay_make_table postgres demo_msg
relay_fill postgres demo_msg 1 "$rows"

echo "=== starting the fake gateway"
relay_start_gateway "$fakegw" "$work"
echo "fake gateway on 127.0.0.1:$GW_PORT (pid $GW_PID)"
relay_write_config postgres demo_msg "$GW_PORT" "$work/agent-config.yaml"

echo "=== kvel-agent run"
AGENT_CONFIG=$work/agent-config.yaml AGENT_INSTANCE_ROOT=$work/data "$agent" run >"$work/agent.log" 2>&1 &
AGENT_PID=$!
all_done() { [ "$(relay_count postgres demo_msg "status <> '3'")" = 0 ]; }
if ! relay_wait_for 120 all_done; then
  echo "the rows were not all done within 120 s; agent log:" >&2
  cat "$work/agent.log" >&2
  exit 1
fi
kill -TERM "$AGENT_PID"
set +e
wait "$AGENT_PID"
status=$?
set -e
AGENT_PID=
relay_stop "$GW_PID"
GW_PID=

echo "--- agent log (JSON lines)"
sed 's/^/  /' "$work/agent.log"
echo "--- agent exit status: $status"
echo "--- the rows (status 0 pending, 1 claimed, 2 sent, 3 done, 4 failed)"
awk '{print $2}' "$work/gw.sends" | sort -u >"$work/sent-keys"
printf '  %-5s %-7s %-12s %-16s %-15s\n' id status result_code sent-to-gateway report-written
relay_sql postgres "SELECT id, status, COALESCE(result_code, '-'),
    CASE WHEN report_recv_time IS NULL THEN 'no' ELSE 'yes' END FROM demo_msg ORDER BY id" |
  while IFS=$'\t' read -r id st rc rep; do
    sent=no
    grep -qx "$id" "$work/sent-keys" && sent=yes
    printf '  %-5s %-7s %-12s %-16s %-15s\n' "$id" "$st" "$rc" "$sent" "$rep"
  done
echo "--- rows per status"
relay_status_counts postgres demo_msg | sed 's/^/  /'
echo "--- fake gateway: $(cat "$work/gw.summary")"
dups=$(relay_duplicate_sends "$work/gw.sends")
echo "--- rows sent more than once: $dups"
[ "$status" -eq 0 ] && [ "$dups" -eq 0 ]
