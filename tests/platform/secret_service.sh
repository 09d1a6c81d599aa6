#!/usr/bin/env bash
# Runs the Secret Service tests against a real gnome-keyring on a private session bus.
# Exit 77 (skipped) where the tools are missing or the keyring does not come up.
set -u
bin=$1
command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null || exit 77
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
# A keyring that has just started may still be creating its login collection and refuse the first
# store ("couldn't create system prompt"); a fresh keyring is tried up to three times.
for attempt in 1 2 3; do
  dbus-run-session -- bash -c '
    printf "%s" test-keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77
    FERRY_SECRET_SERVICE_TEST=1 "$0" --gtest_filter="SecretService.*"
  ' "$bin"
  status=$?
  [ $status -eq 0 ] || [ $status -eq 77 ] && exit $status
  rm -rf "${home:?}"/* "$home"/.[!.]* 2>/dev/null
done
exit $status
