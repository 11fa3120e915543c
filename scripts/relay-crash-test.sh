#!/usr/bin/env bash
# Reliability runs of the whole agent as a process against the fake gateway
# program: one table of faults, each run on each test server (MariaDB and
# PostgreSQL; dbrestart on PostgreSQL only), in transition mode:
#
#   kill       SIGKILL at random moments in the middle of the relay, each
#              followed by a restart; then a last agent finishes
#   drop       the gateway ends the stream three times
#   stall      the gateway stops reading for longer than claimed_max_age
#              (but less than the acknowledgement wait), then goes on
#   dbrestart  the database restarts in the middle of the relay
#
# These runs scale time down: claims older than 2 s are recovered (checked
# every 500 ms) while each report comes 4 s after its send. A relay that
# sends an acknowledged row again, or puts back a row whose answer is still
# awaited, then shows a duplicate; reports quicker than claimed_max_age
# would settle such rows first and hide the fault.
#
# Besides: crash-journal (the kill run in a journal mode, default timing)
# and sigterm (SIGTERM in the middle of a relay: lossless quiesce, the
# shutdown lines in order, exit status 0; a restart finishes the rest).
# RELAY_CRASH_RUNS picks runs by name; "crash" stands for kill, "faults" for
# drop, stall and dbrestart.
#
# After each run: no row was sent twice (the fake gateway logs every send),
# every sent row is done (its report was written back), nothing is left
# pending or sent-without-report. Rows claimed but never sent when the agent
# was killed stay claimed (only an operator may put them back); each kill
# may strand at most the rows being sent plus one gathering of claims ahead
# of them (2 x send_concurrency; on MariaDB the batch claim takes a whole
# page, so batch_size when that is more), and the next agent must report
# them at start with their count.
#
#   bash scripts/relay-crash-test.sh AGENT_BIN FAKEGW_BIN
#
# Needs the test servers' settings in the environment (source DIR/testdb.env
# of scripts/testdb-up.sh). RELAY_CRASH_ROWS (default 3000) and
# RELAY_CRASH_KILLS (default 5) size the crash runs; RELAY_CRASH_KINDS picks
# the servers (default "mariadb postgres"). The database restart stops
# PostgreSQL for a moment: run it against servers of its own
# (scripts/private-testdb.sh).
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

work=$(mktemp -d "${TMPDIR:-/tmp}/kvel-crash-XXXXXX")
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
logged_sends() { if [ -f "$run/gw.sends" ]; then wc -l <"$run/gw.sends"; else echo 0; fi; }

# Waits until the sends log has COUNT lines. Gives up when the agent, which
# started at FROM lines, has sent rows and then nothing for 3 s (nothing
# left to send), or after 60 s.
wait_for_sends() { # COUNT FROM
  local n last=$2 still=$SECONDS end=$((SECONDS + 60))
  while :; do
    n=$(logged_sends)
    [ "$n" -lt "$1" ] || return 0
    [ "$SECONDS" -lt "$end" ] || return 1
    if [ "$n" != "$last" ]; then
      last=$n still=$SECONDS
    elif [ "$n" != "$2" ] && [ $((SECONDS - still)) -ge 3 ]; then
      return 1
    fi
    sleep 0.01
  done
}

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

new_run() { # NAME KIND MODE [REPORT_DELAY]
  run=$work/$2-$1
  kind=$2
  mode=$3
  table=relay_crash_${kind}_$1
  mkdir -p "$run"
  relay_make_table "$kind" "$table"
  relay_fill "$kind" "$table" 1 "$rows"
  relay_start_gateway "$fakegw" "$run" --report-delay "${4:-30ms}"
  relay_write_config "$kind" "$table" "$GW_PORT" "$run/agent.yaml" "$mode" "$run/journal"
  last_settle=
}

