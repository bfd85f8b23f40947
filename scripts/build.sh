#!/usr/bin/env bash
# Builds the programs tolve and tolve-batch, and the libraries, into build/
# (TOLVE_BUILD=DIR for another directory), installing the compiler and
# CMake from Debian's packages first when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/apt.sh
source scripts/apt.sh
need_packages g++ cmake
build=${TOLVE_BUILD:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
echo "built: $build/tolve $build/tolve-batch"
