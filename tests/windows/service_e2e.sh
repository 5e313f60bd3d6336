#!/usr/bin/env bash
# The Windows service under Wine's service control manager: -install
# registers it (a second -install says it is there and fails), net start
# runs it and its console answers Linux curl, net stop stops it in order,
# -remove of a running service stops it first and deletes it, and the
# program started without a switch outside the manager says so and fails.
# Every wait is bounded.
#
# Runs in a Wine prefix (scripts/wine-stage sets WINEPREFIX); needs
# build/windows (scripts/build-windows).
set -uo pipefail
cd "$(dirname "$0")/../.."
[[ -n "${WINEPREFIX:-}" ]] || { echo "service_e2e: run it in scripts/wine-stage" >&2; exit 2; }

FAILED=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*" >&2; FAILED=1; }

NAME="QRV Vedad eza Zazizud"
TMP=$(mktemp -d /tmp/dozsvc.XXXXXX)
DRIVE="$WINEPREFIX/drive_c"
WINDIR="$DRIVE/windows"
INSTALL="$DRIVE/Program Files/QRV"
EXE='C:\Program Files\QRV\BIN\dozurav.exe'
LOG="$INSTALL/BIN/qrvsf_log.txt"
cleanup() {
  timeout 30 wine net stop "$NAME" </dev/null >/dev/null 2>&1
  timeout 30 wine sc delete "$NAME" </dev/null >/dev/null 2>&1
  rm -rf "$TMP" "$INSTALL" "$WINDIR/VELK.INI"
}
trap cleanup EXIT

PORT=""
for p in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then PORT=$p; break; fi
done
[[ -n "$PORT" ]] || { fail "no free loopback port for the console"; exit 1; }

rm -rf "$INSTALL"
mkdir -p "$INSTALL/BIN" "$INSTALL/DATA"
cp build/windows/BIN/dozurav.exe "$INSTALL/BIN/"
cp -r build/windows/WWW "$INSTALL/WWW"
printf '[velk]\r\nbaseport=%s\r\nconsole_address=127.0.0.1\r\n' "$PORT" >"$WINDIR/VELK.INI"

# The service's state as sc query gives it: 1 stopped, 4 running, none when
# it is not installed.
state() {
  timeout 30 wine sc query "$NAME" </dev/null 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *STATE *: *\([0-9]\).*/\1/p'
}
# Waits up to $2 seconds for state $1.
wait_state() {
  for _ in $(seq 1 $(($2 * 2))); do
    [[ "$(state)" == "$1" ]] && return 0
    sleep 0.5
  done
  return 1
}
run() {  # the program with its arguments; output in $TMP/out, status in $RC
  timeout 60 wine "$EXE" "$@" </dev/null >"$TMP/out" 2>&1
  RC=$?
}

run
if ((RC == 1)) && grep -q 'StartServiceCtrlDispatcher failed: 1063' "$TMP/out" &&
   grep -q 'net start' "$TMP/out"; then
  pass "started outside the manager: error 1063, how to start it, exit 1"
else
  fail "started outside the manager: exit $RC"; cat "$TMP/out" >&2
fi

run -install
if ((RC == 0)) && grep -q "^$NAME installed\.\$" <(tr -d '\r' <"$TMP/out") && [[ "$(state)" == 1 ]]; then
  pass "-install registered the service (stopped)"
else
  fail "-install: exit $RC, state '$(state)'"; cat "$TMP/out" >&2
fi
# As the manager keeps it: the program's path quoted (it has a blank), as
# LocalSystem, started with the system, with its description.
timeout 30 wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$NAME" </dev/null 2>/dev/null |
  tr -d '\r' >"$TMP/reg"
if grep -qF "ImagePath    REG_SZ    \"$EXE\"" "$TMP/reg" && grep -q 'ObjectName    REG_SZ    LocalSystem' "$TMP/reg" &&
   grep -q 'Start    REG_DWORD    0x2$' "$TMP/reg" && grep -q 'Description    REG_SZ    Keeps' "$TMP/reg"; then
  pass "registered as LocalSystem, automatic start, quoted path, with a description"
else
  fail "the service's registration:"; cat "$TMP/reg" >&2
fi
grep -q 'client_id=1234' "$WINDIR/VELK.INI" && grep -q "baseport=$PORT" "$WINDIR/VELK.INI" \
  && pass "-install completed VELK.INI and kept its port" || fail "VELK.INI after -install: $(cat "$WINDIR/VELK.INI")"

run -install
if ((RC != 0)) && grep -q 'CreateService failed - ' "$TMP/out" && grep -q 'already installed' "$TMP/out"; then
  pass "a second -install says the service exists and fails (exit $RC)"
else
  fail "a second -install: exit $RC"; cat "$TMP/out" >&2
fi

timeout 60 wine net start "$NAME" </dev/null >"$TMP/net.out" 2>&1
if wait_state 4 30; then
  pass "net start: the service runs"
else
  fail "net start: state '$(state)'"; cat "$TMP/net.out" >&2
fi
answered=0
for _ in $(seq 1 40); do
  curl -fsS -m 5 "http://127.0.0.1:$PORT/" 2>/dev/null | grep -q '<html' && { answered=1; break; }
  sleep 0.5
done
((answered)) && pass "the service's console answers Linux curl on port $PORT" \
  || fail "the service's console on port $PORT did not answer"

timeout 60 wine net stop "$NAME" </dev/null >"$TMP/net.out" 2>&1
if wait_state 1 30 && grep -q 'VELK Client stopped\.' "$LOG"; then
  pass "net stop: stopped in order (VELK Client stopped.)"
else
  fail "net stop: state '$(state)'"; cat "$TMP/net.out" >&2
fi

timeout 60 wine net start "$NAME" </dev/null >/dev/null 2>&1
wait_state 4 30 || fail "the second net start: state '$(state)'"
run -remove
out=$(tr -d '\r' <"$TMP/out")
if ((RC == 0)) && grep -q "$NAME stopped\." <<<"$out" && grep -q "^$NAME removed\.\$" <<<"$out" &&
   [[ -z "$(state)" ]]; then
  pass "-remove stopped the running service and removed it"
else
  fail "-remove: exit $RC, state '$(state)'"; echo "$out" >&2
fi
[[ "$(grep -c 'VELK Client stopped\.' "$LOG")" == 2 ]] && pass "-remove's stop went in order too" \
  || fail "the log does not show the second stop"

run -remove
if ((RC != 0)) && grep -q 'OpenService failed - ' "$TMP/out"; then
  pass "-remove without the service: OpenService failed, exit $RC"
else
  fail "-remove without the service: exit $RC"; cat "$TMP/out" >&2
fi

((FAILED == 0)) && echo "service_e2e: the Windows service installs, runs, stops and goes under Wine"
exit "$FAILED"
