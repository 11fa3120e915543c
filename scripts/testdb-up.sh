#!/usr/bin/env bash
# Starts throwaway test databases for the test suites:
#
#   bash scripts/testdb-up.sh DIR
#   source DIR/testdb.env
#   export KVEL_REQUIRE_TEST_DB=1
#   ... run the tests ...
#   bash scripts/testdb-down.sh DIR
#
# DIR (created when missing, e.g. "$(mktemp -d)") receives the data
# directories, logs, a test CA with a server certificate for localhost and
# 127.0.0.1, and testdb.env with the connection settings as
# `export KVEL_TEST_...=...` lines:
#   KVEL_TEST_MARIADB_{HOST,PORT,USER,PASSWORD,DATABASE,CA,PID}
#   KVEL_TEST_POSTGRES_{HOST,PORT,USER,PASSWORD,DATABASE,CA,PID}
#   KVEL_TEST_WRONG_CA (a CA that signed nothing), KVEL_TEST_DB_DIR,
#   KVEL_TEST_TRICKY_{USER,PASSWORD} (a user on both servers whose password
#   holds a blank and "sslmode=disable"), KVEL_TEST_POSTGRES_TLS_{USER,PASSWORD}
#   (a PostgreSQL user that the server refuses without TLS)
# MariaDB (mariadbd) and PostgreSQL (initdb/pg_ctl as the postgres user) run
# on 127.0.0.1 with free ports, TLS on (not required), generated passwords.
# The machine's own database services are neither needed nor touched.
# Needs root (as on CI) and the packages of scripts/install-deps.sh.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
DIR=$1
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
# PostgreSQL runs as "postgres" and must reach its files below DIR.
chmod 755 "$DIR"
LOG=$DIR/testdb-up.log
: >"$LOG"

fail() {
  echo "testdb-up: $*" >&2
  for f in "$DIR"/mariadb/error.log "${PDIR:-$DIR/postgres}"/server.log "$LOG"; do
    [ -s "$f" ] && { echo "--- $f (last lines)" >&2; tail -n 20 "$f" >&2; }
  done
  # Leave nothing running behind (a server still starting up may not act on
  # TERM at once: it gets 10 s, then KILL).
  local pids=() pid end
  [ -n "${MARIADB_PID:-}" ] && kill -TERM "$MARIADB_PID" 2>/dev/null && pids+=("$MARIADB_PID")
  [ -z "${PG_PID:-}" ] && [ -f "${PDIR:-/nonexistent}/data/postmaster.pid" ] &&
    PG_PID=$(head -n 1 "$PDIR/data/postmaster.pid")
  [ -n "${PG_PID:-}" ] && kill -INT "$PG_PID" 2>/dev/null && pids+=("$PG_PID")
  end=$(( $(date +%s) + 10 ))
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null; do
      [ "$(date +%s)" -lt "$end" ] || { kill -KILL "$pid" 2>/dev/null; break; }
      sleep 0.1
    done
  done
  exit 1
}

port_free() {
  ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .
}

# Ports below the kernel's ephemeral range: a port of that range can be
# taken by any outgoing connection between the check and the server's bind.
pick_port() {
  local p i lo=32768 span
  read -r lo _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$lo" -gt 21024 ] 2>/dev/null || lo=32768
  span=$(( lo - 20000 ))
  for i in $(seq 1 200); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM) % span ))
    if port_free "$p" && [ "$p" != "${USED_PORT:-}" ]; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Polls `cmd` until it succeeds, the process `pid` dies, or `secs` pass.
wait_until() {
  local secs=$1 pid=$2
  shift 2
  local end=$(( $(date +%s) + secs ))
  until "$@" >>"$LOG" 2>&1; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.1
  done
}

command -v openssl >/dev/null || fail "openssl is missing (scripts/install-deps.sh)"
command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || fail "mariadbd is missing (scripts/install-deps.sh)"
MARIADBD=$(command -v mariadbd || echo /usr/sbin/mariadbd)
PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$PGBIN/initdb" ] || fail "PostgreSQL server binaries are missing (scripts/install-deps.sh)"
id postgres >/dev/null 2>&1 || fail "the postgres system user is missing"

