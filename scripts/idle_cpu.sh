#!/usr/bin/env bash
# idle_cpu.sh: how much of a core the program uses at rest, page by page.
#
#   scripts/idle_cpu.sh [--plain] [--window SECONDS] [--settle SECONDS] [--rate HZ] [--perf DIR]
#
# Inside the private test network of scripts/e2e_env.sh (the script enters it by itself) a
# one-arm simulated controller streams the state of a still arm (--rate frames a second, 50 by
# default); the program starts on a virtual X server of its own, on a first start. The script
# clicks its way through the program as a person would (xdotool, finding each control in the
# diagnostics run's ui.json): the guided tour's welcome card, the connection page, the connect
# button, every tab of the connected arm, the status bar's dialogs over the joint page and the
# tour over it. At each stop it waits --settle seconds (2) after the click and reads the
# program's CPU time (utime + stime of /proc/<pid>/stat: every thread) over --window seconds
# (10), and prints a table: percent of one core at each stop.
#
# The diagnostics run renews ui.json every 200 ms, which costs the program something of its own.
# With --plain the same clicks are replayed a second time at the places the first run found, in
# a run without diagnostics, and the table gets a second column: the program as an operator
# runs it.
#
# Before the runs, the floor: a bare WebSocket client of the same controller's stream
# (build/bench/bench_bare_state_client) that takes the frames off the socket and does nothing with
# them, measured over the same window; the table's last column is each stop against it.
#
# With --perf DIR, each window is also recorded by `perf record` (call graphs) into
# DIR/<run>-<stop>.data, for `perf report -i`; the numbers then include perf's own cost.
#
# Needs the build (PALOMET_BUILD_DIR, else ./build), Xvfb, xdotool and jq. Prints the table on
# standard output; the programs' output is kept under the work folder it names on stderr.
set -euo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
ROOT=$(dirname "$(dirname "$SELF")")
BUILD=$(readlink -f "${PALOMET_BUILD_DIR:-$ROOT/build}")
WINDOW=10
SETTLE=2
RATE=50
PLAIN=0
PERF=
while [ $# -gt 0 ]; do
  case "$1" in
    --plain) PLAIN=1 ;;
    --window) WINDOW=$2; shift ;;
    --settle) SETTLE=$2; shift ;;
    --rate) RATE=$2; shift ;;
    --perf) PERF=$(mkdir -p "$2" && readlink -f "$2"); shift ;;
    -h|--help) sed -n '2,23p' "$SELF"; exit 0 ;;
    *) echo "idle_cpu: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "${E2E_DIR:-}" ]; then
  exec "$ROOT/scripts/e2e_env.sh" -- "$SELF" "$@" $([ $PLAIN = 1 ] && echo --plain) \
    --window "$WINDOW" --settle "$SETTLE" --rate "$RATE" ${PERF:+--perf "$PERF"}
fi

for tool in Xvfb xdotool jq; do
  command -v $tool >/dev/null || { echo "idle_cpu: needs $tool" >&2; exit 1; }
done
PROGRAM=$BUILD/station/palomet
SIM=$BUILD/tools/arm_sim/arm_sim
FLOOR=$BUILD/bench/bench_bare_state_client
[ -x "$PROGRAM" ] && [ -x "$SIM" ] && [ -x "$FLOOR" ] ||
  { echo "idle_cpu: build palomet, arm_sim and bench_bare_state_client first" >&2; exit 1; }

WORK=$(mktemp -d /tmp/idle_cpu.XXXXXX)
echo "idle_cpu: work folder $WORK" >&2
TICK=$(getconf CLK_TCK)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# ---- the simulated controller, its commands through a pipe ------------------------------------
# start_sim: a fresh controller for each run (RUN), so that each run starts from the same arm.
start_sim() {
  mkfifo "$RUN/sim.in"
  e2e-controller "$SIM" -q --address "$E2E_CONTROLLER_IP" --arms 1 --rate "$RATE" --mdns \
    --mdns-name "arm-sim-idle-$(basename "$RUN")" <"$RUN/sim.in" >"$RUN/sim.out" 2>&1 &
  SIMPID=$!
  PIDS+=($SIMPID)
  exec 7>"$RUN/sim.in"
}
stop_sim() {
  exec 7>&-
  kill "$SIMPID" 2>/dev/null || true
  wait "$SIMPID" 2>/dev/null || true
}

# Whether the controller has the program as its bridge client.
linked() {
  local from; from=$(wc -c <"$RUN/sim.out")
  echo status >&7
  local i
  for i in $(seq 1 50); do
    if tail -c +"$((from + 1))" "$RUN/sim.out" | grep -q "arm 1 .*ALL_ENABLED, [a-zA-Z_]*, 1 bridge client"; then return 0; fi
    if tail -c +"$((from + 1))" "$RUN/sim.out" | grep -q "arm 1 .*bridge client"; then return 1; fi
    sleep 0.1
  done
  return 1
}

