#!/usr/bin/env bash
# Installs what the tests need, builds tolve with its tests into build/ and
# runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/apt.sh
# Build tools and test libraries, then the real archivers and image tools
# the real-file tests make their fixtures with.
need_listed_packages scripts/test-packages.txt
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTOLVE_TESTS=ON >/dev/null
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
