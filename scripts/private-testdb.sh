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
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/kvel-private-db-XXXXXX") || exit 1
trap 'bash "$root/scripts/testdb-down.sh" "$dir"' EXIT
trap 'exit 143' TERM INT
if ! bash "$root/scripts/testdb-up.sh" "$dir"; then
  echo "private-testdb: the test servers did not start" >&2
  [ "${KVEL_REQUIRE_TEST_DB:-0}" = 1 ] && exit 1
  exit 77
fi
# shellcheck disable=SC1091
source "$dir/testdb.env"
"$@"
