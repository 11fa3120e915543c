#!/bin/sh
# dev-trust-set writes private keys that only their owner can read, from the
# first moment, and never through a link or over an existing file.
set -eu
tool=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/kvel-devset-XXXXXX")
trap 'rm -rf "$dir"' EXIT
mode() { stat -c %a "$1"; }

# With a umask that would leave files readable by everyone.
(umask 000 && "$tool" dev-trust-set "$dir/pub" "$dir/priv" 1)
for k in recovery.pem release-active.pem release-next.pem; do
  [ "$(mode "$dir/priv/$k")" = 600 ] || { echo "$k: mode $(mode "$dir/priv/$k")"; exit 1; }
done
for f in trust-policy.json trust-policy.sig recovery-root-public.pem; do
  [ "$(mode "$dir/pub/$f")" = 644 ] || { echo "$f: mode $(mode "$dir/pub/$f")"; exit 1; }
done

# Existing keys are not overwritten.
before=$(cat "$dir/priv/recovery.pem")
if "$tool" dev-trust-set "$dir/pub" "$dir/priv" 2 2>"$dir/err"; then echo "overwrote existing keys"; exit 1; fi
[ "$(cat "$dir/priv/recovery.pem")" = "$before" ] || { echo "existing key changed"; exit 1; }

# A link planted at a key path is not followed.
mkdir "$dir/priv2"
printf 'victim\n' > "$dir/victim"
chmod 644 "$dir/victim"
ln -s "$dir/victim" "$dir/priv2/recovery.pem"
if "$tool" dev-trust-set "$dir/pub2" "$dir/priv2" 1 2>"$dir/err"; then echo "wrote through a link"; exit 1; fi
[ "$(cat "$dir/victim")" = victim ] && [ "$(mode "$dir/victim")" = 644 ] || { echo "link target changed"; exit 1; }

# Nor is a private directory that is a link.
mkdir "$dir/elsewhere"
ln -s "$dir/elsewhere" "$dir/priv3"
if "$tool" dev-trust-set "$dir/pub3" "$dir/priv3" 1 2>"$dir/err"; then echo "used a linked private directory"; exit 1; fi
[ -z "$(ls -A "$dir/elsewhere")" ] || { echo "keys written through a linked directory"; exit 1; }
echo ok
