#!/usr/bin/env bash
# The installer package under Wine's msiexec: it installs the program and
# the console's files under C:\Program Files\QRV\, registers and starts the
# service (the console answers Linux curl) and keeps the station's VELK.INI.
# The service then fetches from the content network simulator on Linux
# loopback: a content file, a newer package signed with upgrade_public_key
# (handed to msiexec: the service comes back on the new version with its
# settings, account, log and content) and, refused, a newer one without a
# signed manifest and an older signed one. An older package run by hand is
# refused too; uninstalling removes the service and the program and keeps
# the station's data. Wine's msiexec exit codes differ from Windows's, so
# each step is judged by what it left (version, files, service state).
# Every wait is bounded.
#
# Runs in a Wine prefix (scripts/wine-stage sets WINEPREFIX); needs
# build/windows (scripts/build-windows), wixl, and the Linux build's
# contentsim, make_sample_audio and dozsign.
set -uo pipefail
cd "$(dirname "$0")/../.."
[[ -n "${WINEPREFIX:-}" ]] || { echo "package_e2e: run it in scripts/wine-stage" >&2; exit 2; }
source scripts/lib/demo.sh

FAILED=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*" >&2; FAILED=1; }

NAME="QRV Vedad eza Zazizud"
TMP=$(mktemp -d /tmp/dozmsi.XXXXXX)
WINDIR="$WINEPREFIX/drive_c/windows"
QRV="$WINEPREFIX/drive_c/Program Files/QRV"
SIM_PID=""
cleanup() {
  [[ -n "$SIM_PID" ]] && kill -TERM "$SIM_PID" 2>/dev/null
  timeout 30 wine net stop "$NAME" </dev/null >/dev/null 2>&1
  timeout 30 wine sc delete "$NAME" </dev/null >/dev/null 2>&1
  rm -rf "$TMP" "$QRV" "$WINDIR/VELK.INI"
}
trap cleanup EXIT

