#!/usr/bin/env bash
# Configures and builds dbdrop: scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
# BUILD_DIR defaults to build/ in the repository; a first argument starting with "-" is a cmake argument.
set -euo pipefail

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$root/build
if [[ $# -gt 0 && $1 != -* ]]; then
  build_dir=$1
  shift
fi

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j "$(nproc)"
