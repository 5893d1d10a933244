#!/usr/bin/env bash
# Installs, on Debian 12 as root, every package that building, running and testing the suite
# needs. Quick when everything is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config
    qt6-base-dev qt6-serialport-dev libgl-dev     # Qt 6 Widgets, Network, Test, SerialPort
    libqt6svg6                                    # SVG window icons (image and icon plug-ins)
    qt6-translations-l10n                         # Qt's own buttons and dialogs in Russian
    help2man dpkg-dev file lintian appstream      # manual pages, the .deb and its checks
    libcups2-dev cups                             # printer queues (cups brings the serial backend)
    xvfb xauth fonts-dejavu-core                  # a virtual display and Cyrillic glyphs
    socat procps imagemagick                      # null-modem links, process checks, screenshots
    nftables                                      # lost packets in the network-namespace tests
    clang-format                                  # the formatting check of CI
    clang libclang-rt-14-dev                      # the fuzz targets (libFuzzer)
    ansible-core                                  # the fleet playbooks' test (ansible-playbook)
    bash-completion                               # the test of krvctl's completion in its loader
    nftables                                      # the guides' test: the firewall rule, in its own network
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
