#!/usr/bin/env bash
# Runs a command on a private Xvfb display inside its own D-Bus session, and stops
# every process it started when the command ends.
set -euo pipefail

# Tests never leave the machine: the command runs in a network namespace of its own that
# has only loopback, so a test that tried to reach the internet fails the same way with
# and without a network. Creating one needs root (CI runs as root); elsewhere the
# command runs with the machine's network, and says so.
if [ -z "${TARVISH_LOOPBACK_ONLY:-}" ]; then
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    export TARVISH_LOOPBACK_ONLY=1
    exec unshare --net -- "$0" "$@"
  fi
  echo "run-headless: cannot make a loopback-only network namespace; running with the machine's network" >&2
  export TARVISH_LOOPBACK_ONLY=0
elif [ "$TARVISH_LOOPBACK_ONLY" = 1 ]; then
  ip link set lo up
fi

# Xvfb picks a free display number itself (-displayfd), so that runs started at the same
# moment never share one display.
# The accessibility bus keeps its socket in the runtime folder, or else in
# ~/.cache/at-spi, named after the display: a run ending on one display number could take
# the socket of the next run given the same number. Each run's bus has a folder of its own.
display_file=$(mktemp)
bus_dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -rf "$display_file" "$bus_dir"' EXIT
display_number=""
for _ in $(seq 1 200); do
  display_number=$(tr -dc '0-9' <"$display_file")
  [ -n "$display_number" ] && [ -e "/tmp/.X11-unix/X${display_number}" ] && break
  sleep 0.05
done
if [ -z "$display_number" ]; then
  echo "run-headless: Xvfb did not start" >&2
  exit 1
fi

export DISPLAY=":${display_number}"
export NO_AT_BRIDGE=1
export WEBKIT_A11Y_BUS_ADDRESS=
export GDK_BACKEND=x11
# The bus gets the run's folder; the command, the runtime folder it was given, or none.
if [ -n "${XDG_RUNTIME_DIR+set}" ]; then
  given_runtime=(env "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR")
else
  given_runtime=(env -u XDG_RUNTIME_DIR)
fi
exec_status=0
XDG_RUNTIME_DIR=$bus_dir dbus-run-session -- "${given_runtime[@]}" "$@" || exec_status=$?
exit "$exec_status"
