#!/usr/bin/env bash
# e2e_env.sh: runs a command inside a private two-host network with real mDNS (Avahi), for the
# end-to-end discovery tests.
#
#   scripts/e2e_env.sh [--] CMD [ARGS...]     e.g.  scripts/e2e_env.sh -- build/test_discovery_e2e
#
# Everything lives in namespaces this script makes (network, mount, pid); nothing is sent outside
# them and everything is gone when CMD ends (or on TERM/INT/HUP):
#
#   application host (CMD runs here)          controller host (run things there: e2e-controller CMD)
#   lo, veth e2e-app  10.77.0.1/24  <------>  veth e2e-ctl  10.77.0.2/24, lo
#       veth e2e-app2 10.77.1.1/24  <------>  veth e2e-ctl2 10.77.1.2/24 (a second link: wired and
#                                                                         Wi-Fi side by side)
#   own system D-Bus + avahi-daemon           own system D-Bus + avahi-daemon (both on both links)
#   host name palomet-app.local               host name palomet-controller.local
#
# Each host has tmpfs mounts over /run/dbus and /run/avahi-daemon in a mount namespace of its own,
# so the standard system-bus path works for dns_sd programs inside, and neither the machine's /run
# nor a parallel run is touched. There is no default route; the daemons only use the veth pair.
#
# Inside, CMD sees:
#   E2E_APP_IP=10.77.0.1  E2E_CONTROLLER_IP=10.77.0.2  E2E_PREFIX=24
#   E2E_APP_IF=e2e-app    E2E_CONTROLLER_IF=e2e-ctl    E2E_DIR=<configs and daemon logs>
#   E2E_APP_IP2=10.77.1.1 E2E_CONTROLLER_IP2=10.77.1.2 (the second link)
#   E2E_APP_IF2=e2e-app2  E2E_CONTROLLER_IF2=e2e-ctl2
#   DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket  AVAHI_COMPAT_NOWARN=1
#   PATH starting with $E2E_DIR/bin, which holds
#     e2e-controller CMD...   runs CMD at the controller's end (it dies with the run)
#
# Settings (environment): E2E_SUBNET (default 10.77.0; .1 application, .2 controller),
# E2E_SUBNET2 (the second link's, default 10.77.1),
# E2E_VERBOSE=1 (timings on stderr), E2E_KEEP=1 (keep E2E_DIR; its path is printed),
# E2E_READY_TIMEOUT (seconds, default 20).
#
# Needs root, or unprivileged user namespaces (used by itself when not root); iproute2,
# util-linux (unshare, nsenter, setpriv), dbus-daemon, dbus-bin (dbus-send), avahi-daemon.
#
# Exit status: CMD's; 77 when this machine cannot make namespaces at all (the reason is printed:
# the tests count as skipped); 125 when the network could not be set up (the daemons' logs are
# printed).
#
# Pitfalls this handles: avahi-daemon probes its host name for about a second before it
# serves (the script waits for the daemon's state over D-Bus, not a fixed time); it insists on
# chown()ing its run folder to the user "avahi" (with no real root, a passwd where avahi is uid 0
# is bind-mounted); records of a SIGKILLed avahi-daemon stay cached at the other end until their
# time to live (make a controller go away by stopping its process, never its daemon).
set -u

SELF=$(readlink -f "${BASH_SOURCE[0]}")
SUBNET=${E2E_SUBNET:-10.77.0}
APP_IP=$SUBNET.1
CTL_IP=$SUBNET.2
PREFIX=24
APP_IF=e2e-app
CTL_IF=e2e-ctl
SUBNET2=${E2E_SUBNET2:-10.77.1}
APP_IP2=$SUBNET2.1
CTL_IP2=$SUBNET2.2
APP_IF2=e2e-app2
CTL_IF2=e2e-ctl2
READY_TIMEOUT=${E2E_READY_TIMEOUT:-20}
SKIP_STATUS=77
SETUP_FAILED=125