# --- certificates -----------------------------------------------------------
CERTS=$DIR/certs
mkdir -p "$CERTS"
(
  cd "$CERTS"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout ca.key -out ca.pem -subj "/CN=kvel test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout wrong-ca.key -out wrong-ca.pem -subj "/CN=kvel unrelated CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key -out server.csr -subj "/CN=localhost"
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem
  rm -f server.csr ca.srl
) >>"$LOG" 2>&1 || fail "certificate generation failed"
chmod 644 "$CERTS"/*.pem
chmod 600 "$CERTS"/*.key

MARIADB_PASSWORD=$(openssl rand -hex 16)
POSTGRES_PASSWORD=$(openssl rand -hex 16)
# A second user whose password looks like connection-string syntax: the
# clients must pass it as a value, never let it change the connection.
TRICKY_PASSWORD="x sslmode=disable $(openssl rand -hex 4)"
TLS_PASSWORD=$(openssl rand -hex 16)

# PostgreSQL runs as "postgres", which must reach its files, and Unix socket
# paths are limited to 107 bytes. When DIR is too long or closed to
# "postgres" (a parent without the x bit for others), PostgreSQL's files and
# both sockets go to a short directory of their own, whose path is kept in
# DIR/aux-dir and removed by testdb-down.sh.
if [ ${#DIR} -le 60 ] && runuser -u postgres -- test -x "$DIR" 2>/dev/null; then
  BASE=$DIR
else
  BASE=$(mktemp -d /tmp/kvel-testdb.XXXXXX)
  chmod 755 "$BASE"
  echo "$BASE" >"$DIR/aux-dir"
fi
SOCKDIR=$BASE/sock
mkdir -p "$SOCKDIR"
chown postgres: "$SOCKDIR"
chmod 755 "$SOCKDIR"

# --- MariaDB ----------------------------------------------------------------
MDIR=$DIR/mariadb
mkdir -p "$MDIR/data" "$MDIR/tmp"
MARIADB_PORT=$(pick_port) || fail "no free port for MariaDB"
USED_PORT=$MARIADB_PORT
MSOCK=$SOCKDIR/mysqld.sock
mariadb-install-db --no-defaults --user=root --datadir="$MDIR/data" \
  --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve \
  >>"$LOG" 2>&1 || fail "mariadb-install-db failed"
"$MARIADBD" --no-defaults --user=root --datadir="$MDIR/data" --tmpdir="$MDIR/tmp" \
  --port="$MARIADB_PORT" --bind-address=127.0.0.1 --socket="$MSOCK" \
  --pid-file="$MDIR/mysqld.pid" --log-error="$MDIR/error.log" \
  --skip-name-resolve --max-connections=200 --innodb-buffer-pool-size=32M \
  --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=0 --skip-log-bin \
  --ssl-ca="$CERTS/ca.pem" --ssl-cert="$CERTS/server.pem" --ssl-key="$CERTS/server.key" \
  --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
  </dev/null >>"$MDIR/error.log" 2>&1 &
MARIADB_PID=$!

# --- PostgreSQL (initdb refuses root: run as postgres) -----------------------
PDIR=$BASE/postgres
mkdir -p "$PDIR"
chown postgres: "$PDIR"
PG_PORT=$(pick_port) || fail "no free port for PostgreSQL"
install -o postgres -m 600 "$CERTS/server.key" "$PDIR/server.key"
install -o postgres -m 644 "$CERTS/server.pem" "$PDIR/server.pem"
runuser -u postgres -- "$PGBIN/initdb" -D "$PDIR/data" -U postgres --auth-local=trust \
  --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 --no-sync \
  >>"$LOG" 2>&1 || fail "initdb failed"
cat >>"$PDIR/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $PG_PORT
unix_socket_directories = '$SOCKDIR'
ssl = on
ssl_cert_file = '$PDIR/server.pem'
ssl_key_file = '$PDIR/server.key'
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 32MB
max_connections = 200
EOF
# The TLS-only user: its plain connections are rejected before any other rule.
sed -i '1i hostnossl all kvel_tls all reject' "$PDIR/data/pg_hba.conf"
runuser -u postgres -- "$PGBIN/pg_ctl" -D "$PDIR/data" -l "$PDIR/server.log" -w -t 30 start \
  >>"$LOG" 2>&1 || fail "PostgreSQL did not start"
PG_PID=$(head -n 1 "$PDIR/data/postmaster.pid")

# --- wait for MariaDB, then create the test users -----------------------------
wait_until 30 "$MARIADB_PID" mariadb-admin --no-defaults --socket="$MSOCK" -uroot ping \
  || fail "MariaDB did not start"
mariadb --no-defaults --socket="$MSOCK" -uroot >>"$LOG" 2>&1 <<EOF || fail "MariaDB setup failed"
CREATE DATABASE kvel_test CHARACTER SET utf8mb4;
CREATE USER 'kvel'@'%' IDENTIFIED BY '$MARIADB_PASSWORD';
CREATE USER 'kvel'@'localhost' IDENTIFIED BY '$MARIADB_PASSWORD';
GRANT ALL PRIVILEGES ON \`kvel\\_test%\`.* TO 'kvel'@'%';
GRANT ALL PRIVILEGES ON \`kvel\\_test%\`.* TO 'kvel'@'localhost';
CREATE USER 'kvel_tricky'@'%' IDENTIFIED BY '$TRICKY_PASSWORD';
GRANT SELECT ON \`kvel\\_test\`.* TO 'kvel_tricky'@'%';
FLUSH PRIVILEGES;
EOF

runuser -u postgres -- "$PGBIN/psql" -v ON_ERROR_STOP=1 -h "$SOCKDIR" -p "$PG_PORT" -U postgres \
  -d postgres -q >>"$LOG" 2>&1 <<EOF || fail "PostgreSQL setup failed"
CREATE ROLE kvel LOGIN PASSWORD '$POSTGRES_PASSWORD';
CREATE DATABASE kvel_test OWNER kvel;
CREATE ROLE kvel_tricky LOGIN PASSWORD '$TRICKY_PASSWORD';
CREATE ROLE kvel_tls LOGIN PASSWORD '$TLS_PASSWORD';
EOF

ENV=$DIR/testdb.env
umask 077
{
  echo "# Test database settings written by scripts/testdb-up.sh; source this file."
  for kv in \
    "KVEL_TEST_DB_DIR=$DIR" \
    "KVEL_TEST_MARIADB_HOST=127.0.0.1" "KVEL_TEST_MARIADB_PORT=$MARIADB_PORT" \
    "KVEL_TEST_MARIADB_USER=kvel" "KVEL_TEST_MARIADB_PASSWORD=$MARIADB_PASSWORD" \
    "KVEL_TEST_MARIADB_DATABASE=kvel_test" "KVEL_TEST_MARIADB_CA=$CERTS/ca.pem" \
    "KVEL_TEST_MARIADB_PID=$MARIADB_PID" \
    "KVEL_TEST_POSTGRES_HOST=127.0.0.1" "KVEL_TEST_POSTGRES_PORT=$PG_PORT" \
    "KVEL_TEST_POSTGRES_USER=kvel" "KVEL_TEST_POSTGRES_PASSWORD=$POSTGRES_PASSWORD" \
    "KVEL_TEST_POSTGRES_DATABASE=kvel_test" "KVEL_TEST_POSTGRES_CA=$CERTS/ca.pem" \
    "KVEL_TEST_POSTGRES_PID=$PG_PID" \
    "KVEL_TEST_TRICKY_USER=kvel_tricky" "KVEL_TEST_TRICKY_PASSWORD=$TRICKY_PASSWORD" \
    "KVEL_TEST_POSTGRES_TLS_USER=kvel_tls" "KVEL_TEST_POSTGRES_TLS_PASSWORD=$TLS_PASSWORD" \
    "KVEL_TEST_WRONG_CA=$CERTS/wrong-ca.pem"; do
    printf 'export %s=%q\n' "${kv%%=*}" "${kv#*=}"
  done
} >"$ENV"
echo "testdb-up: MariaDB on 127.0.0.1:$MARIADB_PORT (pid $MARIADB_PID), PostgreSQL on 127.0.0.1:$PG_PORT (pid $PG_PID); settings in $ENV"
