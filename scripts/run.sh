#!/usr/bin/env bash
# Installs what is missing, builds the suite into build/ and starts the configurator.
# On a machine without a display it runs under a virtual X server (xvfb-run) and saves a
# screenshot of the window to build/krvconfig.png after a few seconds, then keeps running
# until it is interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRV_BUILD_TESTS=OFF
cmake --build build

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "No display: starting krvconfig on a virtual X server."
    exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --on-virtual-display
fi
[[ "${1:-}" == "--on-virtual-display" ]] && virtual=1 || virtual=0

build/bin/krvconfig &
app=$!
trap 'kill $app 2>/dev/null || true' INT TERM
if ((virtual)); then
    sleep 3
    if command -v import >/dev/null 2>&1; then
        import -window root build/krvconfig.png && echo "Screenshot: build/krvconfig.png"
    fi
    echo "krvconfig runs on the virtual display (pid $app); Ctrl-C ends it."
fi
wait $app