# The scaled timing of the fault table (see the top of this file). The
# MariaDB batch claim takes a whole page, so its pages stay small; elsewhere
# a page is much larger than the claims the workers may run ahead.
scaled_concurrency=32
scaled_batch_for() { if [ "$1" = mariadb ]; then echo 64; else echo 500; fi; }
new_scaled_run() { # NAME KIND
  RELAY_CLAIMED_RECOVERY=500ms RELAY_CLAIMED_MAX_AGE=2s RELAY_BATCH_SIZE=$(scaled_batch_for "$2") \
    RELAY_SEND_CONCURRENCY=$scaled_concurrency new_run "$1" "$2" transition_column 4s
}

# Rows in the claimed state that never reached the gateway.
stranded() {
  relay_sql "$kind" "SELECT id FROM $table WHERE status = '1'" | sort >"$run/claimed"
  awk '{print $2}' "$run/gw.sends" 2>/dev/null | sort -u >"$run/sent"
  comm -23 "$run/claimed" "$run/sent" | wc -l
}

# What one kill may strand (see the top of this file).
strand_bound() {
  local b=$((2 * scaled_concurrency)) page
  page=$(scaled_batch_for "$kind")
  if [ "$kind" = mariadb ] && [ "$page" -gt "$b" ]; then b=$page; fi
  echo "$b"
}

# The agent whose log starts at line FROM of LOG reported COUNT rows left
# claimed (or, for 0, none).
check_claimed_warning() { # LOG FROM COUNT
  local log=$1 from=$2 count=$3 line
  if [ "$count" = 0 ]; then
    if tail -n +"$from" "$log" | grep -q '"msg":"이전 실행이 남긴 claimed row 발견'; then
      fail "kill: a start reported claimed rows where there were none"
    fi
    return
  fi
  line=$(tail -n +"$from" "$log" | grep -m 1 '"msg":"이전 실행이 남긴 claimed row 발견' || true)
  case "$line" in
  *"\"count\":$count,"*) ;;
  *) fail "kill: the start did not report the $count rows left claimed: ${line:-no warning}" ;;
  esac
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
  touch "$run/agent.log"
  local from=$(($(wc -l <"$run/agent.log") + 1)) claimed
  claimed=$(relay_count "$kind" "$table" "status = '1'")
  start_agent "$run/agent.yaml" "$run/agent.log"
  # Settled means nothing moves any more: only once this agent polls.
  relay_wait_for 60 bash -c "tail -n +$from '$run/agent.log' | grep -q '\"msg\":\"폴링 시작\"'" ||
    fail "$1: the last agent did not start polling"
  if ! relay_wait_for 180 settled; then
    fail "$1: did not settle within 180 s"
    tail -n 30 "$run/agent.log"
  fi
  [ "$mode" != transition_column ] || check_claimed_warning "$run/agent.log" "$from" "$claimed"
  kill -TERM "$AGENT_PID"
  local st=0
  wait "$AGENT_PID" || st=$?
  AGENT_PID=
  [ "$st" = 0 ] || fail "$1: the last agent exited with $st"
}

