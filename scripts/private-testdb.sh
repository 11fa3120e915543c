#!/usr/bin/env bash
# Runs a command against MariaDB and PostgreSQL servers of its own, started
# for it under TMPDIR and stopped after it, instead of the shared ones named
# by the environment. A test that restarts or otherwise disturbs its servers
# can then run beside the others.
#
#   bash scripts/private-testdb.sh COMMAND [ARG...]
#
# When the servers cannot be started the command is not run: exit 77 (ctest's
# skip status), or 1 with KVEL_REQUIRE_TEST_DB=1.
#
# The servers never outlive this script: a signal it can catch stops them on
# the way out, and for one it cannot (ctest's SIGKILL at a time-out) a
# watchdog outside its process tree waits on a lock this script holds and
# stops them once the lock is released by its death.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/kvel-private-db-XXXXXX") || exit 1
trap 'bash "$root/scripts/testdb-down.sh" "$dir"' EXIT
trap 'exit 143' TERM INT HUP QUIT PIPE

# The lock: held on an open descriptor of this shell only (every command
# below runs with it closed, so no server or test process keeps it alive).
lockfile=$dir/owner.lock
exec {lock}>"$lockfile" || exit 1
flock -x "$lock" || exit 1
# The watchdog opens the lock file before it waits, so the file may go with
# $dir; setsid and the inner background start leave it orphaned, out of the
# process tree that a time-out kills, and it keeps no output pipe open.
(
  setsid bash -c 'exec 9<"$1" || exit 0; flock -x 9; bash "$2/scripts/testdb-down.sh" "$3"' \
    private-testdb-watchdog "$lockfile" "$root" "$dir" </dev/null >/dev/null 2>&1 {lock}>&- &
) {lock}>&-

if ! bash "$root/scripts/testdb-up.sh" "$dir" {lock}>&-; then
  echo "private-testdb: the test servers did not start" >&2
  [ "${KVEL_REQUIRE_TEST_DB:-0}" = 1 ] && exit 1
  exit 77
fi
# shellcheck disable=SC1091
source "$dir/testdb.env"
"$@" {lock}>&-