say() { [ "${E2E_VERBOSE:-0}" = 1 ] && echo "e2e_env: $*" >&2; return 0; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

# ---------------------------------------------------------------------------------------------
# inner: pid 1 of the new pid namespace, on the application host
# ---------------------------------------------------------------------------------------------
inner() {
  local dir=$1; shift
  [ "${1:-}" = -- ] && shift
  exec 9<&0  # CMD's stdin; the daemons get /dev/null
  local t0; t0=$(now)
  CTLPID='' APP_DBUS='' CTL_DBUS='' APP_AVAHI='' CTL_AVAHI='' CMDPID=''

  stop_pid() {  # TERM, up to 5 s, then KILL
    local p=$1 i
    [ -n "$p" ] || return 0
    kill -TERM "$p" 2>/dev/null || return 0
    for i in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
    return 0
  }
  cleanup() {
    trap - TERM INT HUP
    local tc; tc=$(now)
    stop_pid "$CMDPID"
    stop_pid "$APP_AVAHI"; stop_pid "$CTL_AVAHI"
    stop_pid "$APP_DBUS"; stop_pid "$CTL_DBUS"
    stop_pid "$CTLPID"
    say "teardown took $(elapsed "$tc") s"
    # Whatever a test left running dies with this process (pid 1 of the namespace); the network
    # and mount namespaces go with their last process.
  }
  trap cleanup EXIT
  trap 'exit 143' TERM; trap 'exit 130' INT; trap 'exit 129' HUP

  fail() {
    echo "e2e_env: set-up failed: $*" >&2
    local f
    for f in "$dir"/*.log; do [ -s "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
    exit $SETUP_FAILED
  }
  in_ctl() { nsenter --target "$CTLPID" --net --mount --wd="$PWD" -- "$@"; }

  ip link set lo up || fail "ip link set lo up"

  if [ "${E2E_ROOTLESS:-0}" = 1 ]; then
    # Root only inside a user namespace mapping one uid: avahi-daemon chowns its run folder to
    # "avahi", unmapped here, so give it a passwd/group in which avahi is uid/gid 0; the real
    # /run belongs to the real root, so the mount points may need a tmpfs over all of /run.
    sed -E 's/^(avahi:[^:]*):[0-9]+:[0-9]+:/\1:0:0:/' /etc/passwd >"$dir/passwd" &&
      sed -E 's/^(avahi:[^:]*):[0-9]+:/\1:0:/' /etc/group >"$dir/group" &&
      mount -n --bind "$dir/passwd" /etc/passwd && mount -n --bind "$dir/group" /etc/group || fail "passwd for avahi"
    if ! mkdir -p /run/dbus /run/avahi-daemon 2>/dev/null; then
      mount -n -t tmpfs -o mode=0755 e2e /run && mkdir -p /run/lock && chmod 1777 /run/lock || fail "tmpfs /run"
    fi
  fi

  # The controller host: a holder process in network and mount namespaces of its own.
  unshare --net --mount --propagation private -- sleep infinity </dev/null 9<&- &
  CTLPID=$!
  local i
  for i in $(seq 200); do [ "$(cat /proc/$CTLPID/comm 2>/dev/null)" = sleep ] && break; sleep 0.01; done
  [ "$(cat /proc/$CTLPID/comm 2>/dev/null)" = sleep ] || fail "controller namespace did not come up"

  ip link add "$APP_IF" type veth peer name "$CTL_IF" netns "$CTLPID" || fail "veth pair"
  ip addr add "$APP_IP/$PREFIX" dev "$APP_IF" && ip link set "$APP_IF" up || fail "application address"
  in_ctl ip link set lo up && in_ctl ip addr add "$CTL_IP/$PREFIX" dev "$CTL_IF" && in_ctl ip link set "$CTL_IF" up ||
    fail "controller address"
  ip link add "$APP_IF2" type veth peer name "$CTL_IF2" netns "$CTLPID" || fail "second veth pair"
  ip addr add "$APP_IP2/$PREFIX" dev "$APP_IF2" && ip link set "$APP_IF2" up || fail "application address (second link)"
  in_ctl ip addr add "$CTL_IP2/$PREFIX" dev "$CTL_IF2" && in_ctl ip link set "$CTL_IF2" up ||
    fail "controller address (second link)"

  # Private /run/dbus and /run/avahi-daemon on each host (the mount points exist on the shared
  # file system; the tmpfs mounts only in these namespaces).
  mkdir -p /run/dbus /run/avahi-daemon || fail "mkdir /run/..."
  local d
  for d in /run/dbus /run/avahi-daemon; do
    mount -n -t tmpfs -o mode=0755,size=4m e2e "$d" || fail "mount $d (application)"
    in_ctl mount -n -t tmpfs -o mode=0755,size=4m e2e "$d" || fail "mount $d (controller)"
  done

  cat >"$dir/dbus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  local host ifname
  for host in app controller; do
    ifname=$APP_IF,$APP_IF2; [ $host = controller ] && ifname=$CTL_IF,$CTL_IF2
    cat >"$dir/avahi-$host.conf" <<EOF
[server]
host-name=palomet-$host
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=$ifname
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-resolv-conf-dns-servers=no
publish-aaaa-on-ipv4=no
[reflector]
enable-reflector=no
[rlimits]
EOF
  done

  dbus-daemon --config-file="$dir/dbus.conf" --nofork --nopidfile --nosyslog --print-address=1 \
    >"$dir/app-dbus.addr" 2>"$dir/app-dbus.log" </dev/null 9<&- &
  APP_DBUS=$!
  nsenter --target "$CTLPID" --net --mount -- dbus-daemon --config-file="$dir/dbus.conf" --nofork --nopidfile --nosyslog \
    --print-address=1 >"$dir/controller-dbus.addr" 2>"$dir/controller-dbus.log" </dev/null 9<&- &
  CTL_DBUS=$!
  local limit=$((READY_TIMEOUT * 20))
  for i in $(seq "$limit"); do [ -s "$dir/app-dbus.addr" ] && [ -s "$dir/controller-dbus.addr" ] && break; sleep 0.05; done
  [ -s "$dir/app-dbus.addr" ] && [ -s "$dir/controller-dbus.addr" ] || fail "dbus-daemon not ready"
  say "dbus ready after $(elapsed "$t0") s"

  local avahi_opts=(--no-drop-root --no-chroot --no-rlimits)
  avahi-daemon -f "$dir/avahi-app.conf" "${avahi_opts[@]}" >"$dir/app-avahi.log" 2>&1 </dev/null 9<&- &
  APP_AVAHI=$!
  nsenter --target "$CTLPID" --net --mount -- avahi-daemon -f "$dir/avahi-controller.conf" "${avahi_opts[@]}" \
    >"$dir/controller-avahi.log" 2>&1 </dev/null 9<&- &
  CTL_AVAHI=$!
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket
  # Ready means state 2 (running): the host name has been probed and announced.
  running() { "$@" dbus-send --system --print-reply=literal --dest=org.freedesktop.Avahi / \
                org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; }
  local app_ok=0 ctl_ok=0
  for i in $(seq "$limit"); do
    [ $app_ok = 1 ] || { running && app_ok=1; }
    [ $ctl_ok = 1 ] || { running in_ctl && ctl_ok=1; }
    [ $app_ok = 1 ] && [ $ctl_ok = 1 ] && break
    kill -0 "$APP_AVAHI" 2>/dev/null && kill -0 "$CTL_AVAHI" 2>/dev/null || fail "avahi-daemon exited"
    sleep 0.05
  done
  [ $app_ok = 1 ] && [ $ctl_ok = 1 ] || fail "avahi-daemon not running after ${READY_TIMEOUT} s"
  say "avahi ready after $(elapsed "$t0") s"

  mkdir -p "$dir/bin"
  cat >"$dir/bin/e2e-controller" <<EOF
#!/bin/sh
# Runs a command at the controller's end of this e2e_env run.
exec nsenter --target $CTLPID --net --mount --wd="\$PWD" -- "\$@"
EOF
  chmod +x "$dir/bin/e2e-controller"
  export E2E_APP_IP=$APP_IP E2E_CONTROLLER_IP=$CTL_IP E2E_PREFIX=$PREFIX E2E_APP_IF=$APP_IF \
         E2E_CONTROLLER_IF=$CTL_IF E2E_APP_IP2=$APP_IP2 E2E_CONTROLLER_IP2=$CTL_IP2 E2E_APP_IF2=$APP_IF2 \
         E2E_CONTROLLER_IF2=$CTL_IF2 E2E_DIR=$dir AVAHI_COMPAT_NOWARN=1
  export PATH="$dir/bin:$PATH"
  : >"$dir/ready"

  # bash starts background commands with SIGINT/SIGQUIT ignored; give CMD the defaults back.
  env --default-signal=INT,QUIT "$@" <&9 9<&- &
  CMDPID=$!
  local rc
  wait "$CMDPID"; rc=$?
  CMDPID=''
  exit "$rc"
}

# ---------------------------------------------------------------------------------------------
# outer: on the machine; makes the namespaces and waits for them
# ---------------------------------------------------------------------------------------------
outer() {
  [ "${1:-}" = -- ] && shift
  [ $# -gt 0 ] || { echo "usage: scripts/e2e_env.sh [--] CMD [ARGS...]" >&2; exit 2; }
  local tool
  for tool in unshare nsenter ip dbus-daemon dbus-send avahi-daemon; do
    command -v "$tool" >/dev/null || {
      echo "e2e_env: set-up failed: $tool is missing (scripts/setup.sh installs iproute2 util-linux dbus-daemon dbus-bin avahi-daemon)" >&2
      exit $SETUP_FAILED
    }
  done
  local userns=()
  if [ "$(id -u)" != 0 ]; then
    userns=(--user --map-root-user)
    export E2E_ROOTLESS=1
  fi
  # A machine (or container) that allows no namespaces cannot run these tests at all: say why and
  # exit with the status that test runners count as skipped.
  local why
  if ! why=$(unshare "${userns[@]}" --net --mount --pid --fork true 2>&1); then
    echo "e2e_env: skipped: this machine cannot make network namespaces (${why:-unshare failed})" >&2
    exit $SKIP_STATUS
  fi

  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/palomet-e2e.XXXXXX") || exit $SETUP_FAILED

  # setpriv --pdeathsig: if this script is killed outright, unshare gets SIGKILL, and --kill-child
  # then kills the namespace's pid 1, which takes every process inside with it.
  local pdeath=()
  command -v setpriv >/dev/null && pdeath=(setpriv --pdeathsig KILL --)
  exec 9<&0
  "${pdeath[@]}" env --default-signal=INT,QUIT unshare "${userns[@]}" --net --mount --pid --fork --kill-child \
    --propagation private --mount-proc -- "$SELF" --inner "$dir" -- "$@" <&9 9<&- &
  UPID=$!
  INITPID=''
  local i
  for i in $(seq 200); do
    INITPID=$(awk '{print $1}' "/proc/$UPID/task/$UPID/children" 2>/dev/null)
    [ -n "$INITPID" ] && break
    kill -0 "$UPID" 2>/dev/null || break
    sleep 0.01
  done

  forward() {  # pass the signal to the namespace's pid 1, which tears everything down; KILL after 15 s
    [ -n "$INITPID" ] && kill "-$1" "$INITPID" 2>/dev/null
    ( for i in $(seq 150); do kill -0 "$UPID" 2>/dev/null || exit 0; sleep 0.1; done; kill -KILL "$UPID" 2>/dev/null ) &
  }
  trap 'forward TERM' TERM; trap 'forward INT' INT; trap 'forward HUP' HUP
  local rc
  while :; do
    wait "$UPID"; rc=$?
    if [ $rc -gt 128 ] && kill -0 "$UPID" 2>/dev/null; then continue; fi
    break
  done
  if [ "${E2E_KEEP:-0}" = 1 ]; then
    echo "e2e_env: logs kept in $dir" >&2
  else
    rm -rf "$dir"
  fi
  exit "$rc"
}

if [ "${1:-}" = --inner ]; then
  shift
  inner "$@"
else
  outer "$@"
fi
