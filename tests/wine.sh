#!/bin/sh
# Starts or stops the one wineserver that all Windows tests share, so that
# each run of the program under Wine doesn't start a server of its own.
set -eu
: "${WINEPREFIX:=$HOME/.wine}"
: "${WINEDEBUG:=-all}"
export WINEPREFIX WINEDEBUG
case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    # The server and Wine's services outlive this script: they must not
    # hold on to the test runner's output.
    wineserver -p </dev/null >/dev/null 2>&1
    timeout -k 10 300 wineboot -i </dev/null >"$WINEPREFIX/wineboot.log" 2>&1
    ;;
  stop)
    timeout -k 5 30 wineserver -k || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
