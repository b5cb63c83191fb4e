#!/usr/bin/env bash
# Time from starting velka_vpn to its window being visible, on a virtual display of its own.
#   bench/startup.sh [PROGRAM] [RUNS]
# PROGRAM defaults to the release build (built here when missing); RUNS to 5. Prints each run and
# the median in milliseconds. The web view's data stays from run 2 on, as on a user's machine.
# Backend requests go to a closed loopback proxy, so nothing leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/release/app/velka_vpn}
runs=${2:-5}
if [ ! -x "$program" ]; then
  cmake --preset release >/dev/null
  cmake --build build/release -j 4 --target velka_vpn >/dev/null
fi

tmp=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null & echo "pid $!"; wait)
read -r _ xvfb_pid <&3
read -r display <&3
export DISPLAY=":$display"

mkdir -p "$tmp/bin" "$tmp/runtime" "$tmp/home"
chmod 700 "$tmp/runtime"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/xdg-mime"
chmod +x "$tmp/bin/xdg-mime"

times=()
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  env HOME="$tmp/home" LOCALAPPDATA="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" \
    XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
    PATH="$tmp/bin:$PATH" VELKA_SOCKET_PATH="$tmp/none.sock" NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
    https_proxy=http://127.0.0.1:9 no_proxy= \
    setsid dbus-run-session -- "$program" >/dev/null 2>&1 &
  pid=$!
  until xdotool search --onlyvisible --name '^Velka VPN$' >/dev/null 2>&1; do
    sleep 0.005
    kill -0 "$pid" 2>/dev/null || { echo "run $i: the client ended before showing its window"; exit 1; }
  done
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  times+=("$ms")
  echo "run $i: ${ms} ms"
  # The client, its web processes and the session bus go together.
  kill -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
echo "start to visible window: median ${median} ms over $runs runs"