VERSION=$(sed -n 's/^project(dozurav VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
IFS=. read -r MAJ MIN PAT <<<"$VERSION"
NEWER="$MAJ.$MIN.$((PAT + 1))"
NEWEST="$MAJ.$MIN.$((PAT + 2))"
OLDER="$MAJ.$MIN.$((PAT - 1))"
hexv() { IFS=. read -r a b c <<<"$1"; printf '%x%02x%02x' "$a" "$b" "$c"; }
bash scripts/package-windows >/dev/null || { fail "scripts/package-windows failed"; exit 1; }
cp "build/windows/package/dozurav-$VERSION-x64.msi" "$TMP/this.msi"

# Offered by the simulator: a content file, the newer package signed with
# the network's key, a newest one without a manifest (which must not cancel
# the signed one), an older one signed.
CONTENT="$TMP/content"
mkdir -p "$CONTENT"
SIGNED="upgrade_dozurav_$(hexv "$NEWER").msi"
UNSIGNED="upgrade_dozurav_$(hexv "$NEWEST").msi"
OLD_SIGNED="upgrade_dozurav_$(hexv "$OLDER").msi"
bash scripts/package-windows --version "$NEWER" --out "$CONTENT/$SIGNED" >/dev/null &&
  bash scripts/package-windows --version "$NEWEST" --out "$CONTENT/$UNSIGNED" >/dev/null &&
  bash scripts/package-windows --version "$OLDER" --out "$TMP/older.msi" >/dev/null ||
  { fail "the test packages were not built"; exit 1; }
cp "$TMP/older.msi" "$CONTENT/$OLD_SIGNED"
cp "$CONTENT/$SIGNED" "$TMP/newer.msi"
build/tools/dozsign keygen "$TMP/upgrade.key" >/dev/null 2>&1 &&
  KEY=$(build/tools/dozsign public "$TMP/upgrade.key") &&
  build/tools/dozsign sign "$TMP/upgrade.key" "$CONTENT/$SIGNED" "$CONTENT/$OLD_SIGNED" >/dev/null ||
  { fail "the test packages were not signed"; exit 1; }
build/tools/make_sample_audio --seconds 5 "$CONTENT/station_id.mp3" >/dev/null
printf '[*]\ncreate = -1h\ndue = now\nkill = +30d\nrevision = 1\n' >"$CONTENT/deliveries.txt"
SERIAL=100200300
NETWORK="Windows Network"

PORT=""
for p in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then PORT=$p; break; fi
done
[[ -n "$PORT" ]] || { fail "no free loopback port for the console"; exit 1; }
# The station's own settings, there before the package.
printf '[velk]\r\nbaseport=%s\r\nconsole_address=127.0.0.1\r\nnulligate_encryption=true\r\nupgrade_public_key=%s\r\n' \
  "$PORT" "$KEY" >"$WINDIR/VELK.INI"

state() {
  timeout 30 wine sc query "$NAME" </dev/null 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *STATE *: *\([0-9]\).*/\1/p'
}
wait_state() {
  for _ in $(seq 1 $(($2 * 2))); do
    [[ "$(state)" == "$1" ]] && return 0
    sleep 0.5
  done
  return 1
}
# The installed products' versions, as Programs and Features shows them
# (two when a package was installed beside another instead of over it).
installed_version() {
  timeout 30 wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s </dev/null 2>/dev/null |
    tr -d '\r' | awk '
      function flush() { if (ours) list = list (list == "" ? "" : " ") version; ours = 0; version = "" }
      /^HKEY/ { flush() }
      /DisplayName .*QRV Vedad eza Zazizud/ { ours = 1 }
      /DisplayVersion/ { version = $3 }
      END { flush(); print list }'
}
msi() {  # msiexec with its arguments, quiet; the exit code is Wine's own
  timeout 300 wine msiexec "$@" /qn </dev/null >/dev/null 2>&1
}
log_text() { tr -d '\r' <"$QRV/BIN/qrvsf_log.txt" 2>/dev/null; }
console_answers() {
  for _ in $(seq 1 40); do
    curl -fsS -m 5 "http://127.0.0.1:$PORT/" 2>/dev/null | grep -q '<html' && return 0
    sleep 0.5
  done
  return 1
}

msi /i 'Z:'"${TMP//\//\\}"'\this.msi'
if [[ -f "$QRV/BIN/dozurav.exe" && -f "$QRV/WWW/index.html" && -f "$QRV/WWW/css/console.css" ]]; then
  pass "installed BIN\\dozurav.exe and WWW\\ under C:\\Program Files\\QRV\\"
else
  fail "the package's files are not under C:\\Program Files\\QRV\\"; ls -R "$QRV" >&2
fi
[[ "$(installed_version)" == "$VERSION" ]] && pass "installed version $VERSION" \
  || fail "installed version '$(installed_version)', not $VERSION"
wait_state 4 30 && pass "the service is registered and running" || fail "service state '$(state)' after install"
console_answers && pass "the console answers Linux curl on port $PORT" || fail "the console did not answer"
if grep -q "baseport=$PORT" "$WINDIR/VELK.INI" && ! grep -q 'client_id=' "$WINDIR/VELK.INI" &&
   grep -qF 'final_file_path=C:\Program Files\QRV\DATA\' "$WINDIR/VELK.INI"; then
  pass "the station's VELK.INI was kept, not replaced by the defaults; the service wrote its DATA\\ back"
else
  fail "VELK.INI after install: $(tr -d '\r' <"$WINDIR/VELK.INI")"
fi

# A setting the station changed, and its account, whose servers are the
# simulator: the service then fetches the content and the upgrades.
printf 'overwrite_files=1\r\n' >>"$WINDIR/VELK.INI"
timeout 60 wine net stop "$NAME" </dev/null >/dev/null 2>&1
wait_state 1 30 || fail "net stop: state '$(state)'"
start_contentsim "$CONTENT" "$SERIAL" "$NETWORK" "$TMP/contentsim.log" || { fail "no simulator"; exit 1; }
write_account "$QRV/WWW/accounts.xml" "$SERIAL" "$NETWORK" "$SERVER" 'C:\Program Files\QRV\DATA\'
timeout 60 wine net start "$NAME" </dev/null >/dev/null 2>&1

upgraded=0
for _ in $(seq 1 90); do
  [[ "$(installed_version)" == "$NEWER" ]] && { upgraded=1; break; }
  sleep 1
done
if ((upgraded)) && log_text | grep -q "Upgrade $SIGNED is signed with the upgrade key"; then
  pass "the signed newer package from the inbox went to msiexec: version $NEWER installed"
else
  fail "no upgrade to $NEWER within 90 s (version '$(installed_version)'); the log:"; log_text | tail -20 >&2
fi
wait_state 4 30 && pass "the service runs again after the upgrade" || fail "service state '$(state)' after upgrade"
for _ in $(seq 1 20); do
  started=$(log_text | grep -c 'VELK Client Version .* started\.')
  [[ "${started:-0}" -ge 3 ]] && break
  sleep 0.5
done
[[ "${started:-0}" -ge 3 ]] && pass "the event log was kept and shows the start after the upgrade" \
  || fail "the event log after the upgrade shows ${started:-no} starts"
why=$(log_text | grep -o "Upgrade $UNSIGNED not installed: .*" | head -1)
[[ -n "$why" && ! -e "$QRV/BIN/$UNSIGNED" ]] && pass "refused and removed: $why" \
  || fail "$UNSIGNED was not refused"
# An older package than the running one is not even fetched.
! log_text | grep -q "$OLD_SIGNED" && [[ ! -e "$QRV/BIN/$OLD_SIGNED" ]] \
  && pass "the older signed package was not fetched" || fail "$OLD_SIGNED was fetched"
if grep -q 'overwrite_files=1' "$WINDIR/VELK.INI" && grep -q "$SERIAL" "$QRV/WWW/accounts.xml" &&
   cmp -s "$CONTENT/station_id.mp3" "$QRV/DATA/station_id.mp3" && [[ -f "$QRV/BIN/dozurav.exe" ]]; then
  pass "the upgrade kept the settings, the account and the delivered content"
else
  fail "the upgrade lost the station's settings, account or content"
fi

msi /i 'Z:'"${TMP//\//\\}"'\older.msi'
[[ "$(installed_version)" == "$NEWER" ]] && [[ "$(state)" == 4 ]] \
  && pass "an older package run by hand is refused: $NEWER stays and runs" \
  || fail "after the older package: version '$(installed_version)', state '$(state)'"

msi /x 'Z:'"${TMP//\//\\}"'\newer.msi'
if [[ -z "$(state)" && ! -e "$QRV/BIN/dozurav.exe" && -z "$(installed_version)" ]]; then
  pass "uninstall removed the service and the program"
else
  fail "after uninstall: state '$(state)', version '$(installed_version)'"; ls -R "$QRV" >&2
fi
if [[ -f "$WINDIR/VELK.INI" && -f "$QRV/DATA/station_id.mp3" && -f "$QRV/WWW/accounts.xml" ]]; then
  pass "uninstall kept VELK.INI, the store files and the content"
else
  fail "uninstall removed the station's data"
fi

((FAILED == 0)) && echo "package_e2e: the package installs, upgrades signed through the inbox, refuses the bad ones and uninstalls under Wine"
exit "$FAILED"
