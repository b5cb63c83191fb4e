#!/usr/bin/env bash
# The desktop client against a bare WebKitGTK window of the same size (bench/bare_window.cpp), on a
# virtual display of its own with openbox managing its windows, as a user's desktop does, each
# figure measured in the same run:
#   - start-up, in turns with the bare window, medians of RUNS launches each: from exec to the
#     window mapped (target at most 1.1x the bare window's) and to the splash drawn (at most 1.2x
#     the bare window's first paint);
#   - memory: the PSS of the client and its web processes on the idle main screen against the
#     bare window's (target at most 1.2x);
#   - idle, signed in on the main screen with its watches running, five figures: the CPU of the
#     client and its web processes over WINDOW seconds, in % of one core, beside the bare window's
#     and the timer window's (bare_window --timer: the same window whose page changes one text
#     node once a second, painted as the client's page is; what the connected ring's timer alone
#     costs) over the same seconds and as ratios to them, with the load average at the start and
#     the end of each window, and how often the client's threads and the timer window's were
#     woken a second (which the load moves less than the CPU time):
#       disconnected, shown                     (target at most 1.5 %)
#       disconnected, hidden to the tray        (target at most 0.3 %)
#       connected, shown                        (target at most 2 %, and at most 1.3x the timer
#                                                window)
#       connected, minimised                    (target at most 0.2 %)
#       connected, hidden to the tray           (target at most 0.2 %)
#     Hidden is the window closed as a user closes it (the tray keeps the client); minimised is
#     the window iconified by the window manager, as its minimise button does (checked in the
#     window's WM_STATE); shown again and connected through the tray menu's items, as a user picks
#     them.
#
#   bench/desktop.sh [RUNS [WINDOW]]      (defaults 15 and 30; RUNS 0 leaves out the start-up)
#
# The targets hold on a machine at a load average below 1: read the load printed beside each
# figure before reading the figure. The client is a release build whose branding points at the
# local demo backend (build/desktop-bench, configured and built when missing, with JOBS parallel
# jobs, default all cores). The backend (offering no update, so no dialog covers the main screen),
# the service's test program with the stand-in sing-box and a dry-run firewall, a session bus and
# a stand-in tray on it run for the benchmark; nothing leaves loopback. Prints each figure; exit
# code 1 when a target is missed, 2 when the scene cannot be set up.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-15}
window=${2:-30}
build=$root/build/desktop-bench
pki=$build/pki

# ---- build -------------------------------------------------------------------------------------
scripts/demo_branding "$pki"
port=$(sed -n 's|^api_base = "https://localhost:\([0-9]*\)/.*|\1|p' "$pki/velka.toml")
if [ ! -f "$build/CMakeCache.txt" ]; then
  lists=https://localhost:$port/lists
  cmake --preset release -B "$build" -DVELKA_BUILD_BENCH=ON -DVELKA_BUILD_TESTS=ON \
    -DVELKA_BRAND_FILE="$pki/velka.toml" -DVELKA_CA_CERT_DIR="$pki/ca" \
    -DVELKA_BLOCKLIST_ITDOG_URL="$lists/inside-raw.lst" \
    -DVELKA_BLOCKLIST_AF_IP_URL="$lists/allyouneed.lst" \
    -DVELKA_BLOCKLIST_AF_DOM_URL="$lists/domains.lst" \
    -DVELKA_ITDOG_RULE_SET_URL="$lists/russia_inside.srs" \
    -DVELKA_CHANNEL_ORIGIN="https://localhost:$port" \
    -DVELKA_SPEEDTEST_LATENCY_URL="https://localhost:$port/__down?bytes=0" \
    -DVELKA_TUNNEL_PING_TARGETS="127.0.0.1:$port" >/dev/null
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target velka_vpn velka-vpn-service-test fake-sing-box \
  velka-local-backend velka-status-notifier-host bare_window window_watch >/dev/null
client=$build/app/velka_vpn
bare=$build/bench/bare_window
watch=$build/bench/window_watch

