#!/bin/sh
# Runs inside dbus-run-session: unlocks a fresh gnome-keyring with the password
# read from standard input's first line, prints the bus address and then waits
# until standard input closes. The bus, and the keyring daemon with it, ends
# when this script does.
set -eu
IFS= read -r password
printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
echo "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
