#!/usr/bin/env bash
# Builds everything under AddressSanitizer + UndefinedBehaviorSanitizer in build/asan and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-packages
cmake --workflow --preset test
