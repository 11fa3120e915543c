#!/bin/bash
# kvel-agent-installer's command line: the version line, the usage and its
# stream, each command's refusal of its arguments, and the account profile.
# None of these runs may create anything.
set -u
bin="$1"
dir=$(mktemp -d "${TMPDIR:-/tmp}/installer-cli.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail=0
usage="usage:
  kvel-agent-installer account-profile --config <absolute-path>
  kvel-agent-installer migrate --config <absolute-path> --manifest <absolute-path> (--nonce-file <protected-path> | --nonce-stdin)
  kvel-agent-installer recover --config <absolute-path>
  kvel-agent-installer version"

# expect <status> <stdout> <stderr> -- args...
expect() {
  local want_status="$1" want_out="$2" want_err="$3"
  shift 4
  local out err status
  out=$("$bin" "$@" 2>"$dir/err" </dev/null)
  status=$?
  err=$(cat "$dir/err")
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ]; then
    echo "FAIL: $* -> status $status, stdout [$out], stderr [$err]; want $want_status [$want_out] [$want_err]"
    fail=1
  fi
}

expect 0 "kvel-agent-installer 1.0.26" "" -- version
expect 0 "kvel-agent-installer 1.0.26" "" -- --version
expect 2 "" "$usage" -- version extra
expect 2 "" "$usage" --
expect 2 "" "$usage" -- nope
expect 2 "" "$usage" -- -config /a
for h in help --help -h; do expect 0 "$usage" "" -- $h; done
expect 2 "" "$usage" -- help me

m="invalid migrate arguments; use --help"
expect 2 "" "$m" -- migrate
expect 2 "" "$m" -- migrate --help
expect 2 "" "$m" -- migrate -h
expect 2 "" "$m" -- migrate --config /a.yaml --manifest /p/package-manifest.json
expect 2 "" "$m" -- migrate --config /a.yaml --manifest /p/package-manifest.json --nonce-stdin --nonce-file /n
expect 2 "" "$m" -- migrate --config /a.yaml --manifest /p/package-manifest.json --nonce-file rel/n
expect 2 "" "$m" -- migrate --config a.yaml --manifest /p/package-manifest.json --nonce-stdin
expect 2 "" "$m" -- migrate --config /a.yaml --manifest p/package-manifest.json --nonce-stdin
expect 2 "" "$m" -- migrate --config /a.yaml --nonce-stdin
expect 2 "" "$m" -- migrate --config /a.yaml --manifest /p/package-manifest.json --nonce-stdin extra
expect 2 "" "$m" -- migrate --config /a.yaml --manifest /p/package-manifest.json --nonce-stdin=maybe
expect 2 "" "$m" -- migrate --config /a.yaml --manifest /p/package-manifest.json --nonce-stdin --bogus
expect 2 "" "$m" -- migrate --config
r="invalid recover arguments; use --help"
expect 2 "" "$r" -- recover
expect 2 "" "$r" -- recover --help
expect 2 "" "$r" -- recover --config rel.yaml
expect 2 "" "$r" -- recover --config /a.yaml --manifest /p/package-manifest.json
expect 2 "" "$r" -- recover --config /a.yaml extra
a="invalid account-profile arguments; use --help"
expect 2 "" "$a" -- account-profile
expect 2 "" "$a" -- account-profile --config=
expect 2 "" "$a" -- account-profile -h
expect 2 "" "$a" -- account-profile --config /a.yaml --nonce-stdin

# Setup failures exit 1 with one line; the path is cleaned first.
expect 1 "" "installer recover setup failed: installer config file must be a bounded owner-only regular file" \
  -- recover --config "$dir/missing.yaml"
expect 1 "" "installer migrate setup failed: installer config file must be a bounded owner-only regular file" \
  -- migrate --config "$dir//missing.yaml" --manifest /p/package-manifest.json --nonce-stdin

cfg="$dir/installer.yaml"
cat >"$cfg" <<YAML
schema: welm-agent-installer-config/v1
agent_id: agent-1
service_id: svc-1
service_name: kvel-agent
bootstrap_service_name: kvel-agent-bootstrap
os: linux
arch: amd64
base_root: $dir/base
package_root: $dir/package
version: 1.0.26
release_id: 7
child_identity: svc_agent
child_uid: 991
child_gid: 991
legacy:
  config_path: $dir/legacy/agent-config.yaml
  token_path: $dir/legacy/token
  state_path: $dir/legacy/state
  journal_path: $dir/legacy/journal
  cursor_path: $dir/legacy/cursor
  log_path: $dir/legacy/agent.log
control:
  base_url: https://127.0.0.1:1
  channel: stable
YAML
chmod 0640 "$cfg"
expect 1 "" "installer account-profile setup failed: installer config file must be a bounded owner-only regular file" \
  -- account-profile --config "$cfg"
chmod 0600 "$cfg"
"$bin" account-profile --config "$dir/./installer.yaml" >"$dir/profile" 2>"$dir/err" </dev/null
status=$?
printf '%s\0' svc_agent 991 991 /home/svc_agent /usr/sbin/nologin >"$dir/want"
if [ "$status" != 0 ] || ! cmp -s "$dir/profile" "$dir/want" || [ -s "$dir/err" ]; then
  echo "FAIL: account-profile -> status $status, output $(od -c "$dir/profile" | head -3), stderr $(cat "$dir/err")"
  fail=1
fi
if "$bin" account-profile --config "$cfg" >/dev/full 2>"$dir/err"; then
  echo "FAIL: account-profile to a full device succeeded"
  fail=1
elif [ "$(cat "$dir/err")" != "installer account-profile output failed" ]; then
  echo "FAIL: account-profile to a full device: [$(cat "$dir/err")]"
  fail=1
fi
if [ -e "$dir/base" ]; then
  echo "FAIL: a command line run created the base root"
  fail=1
fi
exit $fail
