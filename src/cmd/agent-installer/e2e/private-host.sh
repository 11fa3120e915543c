#!/bin/sh
# Runs a test binary in a mount namespace of its own with empty tmpfs mounts
# on /run and /etc/systemd/system, so that a migration may write its drop-in
# and the supervisor its sockets without touching the host's. The binary sees
# KVEL_PRIVATE_HOST=1 then; as a non-root user, or where unshare is refused,
# it runs as it is and its tests skip.
if [ "$(id -u)" = 0 ] && [ -d /etc/systemd/system ] && unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o mode=0755 tmpfs /run && mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system &&
     KVEL_PRIVATE_HOST=1 exec "$@"' sh "$@"
fi
exec "$@"
