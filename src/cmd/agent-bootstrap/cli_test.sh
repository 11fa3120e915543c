#!/bin/bash
# kvel-agent-bootstrap's command line: usage lines and exit statuses, the
# version line, and the start-up refusals of its configuration.
set -u
bin="$1"
dir=$(mktemp -d "${TMPDIR:-/tmp}/bootstrap-cli.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail=0
long="usage: kvel-agent-bootstrap run --config <absolute-path> | version"
short="usage: kvel-agent-bootstrap run --config <absolute-path>"

# expect <status> <stdout> <last stderr line> -- args...
expect() {
  local want_status="$1" want_out="$2" want_err="$3"
  shift 4
  local out err status
  out=$("$bin" "$@" 2>"$dir/err" </dev/null)
  status=$?
  err=$(tail -n 1 "$dir/err")
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ]; then
    echo "FAIL: $* -> status $status, stdout [$out], stderr [$err]; want $want_status [$want_out] [$want_err]"
    fail=1
  fi
}

expect 2 "" "$long" --
expect 2 "" "$long" -- help
expect 2 "" "$long" -- version extra
expect 2 "" "$short" -- run
expect 2 "" "$short" -- run --config=
expect 2 "" "$short" -- run --config /a/b.yaml extra
expect 2 "" "$short" -- run --nope
expect 0 "kvel-agent-bootstrap 1.0.28" "" -- --version
expect 0 "kvel-agent-bootstrap 1.0.28" "" -- version
expect 1 "" "bootstrap config: bootstrap config path must be absolute" -- run --config rel/bootstrap.yaml
expect 1 "" "bootstrap config: unsafe or oversized bootstrap file" -- run -config "$dir/missing.yaml"

token="$dir/supervisor.token"
printf '%s' "tok_0123456789abcdef0123456789abcdef" >"$token"
chmod 0600 "$token"
cat >"$dir/bootstrap.yaml" <<YAML
schema: welm-agent-bootstrap-config/v1
agent_id: agent-1
service_id: svc-1
base_root: $dir/base
service_name: agent
child_identity: kvel-agent
child_config_path: $dir/agent-config.yaml
child_uid: 4243
child_gid: 4243
control:
  base_url: https://control.example.test
  supervisor_token_file: $token
  credential_generation: 1
YAML
chmod 0640 "$token"
expect 1 "" "bootstrap config: supervisor token file permissions must be 0600" -- run --config "$dir/bootstrap.yaml"
chmod 0600 "$token"
# A store without a manifest: the installer has not run.
expect 1 "" "bootstrap runtime: active manifest: file does not exist" -- run --config "$dir/bootstrap.yaml"
if [ -e "$dir/base/instances" ] && find "$dir/base" -name runtime-ready.json | grep -q .; then
  echo "FAIL: a readiness marker was written"
  fail=1
fi
exit $fail
