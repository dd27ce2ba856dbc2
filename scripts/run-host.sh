#!/usr/bin/env bash
# Installs what is needed, builds, and starts the host service. Without an X display it starts
# its own Xvfb first so that the service can run headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
export USER=${USER:-$(id -un)}
if [ -z "${DISPLAY:-}" ]; then
  dfile=$(mktemp)
  exec 3>"$dfile"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xpid=$!
  exec 3>&-
  trap 'kill $xpid 2>/dev/null' EXIT
  for _ in $(seq 1 200); do [ -s "$dfile" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$dfile" | tr -d '[:space:]')"
  rm -f "$dfile"
  echo "started Xvfb on $DISPLAY"
fi
echo "starting the QOV Host service (Ctrl+C ends it)"
./build/qov-host