# ---- the scene ----------------------------------------------------------------------------------
# Not in /tmp: run as root, the service runs sing-box contained, with a private /tmp of its own.
tmp=$(mktemp -d /var/tmp/velka-desktop-bench-XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

load() { cut -d' ' -f1-3 /proc/loadavg; }

exec 3< <(setsid Xvfb -displayfd 1 -screen 0 1600x900x24 -nolisten tcp 2>/dev/null & echo "pid $!"; wait)
read -r _ xvfb_pid <&3
read -r display <&3
pids+=("$xvfb_pid")
export DISPLAY=":$display"
# The window manager: minimising iconifies through it, as on a user's desktop.
mkdir -p "$tmp/wm-home"
HOME="$tmp/wm-home" XDG_CONFIG_HOME="$tmp/wm-home/.config" XDG_CACHE_HOME="$tmp/wm-home/.cache" \
  setsid openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
  echo "desktop bench: the window manager did not start" >&2
  exit 2
fi

mkdir -p "$tmp/bin" "$tmp/runtime" "$tmp/client-home" "$tmp/bare-home" "$tmp/timer-home" \
  "$tmp/singbox" "$tmp/run"
chmod 700 "$tmp/runtime"
# The desktop's openers: nothing is registered or opened.
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/xdg-mime"
cp "$tmp/bin/xdg-mime" "$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-mime" "$tmp/bin/xdg-open"
# A copy: the service runs only a sing-box that no other user can change.
cp "$build/tests/fixtures/fake_sing_box/fake-sing-box" "$tmp/singbox/sing-box"

bus_started=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
bus=$(sed -n 1p <<<"$bus_started")
pids+=("$(sed -n 2p <<<"$bus_started")")
# The desktop's tray: the client hides its window there when it is closed.
exec 4< <(DBUS_SESSION_BUS_ADDRESS="$bus" \
  setsid "$build/tests/fixtures/status_notifier_host/velka-status-notifier-host" 2>/dev/null &
  echo "pid $!"; wait)
read -r _ tray_pid <&4
pids+=("$tray_pid")
read -r tray_ready <&4
if [ "$tray_ready" != ready ]; then
  echo "desktop bench: the stand-in tray did not start" >&2
  exit 2
fi

# No update on offer: its dialog would cover the main screen that is measured.
echo '[{"method": "GET", "path": "/win-update", "replies": [{"status": 204}]}]' >"$tmp/no-update.json"
setsid "$build/tests/fixtures/local_backend/velka-local-backend" --script "$tmp/no-update.json" \
  "$pki/backend.crt" "$pki/backend.key" "$port" >"$tmp/backend.log" 2>&1 &
pids+=($!)
socket=$tmp/run/velka-vpn.sock
VELKA_SOCKET_PATH="$socket" VELKA_SERVICE_DIR="$tmp/service" VELKA_SINGBOX_DIR="$tmp/singbox" \
  VELKA_FIREWALL=dry-run VELKA_CLIENT_UID="$(id -u)" \
  setsid "$build/tests/fixtures/service_test_program/velka-vpn-service-test" >"$tmp/service.log" \
  2>&1 &
service_pid=$!
pids+=("$service_pid")
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done

# Each program with a home of its own, as on a user's desktop (the web view's data stays between
# runs); no accessibility bus, X11.
program_env() {
  local home=$1
  env HOME="$home" LOCALAPPDATA="$home/data" XDG_RUNTIME_DIR="$tmp/runtime" \
    XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" PATH="$tmp/bin:$PATH" DBUS_SESSION_BUS_ADDRESS="$bus" \
    VELKA_SOCKET_PATH="$socket" VELKA_SINGBOX_DIR="$tmp/singbox" NO_AT_BRIDGE=1 GDK_BACKEND=x11 "${@:2}"
}

# Starts a program whose window has the title TITLE through the window watch; sets started_pid,
# mapped_ms and drawn_ms.
launch() {
  local home=$1 title=$2
  shift 2
  local out
  out=$(program_env "$home" "$watch" start "$title" "$@")
  started_pid=$(sed -n 's/^pid //p' <<<"$out")
  mapped_ms=$(sed -n 's/^mapped //p' <<<"$out")
  drawn_ms=$(sed -n 's/^drawn //p' <<<"$out")
  if [ -z "$drawn_ms" ]; then
    echo "desktop bench: $* did not draw its window: $out" >&2
    kill -- "-$started_pid" 2>/dev/null || true
    exit 2
  fi
}

# Ends a program started by launch, with everything it started, and waits until it is gone.
finish() {
  local pid=$1
  kill -- "-$pid" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 -- "-$pid" 2>/dev/null || true
}

# The process and every process below it.
tree() {
  local all
  all=$(ps -e -o pid=,ppid=)
  awk -v top="$1" '{ parent[$1] = $2 } END {
      want[top] = 1; grew = 1
      while (grew) { grew = 0; for (p in parent) if (!(p in want) && (parent[p] in want)) { want[p] = 1; grew = 1 } }
      for (p in want) print p }' <<<"$all"
}

