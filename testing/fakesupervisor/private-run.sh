#!/bin/sh
# Runs a test binary with a private, empty /run: in a mount namespace of its
# own with a tmpfs on /run, so that socket tests may create /run/welm-agent
# without touching the host's. The binary sees KVEL_PRIVATE_RUN=1 then; as
# a non-root user, or where unshare is refused, it runs as it is and its
# socket tests skip.
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o mode=0755 tmpfs /run && KVEL_PRIVATE_RUN=1 exec "$@"' sh "$@"
fi
exec "$@"