crash_run() { # KIND MODE
  if [ "$2" = transition_column ]; then
    new_scaled_run kill "$1"
  else
    new_run "crash_$2" "$1" "$2"
  fi
  local name=${run##*/}
  name=${name#*-}
  local i before after from claimed sent_at target
  before=0
  touch "$run/agent.log"
  for i in $(seq 1 "$kills"); do
    from=$(($(wc -l <"$run/agent.log") + 1))
    claimed=$(relay_count "$kind" "$table" "status = '1'")
    start_agent "$run/agent.yaml" "$run/agent.log"
    # A random moment in the middle of the relay. The agent sends thousands
    # of rows a second, so the kill point is drawn from a share of the rows
    # not sent yet (each later kill still finds rows to send) and watched
    # closely.
    sent_at=$(logged_sends)
    target=$((sent_at + 20 + RANDOM % ((rows - sent_at) / (kills - i + 2) + 1)))
    wait_for_sends "$target" "$sent_at" || true
    kill -KILL "$AGENT_PID"
    wait "$AGENT_PID" 2>/dev/null || true
    AGENT_PID=
    sent_at=$(logged_sends)
    [ "$mode" = transition_column ] || {
      log "kill $i: after $sent_at of $rows sends"
      continue
    }
    check_claimed_warning "$run/agent.log" "$from" "$claimed"
    after=$(stranded)
    log "kill $i: after $sent_at of $rows sends; $((after - before)) rows stranded claimed (at most $(strand_bound))"
    [ $((after - before)) -le "$(strand_bound)" ] ||
      fail "kill $i: $((after - before)) never-sent rows stranded claimed, more than $(strand_bound)"
    before=$after
  done
  finish "$name"
  verify "$name"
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

fault_run() { # KIND FAULT
  new_scaled_run "$2" "$1"
  start_agent "$run/agent.yaml" "$run/agent.log"
  local quarter=$((rows / 4))
  relay_wait_for 120 bash -c "[ \$(awk '{print \$2}' '$run/gw.sends' 2>/dev/null | sort -u | wc -l) -ge $quarter ]" ||
    fail "$2: no progress"
  case $2 in
  drop)
    local i
    for i in 1 2 3; do
      kill -USR1 "$GW_PID"
      sleep 1
    done
    ;;
  stall)
    # Longer than claimed_max_age, shorter than the acknowledgement wait:
    # the session lives on and every claim in flight grows old meanwhile.
    kill -USR2 "$GW_PID"
    sleep 4
    kill -USR2 "$GW_PID"
    ;;
  dbrestart)
    log "restarting PostgreSQL"
    restart_postgres || fail "dbrestart: PostgreSQL restart failed"
    # Reports whose write failed meanwhile stay unacknowledged on a session
    # that lives on; the gateway delivers them again after the next
    # handshake, which a stream drop brings about.
    relay_wait_for 60 relay_sql "$kind" "SELECT 1" >/dev/null || fail "dbrestart: the database did not come back"
    sleep 1
    kill -USR1 "$GW_PID"
    ;;
  esac
  # Nothing crashed: every row must get through, the ones whose claim or
  # send broke with the stream or the database included (recovered claims).
  if ! relay_wait_for 180 all_final; then
    fail "$2: rows still open after 180 s"
    grep '"level":"\(WARN\|ERROR\)"' "$run/agent.log" | tail -n 20
  fi
  kill -TERM "$AGENT_PID"
  local st=0
  wait "$AGENT_PID" || st=$?
  AGENT_PID=
  [ "$st" = 0 ] || fail "$2: exit status $st"
  local pending
  pending=$(relay_count "$kind" "$table" "NOT ($final)")
  [ "$pending" = 0 ] || fail "$2: $pending rows not done without any crash"
  verify "$2"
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

runs=" ${RELAY_CRASH_RUNS:-kill drop stall dbrestart crash-journal sigterm} "
runs=${runs/ crash / kill }
runs=${runs/ faults / drop stall dbrestart }
wants() { case "$runs" in *" $1 "*) return 0 ;; esac; return 1; }
for kind in ${RELAY_CRASH_KINDS:-mariadb postgres}; do
  # The fault table: every fault on every server it applies to.
  for fault in kill drop stall dbrestart; do
    wants "$fault" || continue
    [ "$fault" != dbrestart ] || [ "$kind" = postgres ] || continue
    if [ "$fault" = kill ]; then crash_run "$kind" transition_column; else fault_run "$kind" "$fault"; fi
  done
  if wants crash-journal; then crash_run "$kind" final_result_only; fi
  if wants sigterm; then sigterm_run "$kind"; fi
done

if [ "$failures" -ne 0 ]; then
  log "$failures check(s) failed"
  exit 1
fi
log "all runs passed"