# CPU time (user and system) of each process of a tree in clock ticks: "TICKS NAME" lines.
ticks_each() {
  local pid fields
  for pid in $(tree "$1"); do
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    echo "$(awk '{print $12 + $13}' <<<"$fields") $(cat "/proc/$pid/comm" 2>/dev/null)"
  done
}

# CPU time (user and system) of a tree in clock ticks, from ticks_each's lines.
ticks() { awk '{ total += $1 } END { print total + 0 }'; }

# How often each thread of a tree has slept and been woken (its voluntary context switches, a count
# that the machine's load changes far less than the CPU time): "TID COUNT" lines.
wakeups_each() {
  local pid
  for pid in $(tree "$1"); do
    awk '/^Pid:/ { tid = $2 } /^voluntary_ctxt_switches/ { print tid, $2 }' \
      "/proc/$pid/task/"*/status 2>/dev/null
  done
}

# Wake-ups a second between two wakeups_each listings: a thread that started in between counts
# whole, one that ended is left out.
wakeup_rate() {
  awk -v s="$window" 'FNR == NR { before[$1] = $2; next } { total += $2 - before[$1] }
    END { printf "%.1f", total / s }' <(echo "$1") <(echo "$2")
}

# PSS of a tree in kB.
pss() {
  local total=0 pid kb
  for pid in $(tree "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
# Sets `word` to met or missed; a miss makes the exit code 1.
check() { if at_most "$1" "$2"; then word=met; else word=missed; met=0; fi; }
met=1

# ---- start-up ----------------------------------------------------------------------------------
# The first launch of each fills its web view's data and caches, as a user's first start does;
# the runs that count come after. The client signs in once by the demo's link, so later launches
# start signed in.
launch "$tmp/bare-home" "Velka VPN" "$bare"
finish "$started_pid"
launch "$tmp/client-home" "Velka VPN" "$client" "velkavpn://auth?token=demo-link&brand=velka"
# Signed in once the session is stored (the encrypted file where no keyring answers).
for _ in $(seq 100); do
  [ -e "$tmp/client-home/data/VelkaVPN/credentials/device-jwt.secret" ] && break
  sleep 0.1
done
sleep 2
finish "$started_pid"

if [ "$runs" -gt 0 ]; then
  client_map=() client_draw=() bare_map=() bare_draw=()
  for i in $(seq "$runs"); do
    # Who goes first alternates, so both meet the same load of the machine.
    for who in $( ((i % 2)) && echo "bare client" || echo "client bare"); do
      if [ "$who" = bare ]; then
        launch "$tmp/bare-home" "Velka VPN" "$bare"
        bare_map+=("$mapped_ms") bare_draw+=("$drawn_ms")
      else
        launch "$tmp/client-home" "Velka VPN" "$client"
        client_map+=("$mapped_ms") client_draw+=("$drawn_ms")
      fi
      finish "$started_pid"
    done
  done
  cm=$(printf '%s\n' "${client_map[@]}" | median)
  bm=$(printf '%s\n' "${bare_map[@]}" | median)
  cd_=$(printf '%s\n' "${client_draw[@]}" | median)
  bd=$(printf '%s\n' "${bare_draw[@]}" | median)
  echo "start-up, medians of $runs launches each (load average $(load)):"
  check "$(ratio "$cm" "$bm")" 1.10
  echo "  exec to window mapped: client ${cm} ms, bare window ${bm} ms, ratio $(ratio "$cm" "$bm")" \
    "(target at most 1.10: $word)"
  check "$(ratio "$cd_" "$bd")" 1.20
  echo "  exec to splash drawn:  client ${cd_} ms, bare window's first paint ${bd} ms, ratio" \
    "$(ratio "$cd_" "$bd") (target at most 1.20: $word)"

fi

# ---- memory and idle ---------------------------------------------------------------------------
# The bare window under a title of its own, so that closing the client's never reaches it.
launch "$tmp/bare-home" "bare window" "$bare" "bare window"
bare_pid=$started_pid
launch "$tmp/timer-home" "timer window" "$bare" --timer "timer window"
timer_pid=$started_pid
launch "$tmp/client-home" "Velka VPN" "$client"
client_pid=$started_pid
# The main screen's first loads (account, locations, notifications, the update check) settle, and
# the core's first support question (20 s after the start) has announced the demo's old operator
# reply.
sleep 25

client_pss=$(pss "$client_pid")
bare_pss=$(pss "$bare_pid")
echo "memory on the idle main screen (load average $(load)):"
check "$(ratio "$client_pss" "$bare_pss")" 1.20
echo "  PSS of the client and its web processes $((client_pss / 1024)) MB, bare window" \
  "$((bare_pss / 1024)) MB, ratio $(ratio "$client_pss" "$bare_pss") (target at most 1.20: $word)"

hz=$(getconf CLK_TCK)
percent() { awk -v t="$1" -v hz="$hz" -v s="$window" 'BEGIN { printf "%.2f", 100 * t / hz / s }'; }
# The ratio of two tick counts, or a note when the reference spent less than a clock tick in the
# whole window (the bare window may).
times() {
  if [ "$2" -gt 0 ]; then echo "client $(ratio "$1" "$2")x the $3"; else echo "the $3 below one clock tick"; fi
}

# CPU of the three trees over the same WINDOW seconds, printed under TITLE with the load average at
# both ends and checked against TARGET (% of one core) and, when given, against TIMES_TARGET (the
# client's CPU at most that many times the timer window's).
idle() {
  local title=$1 target=$2 times_target=${3:-} c0 b0 t0 c1 b1 t1 load0 each0 each1 cw0 cw1 tw0 tw1
  load0=$(load)
  each0=$(ticks_each "$client_pid") b0=$(ticks_each "$bare_pid" | ticks)
  t0=$(ticks_each "$timer_pid" | ticks)
  cw0=$(wakeups_each "$client_pid") tw0=$(wakeups_each "$timer_pid")
  sleep "$window"
  each1=$(ticks_each "$client_pid") b1=$(ticks_each "$bare_pid" | ticks)
  t1=$(ticks_each "$timer_pid" | ticks)
  cw1=$(wakeups_each "$client_pid") tw1=$(wakeups_each "$timer_pid")
  c0=$(ticks <<<"$each0") c1=$(ticks <<<"$each1")
  local client_cpu
  client_cpu=$(percent $((c1 - c0)))
  check "$client_cpu" "$target"
  printf '  %-32s client %5s %% (target at most %s: %s), bare window %5s %%, timer window %5s %%;' \
    "$title" "$client_cpu" "$target" "$word" "$(percent $((b1 - b0)))" "$(percent $((t1 - t0)))"
  printf ' load average %s at the start, %s at the end\n' "$load0" "$(load)"
  printf '    %s, %s' "$(times $((c1 - c0)) $((b1 - b0)) "bare window")" \
    "$(times $((c1 - c0)) $((t1 - t0)) "timer window")"
  if [ -n "$times_target" ]; then
    if [ $((t1 - t0)) -gt 0 ]; then
      check "$(ratio $((c1 - c0)) $((t1 - t0)))" "$times_target"
    else
      word=missed met=0
    fi
    printf ' (target at most %sx the timer window: %s)' "$times_target" "$word"
  fi
  echo
  local cw tw
  cw=$(wakeup_rate "$cw0" "$cw1") tw=$(wakeup_rate "$tw0" "$tw1")
  printf '    wake-ups a second: client %s, timer window %s' "$cw" "$tw"
  if at_most 0.1 "$tw"; then printf ' (%sx)' "$(ratio "$cw" "$tw")"; fi
  echo
  # Where it went, by process name (a process that started within the window counts whole).
  printf '    by process:'
  awk -v hz="$hz" -v s="$window" 'FNR == NR { before[$2] += $1; next } { after[$2] += $1 }
    END { for (n in after) printf " %s %.2f %%", n, 100 * (after[n] - before[n]) / hz / s; print "" }' \
    <(echo "$each0") <(echo "$each1")
}

# Where the client's tray lives on the session bus: "NAME PATH" of its menu. The stand-in tray keeps
# the items of clients that have ended too: the newest one that answers is the running client's.
tray_menu_object() {
  local item name path menu
  for item in $(DBUS_SESSION_BUS_ADDRESS="$bus" gdbus call --session \
      --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
      --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
      RegisteredStatusNotifierItems | grep -o "'[^']*'" | tr -d "'" | tac); do
    name=${item%%/*}
    path=/${item#*/}
    [ "$path" = "/$item" ] && path=/StatusNotifierItem
    menu=$(DBUS_SESSION_BUS_ADDRESS="$bus" gdbus call --session --dest "$name" \
      --object-path "$path" --method org.freedesktop.DBus.Properties.Get \
      org.kde.StatusNotifierItem Menu 2>/dev/null | grep -o "objectpath '[^']*'" | cut -d"'" -f2)
    if [ -n "$menu" ]; then
      echo "$name $menu"
      return 0
    fi
  done
  return 1
}

# Picks the tray menu's item labelled LABEL, as a click on it does.
tray_pick() {
  local label=$1 object id
  object=$(tray_menu_object) || { echo "desktop bench: the client has no tray item" >&2; exit 2; }
  set -- $object
  id=$(DBUS_SESSION_BUS_ADDRESS="$bus" gdbus call --session --dest "$1" --object-path "$2" \
    --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' "['label']" |
    grep -o "([0-9]*, {'label': <'$label'>" | grep -o '[0-9]*' | head -1)
  if [ -z "$id" ]; then
    echo "desktop bench: the tray menu has no item $label" >&2
    exit 2
  fi
  DBUS_SESSION_BUS_ADDRESS="$bus" gdbus call --session --dest "$1" --object-path "$2" \
    --method com.canonical.dbusmenu.Event "$id" "'clicked'" '<int32 0>' 0 >/dev/null
}

# True while the service runs the stand-in sing-box.
tunnel_up() {
  local pid
  for pid in $(tree "$service_pid"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sing-box ] && return 0
  done
  return 1
}

# Waits until the client's window is viewable (shown) or not (hidden).
window_is() {
  local want=$1 seen
  for _ in $(seq 200); do
    seen=$(DISPLAY="$DISPLAY" xdotool search --onlyvisible --name '^Velka VPN$' 2>/dev/null || true)
    if { [ "$want" = shown ] && [ -n "$seen" ]; } || { [ "$want" = hidden ] && [ -z "$seen" ]; }; then
      return 0
    fi
    sleep 0.1
  done
  echo "desktop bench: the client's window is not $want" >&2
  exit 2
}

# Whether the window manager holds the client's window iconified (its WM_STATE).
window_iconic() {
  local id
  for id in $(xdotool search --name '^Velka VPN$' 2>/dev/null); do
    xprop -id "$id" WM_STATE 2>/dev/null | grep -q 'window state: Iconic' && return 0
  done
  return 1
}

# Minimises the client's window as the window manager's button does; as after hide, the window
# measures what follows the web view's release of what it held for drawing, which comes later for
# an iconified window than for a hidden one: after a window shown for 45 s it still fell 12 to 40
# s after the iconify (0.40 % over those 30 s, 0.20-0.23 % in the next).
minimise() {
  program_env "$tmp/client-home" "$watch" minimise "Velka VPN"
  window_is hidden
  for _ in $(seq 50); do window_iconic && break; sleep 0.1; done
  if ! window_iconic; then
    echo "desktop bench: the client's window is not iconified" >&2
    exit 2
  fi
  sleep 45
}

# Closes the client's window as a user does; the tray keeps the client. A few seconds after its
# page is hidden the web view releases what it held for drawing (a burst of a few tens of
# milliseconds, once); the window measures what follows, the hidden client's waiting.
hide() {
  program_env "$tmp/client-home" "$watch" close "Velka VPN"
  window_is hidden
  sleep 10
}

echo "idle on the main screen, signed in, CPU of one core over ${window} s each:"
idle "disconnected, shown:" 1.5
hide
idle "disconnected, hidden to the tray:" 0.3

tray_pick "Показать"
window_is shown
tray_pick "Подключить"
deadline=$((SECONDS + 60))
until tunnel_up || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.2; done
if ! tunnel_up; then
  echo "desktop bench: the client did not connect (app.log:" \
    "$tmp/client-home/data/VelkaVPN/logs/app.log)" >&2
  tail -20 "$tmp/client-home/data/VelkaVPN/logs/app.log" >&2 || true
  exit 2
fi
# The connect's own checks (the service's state, the traffic probe) settle.
sleep 15
idle "connected, shown:" 2 1.3
minimise
idle "connected, minimised:" 0.2
window_iconic || { echo "desktop bench: the window was restored while measured" >&2; met=0; }
tray_pick "Показать"
window_is shown
hide
idle "connected, hidden to the tray:" 0.2
tunnel_up || { echo "desktop bench: the tunnel went down while measured" >&2; met=0; }

tray_pick "Отключить"
deadline=$((SECONDS + 30))
while tunnel_up && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
finish "$client_pid"
finish "$bare_pid"
finish "$timer_pid"
[ "$met" = 1 ]
