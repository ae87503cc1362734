#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
export BUILD_DIR=${BUILD_DIR:-build}
scripts/build.sh -DNYX_BUILD_TESTS=ON "$@"
ctest --test-dir "$BUILD_DIR" -j"$(nproc)" --output-on-failure --timeout 900
