#!/usr/bin/env bash
# The installer package under Wine's msiexec: it installs the program and
# the console's files under C:\Program Files\QRV\, registers and starts the
# service (the console answers Linux curl) and keeps the station's VELK.INI; a newer
# package upgrades it and keeps the settings, the store files and the
# content; an older one is refused; uninstalling removes the service and the
# program and keeps the station's data. Wine's msiexec exit codes differ
# from Windows's, so each step is judged by what it left (version, files,
# service state). Every wait is bounded.
#
# Runs in a Wine prefix (scripts/wine-stage sets WINEPREFIX); needs
# build/windows (scripts/build-windows) and wixl.
set -uo pipefail
cd "$(dirname "$0")/../.."
[[ -n "${WINEPREFIX:-}" ]] || { echo "package_e2e: run it in scripts/wine-stage" >&2; exit 2; }

FAILED=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*" >&2; FAILED=1; }

NAME="QRV Vedad eza Zazizud"
TMP=$(mktemp -d /tmp/dozmsi.XXXXXX)
WINDIR="$WINEPREFIX/drive_c/windows"
QRV="$WINEPREFIX/drive_c/Program Files/QRV"
cleanup() {
  timeout 30 wine net stop "$NAME" </dev/null >/dev/null 2>&1
  timeout 30 wine sc delete "$NAME" </dev/null >/dev/null 2>&1
  rm -rf "$TMP" "$QRV" "$WINDIR/VELK.INI"
}
trap cleanup EXIT

VERSION=$(sed -n 's/^project(dozurav VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
IFS=. read -r MAJ MIN PAT <<<"$VERSION"
NEWER="$MAJ.$MIN.$((PAT + 1))"
OLDER="$MAJ.$MIN.$((PAT - 1))"
bash scripts/package-windows >/dev/null || { fail "scripts/package-windows failed"; exit 1; }
MSI="build/windows/package/dozurav-$VERSION-x64.msi"
bash scripts/package-windows --version "$NEWER" --out "$TMP/newer.msi" >/dev/null &&
  bash scripts/package-windows --version "$OLDER" --out "$TMP/older.msi" >/dev/null ||
  { fail "the newer and older test packages were not built"; exit 1; }
cp "$MSI" "$TMP/this.msi"

PORT=""
for p in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then PORT=$p; break; fi
done
[[ -n "$PORT" ]] || { fail "no free loopback port for the console"; exit 1; }
# The station's own settings, there before the package.
printf '[velk]\r\nbaseport=%s\r\nconsole_address=127.0.0.1\r\n' "$PORT" >"$WINDIR/VELK.INI"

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

# The station's data and a setting it changed, which an upgrade must keep.
printf 'overwrite_files=1\r\n' >>"$WINDIR/VELK.INI"
mkdir -p "$QRV/DATA"
echo kept >"$QRV/DATA/station_item.mp3"
echo '<accounts/>' >"$QRV/WWW/accounts.xml"

msi /i 'Z:'"${TMP//\//\\}"'\newer.msi'
[[ "$(installed_version)" == "$NEWER" ]] && pass "a newer package upgraded it to $NEWER" \
  || fail "after the newer package: version '$(installed_version)'"
wait_state 4 30 && pass "the service runs again after the upgrade" || fail "service state '$(state)' after upgrade"
if grep -q 'overwrite_files=1' "$WINDIR/VELK.INI" && [[ -f "$QRV/DATA/station_item.mp3" ]] &&
   [[ -f "$QRV/WWW/accounts.xml" ]] && [[ -f "$QRV/BIN/dozurav.exe" ]]; then
  pass "the upgrade kept the settings, the store files and the content"
else
  fail "the upgrade lost the station's settings or data"
fi

for _ in $(seq 1 20); do
  started=$(grep -c 'VELK Client Version .* started\.' "$QRV/BIN/qrvsf_log.txt" 2>/dev/null)
  [[ "${started:-0}" -ge 2 ]] && break
  sleep 0.5
done
[[ "${started:-0}" -ge 2 ]] && pass "the event log was kept and shows the start after the upgrade" \
  || fail "the event log after the upgrade shows ${started:-no} starts"

msi /i 'Z:'"${TMP//\//\\}"'\older.msi'
[[ "$(installed_version)" == "$NEWER" ]] && [[ "$(state)" == 4 ]] \
  && pass "an older package is refused: $NEWER stays and runs" \
  || fail "after the older package: version '$(installed_version)', state '$(state)'"

msi /x 'Z:'"${TMP//\//\\}"'\newer.msi'
if [[ -z "$(state)" && ! -e "$QRV/BIN/dozurav.exe" && -z "$(installed_version)" ]]; then
  pass "uninstall removed the service and the program"
else
  fail "after uninstall: state '$(state)', version '$(installed_version)'"; ls -R "$QRV" >&2
fi
if [[ -f "$WINDIR/VELK.INI" && -f "$QRV/DATA/station_item.mp3" && -f "$QRV/WWW/accounts.xml" ]]; then
  pass "uninstall kept VELK.INI, the store files and the content"
else
  fail "uninstall removed the station's data"
fi

((FAILED == 0)) && echo "package_e2e: the package installs, upgrades, refuses a downgrade and uninstalls under Wine"
exit "$FAILED"
