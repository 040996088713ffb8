#!/usr/bin/env bash
# Installs what is missing, builds everything and installs it into PREFIX
# (default: ./install), then lists what was installed.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-$PWD/install}

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
cmake --install build/default --prefix "$prefix"
echo "installed into $prefix:"
find "$prefix" -type f | sort
