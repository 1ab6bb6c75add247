#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite: once as a normal build and
# once under AddressSanitizer + UndefinedBehaviorSanitizer, then the player, the load queue,
# the watched commands, the download, listing and song-loading concurrency tests, the notes
# file's waits and the end-to-end tests of the real viewer under ThreadSanitizer. The end-to-end
# tests fail on any sanitizer report in the viewer's standard error. The normal build is made for
# the CPU level cmake finds (x86-64-v3 where the machine has it), the AddressSanitizer one for
# the baseline level; its tests compare what the two viewers print about the same songs.
# Exits non-zero on any failure.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/setup.sh"
jobs=$(nproc)

suite() {  # build folder, ctest filter, cmake options...; SUITE_TARGETS="a b" builds only those
  local dir=$1 filter=$2 targets=${SUITE_TARGETS:-}; shift 2
  cmake -S "$here" -B "$here/$dir" -G Ninja "$@" >/dev/null
  # shellcheck disable=SC2086  # one word per target
  cmake --build "$here/$dir" -j "$jobs" ${targets:+--target $targets}
  # -noreset: the server stays up between clients, so a viewer starting just as the last
  # one leaves is not turned away while the server resets.
  local xlog="$here/$dir/xvfb.log"
  (cd "$here/$dir" && xvfb-run -a -e "$xlog" -s "-screen 0 1920x1080x24 -noreset" \
      ctest --output-on-failure -j "$jobs" ${filter:+-R "$filter"}) || {
    echo "--- X server log ($dir)"; tail -n 40 "$xlog" 2>/dev/null; return 1; }
}

suite build "" -DCMAKE_BUILD_TYPE=Release -DPLOVRANE_CPU_LEVEL=auto
PLOVRANE_OTHER_BUILD="$here/build/plovrane" \
  suite build-asan "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCOPE_SANITIZE=ON -DSCOPE_BENCH=OFF -DPLOVRANE_CPU_LEVEL=baseline
SUITE_TARGETS="player_test youtube_audio_test youtube_lists_test shell_test load_pipeline_test window_test frame_test note_editor_e2e_test startup_test notes_test" \
  suite build-tsan "^(Player[A-Za-z]*|LoadQueue|Program|NoteEditorProgram|FrameShot|Binary|WatchedCommand|NotesFile|[A-Za-z]*Concurrency)\\." \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCOPE_TSAN=ON -DSCOPE_BENCH=OFF
