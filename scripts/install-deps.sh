#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and non-interactive.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  build-essential cmake ninja-build pkg-config git ccache clang-format lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev openssl
  libfyaml-dev nlohmann-json3-dev libarchive-dev zlib1g-dev libutf8proc-dev libre2-dev libfmt-dev
  libacl1-dev acl
  libmariadb-dev mariadb-server mariadb-client
  libpq-dev postgresql postgresql-client
  unixodbc-dev unixodbc tdsodbc odbc-postgresql odbc-mariadb
  util-linux procps iproute2 ca-certificates
  systemd
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The Debian MariaDB and PostgreSQL packages may start their system services;
# the tests run their own throwaway servers, so those are left alone.
