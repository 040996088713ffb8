#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent: runs
# apt-get only for packages that are missing, and apt-get update only then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  locales libc-bin libc-dev-bin util-linux mount coreutils iproute2
  flex bison
  libssl-dev openssl ca-certificates
  libcurl4-openssl-dev libjansson-dev libtirpc-dev
  unixodbc unixodbc-dev odbc-postgresql postgresql-15
  python3 tzdata
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
