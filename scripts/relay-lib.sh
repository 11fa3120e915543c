# Shell helpers for the relay demo, the crash and fault runs and the agent
# benchmark: SQL on the throwaway servers of scripts/testdb-up.sh, a message
# table, an agent configuration and the fake gateway program.
#
#   source scripts/relay-lib.sh      # after: source DIR/testdb.env
#
# KIND is "postgres" or "mariadb". Nothing here kills by name: every process
# is stopped by the pid it was started with.

# relay_sql KIND SQL: runs SQL, prints rows tab-separated without headers.
relay_sql() {
  local kind=$1 sql=$2
  if [ "$kind" = postgres ]; then
    PGPASSWORD=$KVEL_TEST_POSTGRES_PASSWORD psql -X -q -A -t -F $'\t' -v ON_ERROR_STOP=1 \
      -h "$KVEL_TEST_POSTGRES_HOST" -p "$KVEL_TEST_POSTGRES_PORT" -U "$KVEL_TEST_POSTGRES_USER" \
      -d "$KVEL_TEST_POSTGRES_DATABASE" -c "$sql"
  else
    MYSQL_PWD=$KVEL_TEST_MARIADB_PASSWORD mariadb --no-defaults -N -B --protocol=TCP \
      -h "$KVEL_TEST_MARIADB_HOST" -P "$KVEL_TEST_MARIADB_PORT" -u "$KVEL_TEST_MARIADB_USER" \
      "$KVEL_TEST_MARIADB_DATABASE" -e "$sql"
  fi
}

# relay_make_table KIND TABLE: a fresh message table (dropped first).
relay_make_table() {
  local kind=$1 t=$2 ts
  if [ "$kind" = postgres ]; then ts="TIMESTAMP NULL"; else ts="DATETIME(6) NULL"; fi
  relay_sql "$kind" "DROP TABLE IF EXISTS $t"
  relay_sql "$kind" "CREATE TABLE $t (id BIGINT PRIMARY KEY, dest_phone VARCHAR(32), send_phone VARCHAR(32),
    msg_body VARCHAR(2000), msg_type VARCHAR(16), status VARCHAR(16), result_code VARCHAR(16),
    send_result_time $ts, report_recv_time $ts)"
  relay_sql "$kind" "CREATE INDEX ${t}_status ON $t (status, id)"
}

# relay_fill KIND TABLE FROM TO: pending SMS rows with keys FROM..TO.
relay_fill() {
  local kind=$1 t=$2 from=$3 to=$4 src
  if [ "$kind" = postgres ]; then
    src="SELECT g FROM generate_series($from, $to) AS g"
  else
    src="SELECT seq AS g FROM seq_${from}_to_${to}"
  fi
  relay_sql "$kind" "INSERT INTO $t (id, dest_phone, send_phone, msg_body, msg_type, status)
    SELECT g, '01012345678', '0212345678', CONCAT('hello ', g), 'S', '0' FROM ($src) s"
}

# relay_status_counts KIND TABLE: "status<TAB>count" lines.
relay_status_counts() {
  relay_sql "$1" "SELECT status, COUNT(*) FROM $2 GROUP BY status ORDER BY status"
}

# relay_count KIND TABLE WHERE: one number.
relay_count() {
  relay_sql "$1" "SELECT COUNT(*) FROM $2 WHERE $3"
}

