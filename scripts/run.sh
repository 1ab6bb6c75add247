#!/usr/bin/env bash
# Installs what is missing (first run only), builds the viewer (Release) and runs it with the
# given options, songs and folders.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/build" --target plovrane
exec "$here/build/plovrane" "$@"
