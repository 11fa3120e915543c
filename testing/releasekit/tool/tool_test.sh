#!/bin/sh
# The development set end to end: a package signed with its private release
# key verifies against the trust material built into the tool, and a
# tampered archive does not.
set -eu
tool=$1
devset=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/kvel-release-tool-XXXXXX")
trap 'rm -rf "$dir"' EXIT
printf '#!/bin/sh\necho child\n' > "$dir/kvel-agent"
"$tool" package "$devset/release-active.pem" 2.0.1 "$dir/kvel-agent" "$dir/out" dev
archive="$dir/out/kvel-agent-child-v2.0.1-linux-amd64.tar.gz"
out=$("$tool" verify "$dir/out/release-descriptor.json" "$dir/out/release-descriptor.sig" "$archive")
case "$out" in "verified 2.0.1 "*) ;; *) echo "unexpected: $out"; exit 1 ;; esac
# The next key of the development set is not enabled for releases.
"$tool" package "$devset/release-next.pem" 2.0.1 "$dir/kvel-agent" "$dir/next" dev
if "$tool" verify "$dir/next/release-descriptor.json" "$dir/next/release-descriptor.sig" \
    "$dir/next/kvel-agent-child-v2.0.1-linux-amd64.tar.gz" 2> "$dir/err"; then
  echo "a package of the next key verified"; exit 1
fi
grep -q "next release key is not enabled" "$dir/err"
printf 'x' >> "$archive"
if "$tool" verify "$dir/out/release-descriptor.json" "$dir/out/release-descriptor.sig" "$archive" 2> "$dir/err"; then
  echo "a tampered archive verified"; exit 1
fi
grep -q "archive size mismatch or limit exceeded" "$dir/err"
echo ok
