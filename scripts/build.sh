#!/usr/bin/env bash
# Installs what is missing, builds everything, installs it into PREFIX
# (default: ./install), lists what was installed, then runs the control
# daemon's demo with the installed pemoctld (as root, in a private mount
# namespace, with stand-in services), then a real set-up with the installed
# pemodbsetup on a temporary installation root with Debian's PostgreSQL.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-$PWD/install}

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
cmake --install build/default --prefix "$prefix"
echo "installed into $prefix:"
find "$prefix" -type f | sort | sed 's/^/  /'
echo
bash scripts/demo-ctld.sh "$prefix/bin/pemoctld"
echo
bash scripts/demo-dbsetup.sh "$prefix/bin/pemodbsetup"
