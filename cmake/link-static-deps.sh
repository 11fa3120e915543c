#!/bin/sh
# Link launcher for kvel-agent (see src/cmd/agent/CMakeLists.txt): runs the
# link command it is given with the gRPC, Abseil, protobuf, RE2, c-ares,
# libfyaml and utf8proc shared libraries replaced by their static archives,
# all libraries in one group so that the archives resolve each other in any
# order. Loading some 60 shared objects at every start costs more than the
# agent's own start-up; what remains shared (the database clients, curl,
# OpenSSL, libstdc++) is shared with other libraries of the system.
set -eu
static_of() {
  case "$1" in
  -lre2) name=re2 dir=/usr/lib/x86_64-linux-gnu ;;
  */libgrpc++.so* | */libgrpc.so* | */libgpr.so* | */libupb.so* | */libaddress_sorting.so* | */libcares.so* | \
    */libabsl_*.so* | */libprotobuf.so* | */libfyaml.so* | */libutf8proc.so* | */libre2.so*)
    dir=${1%/*}
    name=${1##*/lib}
    name=${name%%.so*}
    ;;
  *) return 1 ;;
  esac
  [ -f "$dir/lib$name.a" ] || return 1
  printf '%s\n' "$dir/lib$name.a"
}

grouped=0
first=1
for arg in "$@"; do
  if [ "$first" = 1 ]; then
    set --
    first=0
  fi
  if a=$(static_of "$arg"); then
    arg=$a
  fi
  case "$arg" in
  *.a | *.so | *.so.* | -l*)
    if [ "$grouped" = 0 ]; then
      set -- "$@" -Wl,--start-group
      grouped=1
    fi
    ;;
  esac
  set -- "$@" "$arg"
done
[ "$grouped" = 1 ] && set -- "$@" -Wl,--end-group
exec "$@"
