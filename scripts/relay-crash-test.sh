#!/usr/bin/env bash
# Reliability runs of the whole agent as a process against the fake gateway
# program, on each test server (MariaDB and PostgreSQL):
#
#   crash    relay several thousand rows while the agent is killed with
#            SIGKILL at random moments and restarted, in transition mode and
#            in a journal mode; then let it finish
#   faults   the gateway drops and stalls the stream, and (PostgreSQL) the
#            database restarts in the middle of the relay
#   sigterm  SIGTERM in the middle of a relay: lossless quiesce, the shutdown
#            lines in order, exit status 0; a restart finishes the rest
#
# After each run: no row was sent twice (the fake gateway logs every send),
# every sent row is done (its report was written back), nothing is left
# pending or sent-without-report; rows claimed but never sent when the agent
# was killed may stay claimed and are counted.
#
#   bash scripts/relay-crash-test.sh AGENT_BIN FAKEGW_BIN
#
# Needs the test servers' settings in the environment (source DIR/testdb.env
# of scripts/testdb-up.sh). RELAY_CRASH_ROWS (default 3000) and
# RELAY_CRASH_KILLS (default 5) size the crash runs. The database restart
# stops the shared PostgreSQL for a moment: run this alone (ctest RUN_SERIAL).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
agent=$1
fakegw=$2
rows=${RELAY_CRASH_ROWS:-3000}

kills=${RELAY_CRASH_KILLS:-5}
# shellcheck source=scripts/relay-lib.sh
source "$root/scripts/relay-lib.sh"
if [ -z "${KVEL_TEST_POSTGRES_PORT:-}" ] || [ -z "${KVEL_TEST_MARIADB_PORT:-}" ]; then
  echo "relay-crash-test: no test servers (source the testdb.env of scripts/testdb-up.sh)" >&2
  # 77: skipped, unless the servers are required (CI).
  [ "${KVEL_REQUIRE_TEST_DB:-}" = 1 ] && exit 1
  exit 77
fi

