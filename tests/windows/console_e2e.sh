#!/usr/bin/env bash
# The Windows edition's console mode end to end under Wine: the executable
# copied to C:\QRV\BIN\ of the prefix, VELK.INI in the Windows directory, an
# account whose servers are the content network simulator on Linux
# loopback. The content must arrive with its records, the console must
# answer Linux curl, and Ctrl-C (a Linux SIGINT to the Wine process) must
# stop it with "VELK Client stopped.".
#
# Runs in a Wine prefix (scripts/wine-stage sets WINEPREFIX); needs
# build/windows (scripts/build-windows) and the Linux build's contentsim and
# make_sample_audio. With --keep (scripts/demo --windows) the client runs on
# after the checks until Ctrl-C.
set -uo pipefail
cd "$(dirname "$0")/../.."
[[ -n "${WINEPREFIX:-}" ]] || { echo "console_e2e: run it in scripts/wine-stage" >&2; exit 2; }
KEEP=0
[[ "${1:-}" == "--keep" ]] && KEEP=1
source scripts/lib/demo.sh

FAILED=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*" >&2; FAILED=1; }

TMP=$(mktemp -d /tmp/doze2e.XXXXXX)
DRIVE="$WINEPREFIX/drive_c"
WINDIR="$DRIVE/windows"
INSTALL="$DRIVE/QRV"
CLIENT_PID=""
SIM_PID=""
cleanup() {
  [[ -n "$CLIENT_PID" ]] && kill -KILL "$CLIENT_PID" 2>/dev/null
  [[ -n "$SIM_PID" ]] && kill -TERM "$SIM_PID" 2>/dev/null
  rm -rf "$TMP" "$INSTALL" "$WINDIR/VELK.INI"
}
trap cleanup EXIT

SERIAL=100200300
NETWORK="Windows Network"
demo_content "$TMP/content"
start_contentsim "$TMP/content" "$SERIAL" "$NETWORK" "$TMP/contentsim.log" || exit 1

PORT=""
for p in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then PORT=$p; break; fi
done
[[ -n "$PORT" ]] || { fail "no free loopback port for the console"; exit 1; }

rm -rf "$INSTALL"
mkdir -p "$INSTALL/BIN" "$INSTALL/DATA"
cp build/windows/BIN/dozurav.exe "$INSTALL/BIN/"
cp -r build/windows/WWW "$INSTALL/WWW"
printf '[velk]\r\nbaseport=%s\r\nclient_id=1234\r\nnulligate_encryption=true\r\nconsole_address=127.0.0.1\r\n' \
  "$PORT" >"$WINDIR/VELK.INI"
write_account "$INSTALL/WWW/accounts.xml" "$SERIAL" "$NETWORK" "$SERVER" 'C:\QRV\DATA\'

wine 'C:\QRV\BIN\dozurav.exe' -debug </dev/null >"$TMP/client.out" 2>&1 &
CLIENT_PID=$!

arrived=0
for _ in $(seq 1 180); do
  n=$(find "$INSTALL/DATA" -maxdepth 1 -name '*.mp3' | wc -l)
  if ((n == 3)) && [[ -f "$INSTALL/DATA/META/weather_bed.mp3.meta" ]]; then arrived=1; break; fi
  kill -0 "$CLIENT_PID" 2>/dev/null || break
  sleep 1
done
if ((arrived)); then
  pass "content arrived in C:\\QRV\\DATA\\: $(cd "$INSTALL/DATA" && ls *.mp3 | tr '\n' ' ')"
  cmp -s "$TMP/content/weather_bed.mp3" "$INSTALL/DATA/weather_bed.mp3" && pass "content is whole" \
    || fail "weather_bed.mp3 differs from what the simulator offered"
  grep -q 'Weather Music Bed' "$INSTALL/DATA/META/weather_bed.mp3.meta" \
    && pass "its record holds the inbox's title" || fail "weather_bed.mp3.meta lacks its title"
else
  fail "no content arrived within 180 s; client output:"
  cat "$TMP/client.out" >&2
fi

if curl -fsS -m 10 "http://127.0.0.1:$PORT/" | grep -q '<html'; then
  pass "the console answers Linux curl on port $PORT"
else
  fail "the console on port $PORT did not answer"
fi
if curl -fsS -m 10 "http://127.0.0.1:$PORT/xmlout.cgi" | grep -q 'weather_bed.mp3'; then
  pass "the content listing names the new files"
else
  fail "the content listing does not name weather_bed.mp3"
fi
grep -q 'Data directory: C:\\QRV\\DATA\\' "$INSTALL/BIN/qrvsf_log.txt" \
  && pass "the event log is in C:\\QRV\\BIN\\ and names C:\\QRV\\DATA\\" \
  || fail "the event log does not name C:\\QRV\\DATA\\"

if ((KEEP)); then
  echo "demo: the Windows client runs under Wine: console http://127.0.0.1:$PORT/, content in"
  echo "demo: $INSTALL/DATA/ (C:\QRV\DATA\), event log $INSTALL/BIN/qrvsf_log.txt; stop with Ctrl-C"
  trap 'kill -INT "$CLIENT_PID" 2>/dev/null' INT
  wait "$CLIENT_PID"
  wait "$CLIENT_PID" 2>/dev/null
  tail -n 1 "$INSTALL/BIN/qrvsf_log.txt"
  CLIENT_PID=""
  exit "$FAILED"
fi

kill -INT "$CLIENT_PID"
stopped=0
for _ in $(seq 1 60); do
  kill -0 "$CLIENT_PID" 2>/dev/null || { stopped=1; break; }
  sleep 0.5
done
if ((stopped)) && grep -q 'VELK Client stopped\.' "$INSTALL/BIN/qrvsf_log.txt"; then
  pass "Ctrl-C stopped it: VELK Client stopped."
else
  fail "Ctrl-C did not stop the client within 30 s"
fi
CLIENT_PID=""

((FAILED == 0)) && echo "console_e2e: the Windows client delivered content under Wine"
exit "$FAILED"
