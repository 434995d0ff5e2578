#!/bin/sh
# Runs a test command in a world of its own: a private home and XDG folders
# in a scratch folder, and a private D-Bus session whose Secret Service is a
# gnome-keyring with an unlocked login keyring. Nothing the command does can
# reach the user's own keyring or ~/.config.
#
# The command sees DEPTHPANE_PRIVATE_KEYRING=1 (the tests refuse to run
# without it) and DEPTHPANE_KEYRING_PID, the keyring daemon's process id.
set -eu

scratch=$(mktemp -d "${TMPDIR:-/tmp}/depthpane-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM

export HOME="$scratch/home"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_DATA_HOME="$scratch/data"
export XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME/.cache" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No X display: D-Bus must never be autolaunched on one.
unset DISPLAY
# Under ThreadSanitizer: the GLib stack's own hand-overs between its threads
# are invisible to it (see the file).
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS }suppressions=$(cd "$(dirname "$0")" && pwd)/glib.tsan-suppressions"

# The inner shell runs inside the session: start the keyring, wait until it
# owns its bus name, run the command, and make sure the daemon is never left
# stopped (a test may pause it) when the session ends.
status=0
dbus-run-session -- sh -c '
  set -e
  echo depthpane-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gdbus wait --session --timeout 10 org.freedesktop.secrets
  pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets |
        sed -n "s/.*uint32 \([0-9]*\).*/\1/p")
  export DEPTHPANE_PRIVATE_KEYRING=1 DEPTHPANE_KEYRING_PID="$pid"
  set +e
  "$@"
  status=$?
  kill -CONT "$pid" 2>/dev/null
  kill "$pid" 2>/dev/null
  exit $status
' depthpane-keyring "$@" || status=$?
exit $status