work=$(mktemp -d /tmp/kvel-crash-XXXXXX)
AGENT_PID= GW_PID=
failures=0
cleanup() {
  relay_stop "$AGENT_PID" KILL
  relay_stop "$GW_PID"
  if [ -n "${RELAY_CRASH_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

log() { echo "[relay-crash] $*"; }
# A row whose report was written back: done or failed in transition mode, the
# result policy's value in a journal mode; either way no longer 0, 1 or 2.
final="status NOT IN ('0', '1', '2')"
fail() {
  log "FAIL: $*"
  failures=$((failures + 1))
}

start_agent() { # CONFIG LOGFILE
  AGENT_CONFIG=$1 AGENT_INSTANCE_ROOT=$run/data ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
    "$agent" run >>"$2" 2>&1 &
  AGENT_PID=$!
}

sent_count() { awk '{print $2}' "$run/gw.sends" 2>/dev/null | sort -u | wc -l; }

# Every row is done, or still waiting (pending/claimed) without ever having
# been sent, and nothing moved for two checks in a row.
settled() {
  local done sent waiting_sent
  done=$(relay_count "$kind" "$table" "$final")
  sent=$(sent_count)
  [ "$done" = "$sent" ] || return 1
  relay_sql "$kind" "SELECT id FROM $table WHERE NOT ($final)" | sort >"$run/waiting"
  awk '{print $2}' "$run/gw.sends" 2>/dev/null | sort -u >"$run/sent"
  waiting_sent=$(comm -12 "$run/waiting" "$run/sent" | wc -l)
  [ "$waiting_sent" = 0 ] || return 1
  local now="$done $(wc -l <"$run/waiting")"
  if [ "$now" = "${last_settle:-}" ]; then return 0; fi
  last_settle=$now
  return 1
}

all_final() { [ "$(relay_count "$kind" "$table" "NOT ($final)")" = 0 ]; }

new_run() { # NAME KIND MODE
  run=$work/$2-$1
  kind=$2
  mode=$3
  table=relay_crash_${kind}_$1
  mkdir -p "$run"
  relay_make_table "$kind" "$table"
  relay_fill "$kind" "$table" 1 "$rows"
  relay_start_gateway "$fakegw" "$run" --report-delay 30ms
  relay_write_config "$kind" "$table" "$GW_PORT" "$run/agent.yaml" "$mode" "$run/journal"
  last_settle=
}

# Checks the end state; "transition" leaves claimed rows, a journal mode
# leaves them pending (their claim is in the journal).
verify() { # NAME
  local dups pending sent claimed done
  relay_stop "$GW_PID"
  GW_PID=
  dups=$(relay_duplicate_sends "$run/gw.sends")
  done=$(relay_count "$kind" "$table" "$final")
  pending=$(relay_count "$kind" "$table" "status = '0'")
  claimed=$(relay_count "$kind" "$table" "status = '1'")
  sent=$(relay_count "$kind" "$table" "status = '2'")
  log "$1 $kind $mode: rows=$rows done=$done sends=$(sent_count) duplicates=$dups" \
    "claimed-not-sent=$([ "$mode" = transition_column ] && echo "$claimed" || echo "$pending")" \
    "sent-without-report=$sent gateway=$(cat "$run/gw.summary" 2>/dev/null)"
  [ "$dups" = 0 ] || fail "$1: $dups rows were sent twice"
  [ "$sent" = 0 ] || fail "$1: $sent rows stayed sent without their report"
  if [ "$mode" = transition_column ]; then
    [ "$pending" = 0 ] || fail "$1: $pending rows stayed pending"
  else
    [ "$claimed" = 0 ] || fail "$1: journal mode wrote the claimed value"
  fi
  [ $((done + pending + claimed)) = "$rows" ] || fail "$1: rows missing ($done + $pending + $claimed != $rows)"
  relay_sql "$kind" "DROP TABLE $table" || true
}

finish() { # NAME: a last agent that runs until everything settled, then SIGTERM
  start_agent "$run/agent.yaml" "$run/agent.log"
  if ! relay_wait_for 180 settled; then
    fail "$1: did not settle within 180 s"
    tail -n 30 "$run/agent.log"
  fi
  kill -TERM "$AGENT_PID"
  local st=0
  wait "$AGENT_PID" || st=$?
  AGENT_PID=
  [ "$st" = 0 ] || fail "$1: the last agent exited with $st"
}

crash_run() { # KIND MODE
  new_run "crash_$2" "$1" "$2"
  local i
  for i in $(seq 1 "$kills"); do
    start_agent "$run/agent.yaml" "$run/agent.log"
    # A random moment in the middle of the relay: after another 50 to 450
    # sends, plus up to 100 ms.
    local target=$(( $(wc -l <"$run/gw.sends" 2>/dev/null || echo 0) + 50 + RANDOM % 400 ))
    relay_wait_for 60 bash -c "[ \$(wc -l <'$run/gw.sends' 2>/dev/null || echo 0) -ge $target ]" || true
    sleep "$(awk -v r="$RANDOM" 'BEGIN{printf "%.3f", (r % 100) / 1000}')"
    kill -KILL "$AGENT_PID"
    wait "$AGENT_PID" 2>/dev/null || true
    AGENT_PID=
  done
  finish "crash_$2"
  verify "crash_$2"
}

restart_postgres() {
  local base pgbin data
  base=$(cat "$KVEL_TEST_DB_DIR/aux-dir" 2>/dev/null || echo "$KVEL_TEST_DB_DIR")
  data=$base/postgres/data
  pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$data" -m fast -w -t 60 restart >>"$run/pg-restart.log" 2>&1
  # testdb-down.sh stops the server by the pid in testdb.env: keep it true.
  local pid
  pid=$(head -n 1 "$data/postmaster.pid")
  sed -i "s/^export KVEL_TEST_POSTGRES_PID=.*/export KVEL_TEST_POSTGRES_PID=$pid/" "$KVEL_TEST_DB_DIR/testdb.env"
  export KVEL_TEST_POSTGRES_PID=$pid
}

fault_run() { # KIND
  # Claims this process holds but could not send (a dropped stream, a
  # database that went away) go back to pending after a few seconds rather
  # than ten minutes. The crash runs keep the default: a journal claim
  # restored after a crash may have been sent already.
  RELAY_CLAIMED_RECOVERY=1s RELAY_CLAIMED_MAX_AGE=5s new_run faults "$1" transition_column
  start_agent "$run/agent.yaml" "$run/agent.log"
  local quarter=$((rows / 4))
  relay_wait_for 120 bash -c "[ \$(awk '{print \$2}' '$run/gw.sends' 2>/dev/null | sort -u | wc -l) -ge $quarter ]" ||
    fail "faults: no progress"
  kill -USR1 "$GW_PID"  # drop the stream
  sleep 1
  kill -USR2 "$GW_PID"  # stall ...
  sleep 3
  kill -USR2 "$GW_PID"  # ... and go on
  kill -USR1 "$GW_PID"
  if [ "$1" = postgres ]; then
    sleep 0.5
    log "restarting PostgreSQL"
    restart_postgres || fail "faults: PostgreSQL restart failed"
  fi
  # Nothing crashed: every row must get through, the ones whose claim or
  # send broke with the stream or the database included (recovered claims).
  if ! relay_wait_for 180 all_final; then
    fail "faults: rows still open after 180 s"
    grep '"level":"\(WARN\|ERROR\)"' "$run/agent.log" | tail -n 20
  fi
  kill -TERM "$AGENT_PID"
  local st=0
  wait "$AGENT_PID" || st=$?
  AGENT_PID=
  [ "$st" = 0 ] || fail "faults: exit status $st"
  local pending
  pending=$(relay_count "$kind" "$table" "NOT ($final)")
  [ "$pending" = 0 ] || fail "faults: $pending rows not done without any crash"
  verify faults
}

sigterm_run() { # KIND
  new_run sigterm "$1" transition_column
  start_agent "$run/agent.yaml" "$run/stop.log"
  relay_wait_for 120 bash -c "[ \$(wc -l <'$run/gw.sends' 2>/dev/null || echo 0) -ge $((rows / 5)) ]" ||
    fail "sigterm: no progress"
  kill -TERM "$AGENT_PID"
  local st=0
  wait "$AGENT_PID" || st=$?
  AGENT_PID=
  [ "$st" = 0 ] || fail "sigterm: exit status $st"
  local order
  order=$(grep -o '"msg":"[^"]*"' "$run/stop.log" | sed 's/"msg":"//; s/"$//' |
    grep -E '^(종료 시그널 수신|lossless shutdown quiesce 완료|lossless shutdown quiesce 실패|Agent 통계|=== Kvel Agent 종료 완료 ===)$' |
    paste -sd '|')
  [ "$order" = "종료 시그널 수신|lossless shutdown quiesce 완료|Agent 통계|=== Kvel Agent 종료 완료 ===" ] ||
    fail "sigterm: shutdown lines were: $order"
  grep -q '"msg":"종료 시그널 수신".*"signal":15' "$run/stop.log" || fail "sigterm: signal number missing"
  # The quiesce finished every cycle it had begun: no row is left claimed
  # (sent rows may still wait for their report from the gateway).
  local open
  open=$(relay_count "$kind" "$table" "status = '1'")
  [ "$open" = 0 ] || fail "sigterm: $open rows left claimed by the quiesce"
  finish sigterm
  verify sigterm
}

runs=${RELAY_CRASH_RUNS:-crash crash-journal faults sigterm}
for kind in ${RELAY_CRASH_KINDS:-mariadb postgres}; do
  case " $runs " in *" crash "*) crash_run "$kind" transition_column ;; esac
  case " $runs " in *" crash-journal "*) crash_run "$kind" final_result_only ;; esac
  case " $runs " in *" faults "*) fault_run "$kind" ;; esac
  case " $runs " in *" sigterm "*) sigterm_run "$kind" ;; esac
done

if [ "$failures" -ne 0 ]; then
  log "$failures check(s) failed"
  exit 1
fi
log "all runs passed"
