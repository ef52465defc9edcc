#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGS...]
# Runs a Windows executable under Wine without a display, in the throw-away prefix PREFIX.
# The first run creates the prefix (under a lock, so parallel test runs wait for it);
# every run makes sure a persistent wineserver is up, so later starts take milliseconds.
set -u
prefix=$1
shift
case $prefix in
  /*) ;;
  *) prefix=$PWD/$prefix ;;  # Wine takes an absolute prefix only
esac

export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko installer prompts; no winedbg on a crash: an unhandled exception prints
# one line and the process ends with the low 8 bits of the exception code.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$prefix")" || exit 125
(
  # Programs started here must not inherit the lock: the server would hold it for good.
  flock 9 || exit 125
  if [ ! -f "$prefix/.qx-ready" ]; then
    # Also completes a prefix left half-made by an interrupted start.
    wineboot -i </dev/null >/dev/null 2>&1 9>&- || { echo "wine-run: wineboot failed" >&2; exit 125; }
    # Let the server write the new registry out before the prefix counts as ready.
    wineserver -w </dev/null >/dev/null 2>&1 9>&-
    touch "$prefix/.qx-ready"
  fi
  # Exits with 2 when a server for this prefix is already running. A fresh server gets its
  # session processes (services.exe and friends) started here, detached from our output:
  # started by the test they would inherit its pipes and hold CTest for as long as they live.
  if wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
  exit 0
) 9>"$prefix.lock" || exit 125

exec wine "$@"