# relay_write_config KIND TABLE GW_PORT FILE [MODE [JOURNAL_DIR]]
# MODE: transition_column (default) or final_result_only.
relay_write_config() {
  local kind=$1 t=$2 port=$3 file=$4 mode=${5:-transition_column} jdir=${6:-} host dbport user pass db
  if [ "$kind" = postgres ]; then
    host=$KVEL_TEST_POSTGRES_HOST dbport=$KVEL_TEST_POSTGRES_PORT user=$KVEL_TEST_POSTGRES_USER
    pass=$KVEL_TEST_POSTGRES_PASSWORD db=$KVEL_TEST_POSTGRES_DATABASE
  else
    host=$KVEL_TEST_MARIADB_HOST dbport=$KVEL_TEST_MARIADB_PORT user=$KVEL_TEST_MARIADB_USER
    pass=$KVEL_TEST_MARIADB_PASSWORD db=$KVEL_TEST_MARIADB_DATABASE
  fi
  (
    umask 077
    cat >"$file" <<YAML
agent_id: relay-demo-01
gateway:
  host: 127.0.0.1
  port: $port
  token: demo-gateway-token
source:
  db_type: $kind
  host: $host
  port: $dbport
  database: $db
  username: $user
  password: "$pass"
table: $t
poll_interval: ${RELAY_POLL_INTERVAL:-100ms}
batch_size: ${RELAY_BATCH_SIZE:-500}
send_concurrency: ${RELAY_SEND_CONCURRENCY:-32}
report_concurrency: ${RELAY_REPORT_CONCURRENCY:-32}
order_by: id ASC
field_map:
  seq: id
  status: status
  msg_type: msg_type
  phone: dest_phone
  callback: send_phone
  message: msg_body
  result_code: result_code
  send_result_time: send_result_time
  report_recv_time: report_recv_time
status_values: {pending: "0", claimed: "1", sent: "2", done: "3", failed: "4"}
msg_type_values: {sms: "S", lms: "L", mms: "M"}
state_policy:
  mode: $mode
YAML
    if [ "$mode" != transition_column ]; then
      echo "  journal_path: $jdir" >>"$file"
      [ -z "${RELAY_JOURNAL_COMPACT_EVERY:-}" ] || echo "  journal_compact_every: $RELAY_JOURNAL_COMPACT_EVERY" >>"$file"
    fi
    if [ -n "${RELAY_CLAIMED_MAX_AGE:-}" ]; then
      printf 'claimed_recovery: %s\nclaimed_max_age: %s\n' "${RELAY_CLAIMED_RECOVERY:-1s}" "$RELAY_CLAIMED_MAX_AGE" >>"$file"
    fi
    cat >>"$file" <<YAML
reconnect:
  initial_delay: ${RELAY_RECONNECT_DELAY:-200ms}
  max_delay: 2s
YAML
  )
}

# relay_start_gateway BIN DIR [ARGS...]: starts the fake gateway program with
# its files in DIR; sets GW_PID and GW_PORT.
relay_start_gateway() {
  local bin=$1 dir=$2
  shift 2
  rm -f "$dir/gw.port"
  "$bin" --port-file "$dir/gw.port" --sends-log "$dir/gw.sends" --summary "$dir/gw.summary" "$@" \
    >>"$dir/gw.log" 2>&1 &
  GW_PID=$!
  local i
  for i in $(seq 1 200); do
    [ -s "$dir/gw.port" ] && break
    kill -0 "$GW_PID" 2>/dev/null || { echo "fake gateway did not start:" >&2; cat "$dir/gw.log" >&2; return 1; }
    sleep 0.05
  done
  GW_PORT=$(cat "$dir/gw.port")
}

# relay_stop PID [SIGNAL]: stops one process we started and waits for it.
relay_stop() {
  local pid=$1 sig=${2:-TERM}
  [ -n "$pid" ] || return 0
  kill -"$sig" "$pid" 2>/dev/null || return 0
  wait "$pid" 2>/dev/null || true
}

# relay_wait_for SECONDS CMD...: polls CMD every 0.2 s until it succeeds.
relay_wait_for() {
  local limit=$1 end
  shift
  end=$(( $(date +%s) + limit ))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# relay_duplicate_sends SENDS_LOG: how many source_seq were sent more than once.
relay_duplicate_sends() {
  [ -f "$1" ] || { echo 0; return; }
  awk '{print $2}' "$1" | sort | uniq -d | wc -l
}
