#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: once as a normal build and
# once under AddressSanitizer + UndefinedBehaviorSanitizer, then the player and concurrency
# tests under ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/setup.sh"
jobs=$(nproc)

suite() {  # build folder, ctest filter, cmake options...; SUITE_TARGET=name builds only that target
  local dir=$1 filter=$2 target=${SUITE_TARGET:-}; shift 2
  cmake -S "$here" -B "$here/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$here/$dir" -j "$jobs" ${target:+--target "$target"}
  (cd "$here/$dir" && xvfb-run -a -s "-screen 0 1920x1080x24" \
      ctest --output-on-failure -j "$jobs" ${filter:+-R "$filter"})
}

suite build "" -DCMAKE_BUILD_TYPE=Release
suite build-asan "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCOPE_SANITIZE=ON -DSCOPE_BENCH=OFF
SUITE_TARGET=player_test suite build-tsan "Player|Concurrency" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCOPE_TSAN=ON -DSCOPE_BENCH=OFF
