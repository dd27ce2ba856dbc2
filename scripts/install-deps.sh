#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing QOV Host needs.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# x11vnc and tigervnc-scraping-server (x0vncserver) only serve bench_screen, as the peers it measures this system
# against; libxdamage-dev is for the screen capture.
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake pkg-config git ca-certificates \
  qtbase5-dev qtbase5-dev-tools qttools5-dev qttools5-dev-tools libqt5svg5-dev libqt5svg5 \
  libssl-dev zlib1g-dev libx11-dev libxtst-dev libxext-dev libxrandr-dev libxfixes-dev libxdamage-dev \
  libbenchmark-dev fonts-dejavu-core \
  xvfb xauth xdotool x11-utils x11-xkb-utils x11-xserver-utils \
  trayer \
  x11vnc tigervnc-scraping-server \
  gdb \
  util-linux iproute2 procps openssl >/dev/null