# ---- one program run --------------------------------------------------------------------------
# start_program NAME DIAGNOSTICS(0|1): Xvfb and the program, fresh home (a first start).
start_program() {
  local name=$1 diagnostics=$2
  RUN=$WORK/$name
  mkdir -p "$RUN/home" "$RUN/diag"
  mkdir -m 700 "$RUN/runtime"
  start_sim
  Xvfb -displayfd 9 -screen 0 1600x1000x24 -nolisten tcp 9>"$RUN/display" >"$RUN/xvfb.log" 2>&1 &
  XVFB=$!
  PIDS+=($XVFB)
  local i
  for i in $(seq 1 100); do [ -s "$RUN/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -n1 "$RUN/display")
  local env=(HOME="$RUN/home" XDG_DATA_HOME="$RUN/home/data" XDG_CONFIG_HOME="$RUN/home/config"
             XDG_RUNTIME_DIR="$RUN/runtime" QT_QPA_PLATFORM=xcb)
  [ "$diagnostics" = 1 ] && env+=(KESTRIX_GUI_DIAGNOSTICS_DIR="$RUN/diag")
  env "${env[@]}" "$PROGRAM" </dev/null >"$RUN/program.log" 2>&1 &
  APP=$!
  PIDS+=($APP)
  WIN=
  for i in $(seq 1 300); do
    WIN=$(xdotool search --onlyvisible --pid "$APP" 2>/dev/null | head -n1 || true)
    [ -n "$WIN" ] && break
    sleep 0.1
  done
  [ -n "$WIN" ] || { echo "idle_cpu: the program showed no window" >&2; exit 1; }
}

stop_program() {
  kill "$APP" 2>/dev/null || true
  local i
  for i in $(seq 1 100); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$APP" 2>/dev/null || true
  kill "$XVFB" 2>/dev/null || true
  stop_sim
}

# ---- the diagnostics run's snapshot -----------------------------------------------------------
ui() { cat "$RUN/diag/ui.json" 2>/dev/null || echo '{}'; }
# The middle of control ID ("key:..."), "x y", when it is shown and enabled.
place() {
  ui | jq -r --arg id "$1" '.controls[]? | select(.id == $id and .enabled == true and .visible != false and .bounds != null)
    | "\((.bounds.x + .bounds.width / 2) | floor) \((.bounds.y + .bounds.height / 2) | floor)"' 2>/dev/null | head -n1
}
# Waits (up to LIMIT s) until control ID is shown and has stood still for 0.3 s; prints its middle.
wait_place() {
  local id=$1 limit=${2:-30} last= still=0 now i
  for i in $(seq 1 $((limit * 10))); do
    now=$(place "$id")
    if [ -n "$now" ] && [ "$now" = "$last" ]; then
      still=$((still + 1))
      [ $still -ge 3 ] && { echo "$now"; return 0; }
    else
      still=0
    fi
    last=$now
    sleep 0.1
  done
  return 1
}
wait_gone() {
  local id=$1 i
  for i in $(seq 1 200); do [ -z "$(place "$id")" ] && return 0; sleep 0.1; done
  return 1
}

click_at() { xdotool mousemove --window "$WIN" $1 $2 click 1; xdotool mousemove --window "$WIN" 1590 990; }

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$APP/stat"; }
# Percent of one core over WINDOW seconds, SETTLE seconds after now (LABEL names the perf file).
measure() {
  local label=${1:-} a b
  sleep "$SETTLE"
  a=$(cpu_ticks)
  if [ -n "$PERF" ] && [ -n "$label" ]; then
    perf record -q -F 499 --call-graph dwarf,16384 -p "$APP" -o "$PERF/$(basename "$RUN")-${label// /_}.data" -- sleep "$WINDOW" \
      >/dev/null 2>&1
  else
    sleep "$WINDOW"
  fi
  b=$(cpu_ticks)
  awk -v t=$((b - a)) -v hz="$TICK" -v w="$WINDOW" 'BEGIN { printf "%.1f", 100 * t / hz / w }'
}

# ---- the walk ---------------------------------------------------------------------------------
# Each stop: a label, then what to click ("ID" or "ID>GONE" to wait until GONE has gone).
STOPS=(
  "tour welcome (first start)|"
  "connection page|key:onboarding.welcome.skip>key:onboarding.welcome.skip"
  "connect|"
)
STOPS+=("tabs|")
STOPS+=(
  "joints again|key:shell.navigation.joints"
  "device dialog|key:shell.status.device"
  "joints after device|key:shell.device-info.close>key:shell.device-info.close"
  "network dialog|key:shell.status.network"
  "joints after network|key:shell.connection-quality.close>key:shell.connection-quality.close"
  "disconnect dialog|key:shell.disconnect"
  "joints after disconnect|key:shell.disconnect-cancel>key:shell.disconnect-cancel"
  "tour over joints|key:shell.onboarding-guide"
  "joints after tour|key:onboarding.welcome.skip>key:onboarding.welcome.skip"
)

declare -A DIAG PLAINCPU CLICKS
TABS=()

connect_diag() {
  local host="key:discovery.host.SIMARM0001" xy attempt
  for attempt in 1 2 3; do
    xy=$(wait_place "$host" 60) || return 1
    click_at $xy
    CLICKS[connect]=$xy
    for i in $(seq 1 30); do linked && break; sleep 1; done
    linked && { wait_place "key:shell.disconnect" 60 >/dev/null && return 0; }
  done
  return 1
}

walk_diag() {
  start_program diag 1
  local stop label what id gone xy
  for stop in "${STOPS[@]}"; do
    label=${stop%%|*}
    what=${stop#*|}
    if [ "$label" = connect ]; then
      connect_diag || { echo "idle_cpu: could not connect the arm" >&2; exit 1; }
      continue
    fi
    if [ "$label" = tabs ]; then
      # The tabs the shell offers for the connected arm, in their order.
      local tab
      for tab in $(ui | jq -r '.controls[]?.id | select(startswith("key:shell.navigation."))
                                | ltrimstr("key:shell.navigation.")' | grep -vx connection); do
        TABS+=("$tab")
        xy=$(wait_place "key:shell.navigation.$tab") || { echo "idle_cpu: tab $tab never showed" >&2; exit 1; }
        click_at $xy
        CLICKS["tab $tab"]=$xy
        DIAG["tab $tab"]=$(measure "tab $tab")
        echo "idle_cpu: tab $tab ${DIAG["tab $tab"]} %" >&2
      done
      continue
    fi
    if [ -n "$what" ]; then
      id=${what%%>*}
      gone=; [ "$id" != "$what" ] && gone=${what#*>}
      xy=$(wait_place "$id") || { echo "idle_cpu: $id never showed (stop $label)" >&2; exit 1; }
      click_at $xy
      CLICKS[$label]=$xy
      if [ -n "$gone" ]; then wait_gone "$gone" || { echo "idle_cpu: $gone did not go" >&2; exit 1; }; fi
    else
      wait_place "key:onboarding.welcome.skip" 60 >/dev/null || { echo "idle_cpu: no welcome card" >&2; exit 1; }
    fi
    DIAG[$label]=$(measure "$label")
    echo "idle_cpu: $label ${DIAG[$label]} %" >&2
  done
  stop_program
}

walk_plain() {
  start_program plain 0
  local stop label i
  sleep 5  # no snapshot to wait for: the window has shown; give the first start its moment
  for stop in "${STOPS[@]}"; do
    label=${stop%%|*}
    if [ "$label" = connect ]; then
      click_at ${CLICKS[connect]}
      for i in $(seq 1 30); do linked && break; sleep 1; done
      linked || { echo "idle_cpu: the replayed connect did not link" >&2; exit 1; }
      sleep 3
      continue
    fi
    if [ "$label" = tabs ]; then
      local tab
      for tab in "${TABS[@]}"; do
        click_at ${CLICKS["tab $tab"]}
        sleep 1
        PLAINCPU["tab $tab"]=$(measure "tab $tab")
        echo "idle_cpu: (plain) tab $tab ${PLAINCPU["tab $tab"]} %" >&2
      done
      continue
    fi
    [ -n "${CLICKS[$label]:-}" ] && click_at ${CLICKS[$label]} && sleep 1
    PLAINCPU[$label]=$(measure "$label")
    echo "idle_cpu: (plain) $label ${PLAINCPU[$label]} %" >&2
  done
  stop_program
}

# The floor: the same stream received by a bare client, with a controller of its own.
measure_floor() {
  RUN=$WORK/floor
  mkdir -p "$RUN"
  start_sim
  FLOORCPU=$("$FLOOR" --host "$E2E_CONTROLLER_IP" --serial SIMARM0001 --settle "$SETTLE" --window "$WINDOW" 2>"$RUN/floor.err" |
             awk '/^floor/ { print $2 }')
  stop_sim
  [ -n "$FLOORCPU" ] || { echo "idle_cpu: the floor client measured nothing ($(cat "$RUN/floor.err"))" >&2; exit 1; }
  echo "idle_cpu: floor $FLOORCPU %" >&2
}

measure_floor
walk_diag
[ $PLAIN = 1 ] && walk_plain

printf '%-28s %10s' "stop (${RATE} Hz still arm)" "diag %"
[ $PLAIN = 1 ] && printf ' %10s' "plain %"
printf ' %10s\n' "x floor"
ROWS=()
for stop in "${STOPS[@]}"; do
  label=${stop%%|*}
  case "$label" in
    connect) ;;
    tabs) for tab in "${TABS[@]}"; do ROWS+=("tab $tab"); done ;;
    *) ROWS+=("$label") ;;
  esac
done
for label in "${ROWS[@]}"; do
  printf '%-28s %10s' "$label" "${DIAG[$label]}"
  [ $PLAIN = 1 ] && printf ' %10s' "${PLAINCPU[$label]}"
  awk -v v="${PLAINCPU[$label]:-${DIAG[$label]}}" -v f="$FLOORCPU" 'BEGIN { printf " %9.1fx\n", (f > 0 ? v / f : 0) }'
done
printf '%-28s %10s\n' "floor: bare client, same stream" "$FLOORCPU"
