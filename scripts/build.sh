#!/usr/bin/env bash
# Builds tolve into build/ (installs the compiler and CMake from Debian's
# packages first when they are missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh
need_packages g++ cmake
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target tolve >/dev/null
echo "built: build/tolve"
