#!/usr/bin/env bash
# Stops the test databases started by scripts/testdb-up.sh and removes DIR:
#
#   bash scripts/testdb-down.sh DIR
#
# The servers are stopped by the pids recorded in DIR/testdb.env (never by
# name); a server that does not stop within 20 s is killed.
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
DIR=$1
[ -d "$DIR" ] || exit 0

pids=()
if [ -f "$DIR/testdb.env" ]; then
  m=$(sed -n 's/^export KVEL_TEST_MARIADB_PID=\([0-9]*\)$/\1/p' "$DIR/testdb.env")
  p=$(sed -n 's/^export KVEL_TEST_POSTGRES_PID=\([0-9]*\)$/\1/p' "$DIR/testdb.env")
else
  # testdb-up.sh failed half-way: fall back to the servers' own pid files.
  m=$(cat "$DIR/mariadb/mysqld.pid" 2>/dev/null)
  base=$(cat "$DIR/aux-dir" 2>/dev/null || echo "$DIR")
  p=$(head -n 1 "$base/postgres/data/postmaster.pid" 2>/dev/null)
fi
# MariaDB shuts down cleanly on TERM; PostgreSQL's fast shutdown is INT.
[ -n "${m:-}" ] && kill -TERM "$m" 2>/dev/null && pids+=("$m")
[ -n "${p:-}" ] && kill -INT "$p" 2>/dev/null && pids+=("$p")

end=$(( $(date +%s) + 20 ))
for pid in "${pids[@]}"; do
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$end" ]; then
      kill -KILL "$pid" 2>/dev/null
      break
    fi
    sleep 0.1
  done
done
# A killed postmaster leaves its children to notice and exit on their own.
aux=$(cat "$DIR/aux-dir" 2>/dev/null)
case "$aux" in
  /tmp/kvel-testdb.*) rm -rf "$aux" ;;
esac
rm -rf "$DIR"
