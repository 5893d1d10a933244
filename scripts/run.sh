#!/usr/bin/env bash
# Installs what is missing, builds the suite into build/, starts the printer emulator krvsim
# (serial link /dev/ttyKRV0, TCP 127.0.0.1:62002) and then the configurator. Closing the
# configurator stops the emulator. The configurator starts with the emulator's port selected
# (ttyKRV0, or its pseudo-terminal without root; or pick Ethernet, 127.0.0.1, port 62002): click
# "Установить Соединение".
#
# On a machine without a display both run on a virtual X server (xvfb-run); a screenshot of the
# window is saved to build/krvconfig.png after a few seconds. Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" != "--on-virtual-display" ]]; then
    bash scripts/install-deps.sh
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRV_BUILD_TESTS=OFF
    cmake --build build
    if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
        echo "No display: starting on a virtual X server."
        exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --on-virtual-display
    fi
fi

build/bin/krvsim --serial /dev/ttyKRV0 --tcp 127.0.0.1:62002 2> >(tee build/krvsim.out >&2) &
sim=$!
# The emulator prints the command that opens the configurator on its serial port (its
# pseudo-terminal when a normal user cannot make /dev/ttyKRV0): start exactly that.
for _ in $(seq 100); do
    grep -q "configure it with:" build/krvsim.out 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/.*configure it with: krvconfig --port //p' build/krvsim.out | head -n 1)
build/bin/krvconfig ${port:+--port "$port"} &
app=$!
stop() { kill "$app" 2>/dev/null || true; kill -INT "$sim" 2>/dev/null || true; }
trap stop INT TERM

if [[ "${1:-}" == "--on-virtual-display" ]]; then
    sleep 3
    import -window root build/krvconfig.png && echo "Screenshot of the configurator: build/krvconfig.png"
    echo "krvconfig (pid $app) and krvsim (pid $sim) run on the virtual display; Ctrl-C ends them."
fi
wait "$app" || true
kill -INT "$sim" 2>/dev/null || true
wait "$sim" 2>/dev/null || true
