#!/usr/bin/env bash
# Installs what is missing, builds the suite with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-test/ and runs every test. Needs no display. Extra arguments go to ctest
# (for example: -R test_timer).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKRV_SANITIZE=ON -DKRV_WERROR=ON -DKRV_BUILD_BENCH=OFF
cmake --build build-test
cd build-test
ctest --output-on-failure --timeout 300 "$@"
