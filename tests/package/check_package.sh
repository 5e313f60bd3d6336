#!/usr/bin/env bash
# Checks the Debian package that scripts/package built: its control data
# and contents, lintian, the unit it ships (systemd-analyze verify and
# security, offline), and the client as unpacked from it, in console mode
# against the content network simulator, until content arrives in the
# unpacked tree and the console answers from it.
#   bash tests/package/check_package.sh [PACKAGE.deb]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/demo.sh

BUILD="${DOZ_BUILD_DIR:-build}"
DEB="${1:-$(ls "$BUILD"/package/dozurav_*.deb)}"
UNIT=qrv-vedad-eza-zazizud.service
# The exposure score of the unit, times ten, that systemd-analyze may not
# exceed (docs/install.md records the score).
EXPOSURE_LIMIT=32
FAILED=0
fail() { echo "package check: FAILED: $*" >&2; FAILED=1; }
pass() { echo "package check: ok: $*"; }

TMP=$(mktemp -d)
SIM_PID=""
CLIENT_PID=""
cleanup() {
  [[ -n "$CLIENT_PID" ]] && kill -INT "$CLIENT_PID" 2>/dev/null && wait "$CLIENT_PID" 2>/dev/null || true
  [[ -n "$SIM_PID" ]] && kill -TERM "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

# --- control data
INFO=$(dpkg-deb -I "$DEB")
for want in '^ Package: dozurav$' '^ Version: [0-9]+\.[0-9]+\.[0-9]+$' '^ Architecture: ' \
            '^ Depends: .*libc6 ' '^ Depends: .*libcurl4' '^ Depends: .*libcrypt1' \
            '^ Depends: .*libsodium23' '^ Depends: .*init-system-helpers' '^ Maintainer: .+<.+@.+>$' \
            ' postinst ' ' prerm ' ' postrm '; do
  grep -Eq -- "$want" <<<"$INFO" && pass "control: $want" || fail "control lacks $want"
done
# The settings file is the operator's: no conffile, so dpkg never stops to
# ask about it (postinst makes it where there is none).
grep -q ' conffiles ' <<<"$INFO" && fail "the package has conffiles" || pass "control: no conffiles"

# --- contents: path, mode and owner of what the service needs
CONTENTS=$(dpkg-deb -c "$DEB")
for want in "-rwxr-xr-x root/root .* \./opt/QRV/BIN/dozurav\$" \
            "-rw-r--r-- root/root .* \./usr/share/dozurav/VELK.INI\$" \
            "-rw-r--r-- root/root .* \./lib/systemd/system/$UNIT\$" \
            "-rw-r--r-- root/root .* \./opt/QRV/WWW/index.html\$" \
            "-rw-r--r-- root/root .* \./opt/QRV/WWW/content.xsl\$" \
            "-rw-r--r-- root/root .* \./usr/share/doc/dozurav/copyright\$" \
            "-rw-r--r-- root/root .* \./usr/share/doc/dozurav/monitoring/alerts\.yml\$" \
            "-rw-r--r-- root/root .* \./usr/share/doc/dozurav/monitoring/dozurav-dashboard\.json\$"; do
  grep -Eq -- "$want" <<<"$CONTENTS" && pass "contents: $want" || fail "contents lack $want"
done
grep -Eq 'accounts\.xml|networks\.xml|qrvsf_log|\./etc/' <<<"$CONTENTS" \
  && fail "the package ships a store, log or /etc file that upgrades would overwrite" \
  || pass "contents: no store, log or /etc file"

# --- lintian: no errors (warnings are shown)
if lintian --fail-on error "$DEB"; then pass "lintian: no errors"; else fail "lintian reports errors"; fi

# --- the unpacked tree
ROOT="$TMP/root"
dpkg-deb -x "$DEB" "$ROOT"
# As postinst makes it.
INI="$ROOT/etc/VELK.INI"
mkdir -p "$ROOT/etc"
install -m 0600 "$ROOT/usr/share/dozurav/VELK.INI" "$INI"
for key in baseport=5000 client_id=1234 delete_files=0 overwrite_files=0 confirm_files=1 \
           inbox_freq=240 console_password= min_free_mb=256; do
  grep -qx -- "$key" "$INI" && pass "VELK.INI: $key" || fail "VELK.INI lacks $key"
done

# --- the maintainer scripts as the package holds them: what they print and
# call with systemd running, degraded or not booted (fakes of systemctl and
# the debhelper tools, in mount namespaces of their own)
dpkg-deb -e "$DEB" "$TMP/control"
if bash tests/package/maintainer_scripts_test.sh "$TMP/control"; then
  pass "maintainer scripts say what they did and what to do next"
else
  case $? in
    77) echo "package check: skipped: maintainer scripts (needs root and mount namespaces)" ;;
    *) fail "maintainer scripts" ;;
  esac
fi

# --- the shipped unit, checked inside the unpacked tree (so ExecStart is
# the unpacked client) with the system's targets beside it. Any message of
# verify is a fault, warnings included.
mkdir -p "$ROOT/usr/lib/systemd/system"
cp /lib/systemd/system/*.target "$ROOT/usr/lib/systemd/system/"
if VERIFY=$(systemd-analyze verify --root="$ROOT" "$UNIT" 2>&1) && [[ -z "$VERIFY" ]]; then
  pass "systemd-analyze verify"
else
  fail "systemd-analyze verify: $VERIFY"
fi
if SECURITY=$(systemd-analyze security --offline=yes --threshold=$EXPOSURE_LIMIT --root="$ROOT" "$UNIT" 2>&1); then
  pass "systemd-analyze security: $(grep -o 'Overall exposure level.*' <<<"$SECURITY")"
else
  fail "systemd-analyze security above $EXPOSURE_LIMIT: $(grep -o 'Overall exposure level.*' <<<"$SECURITY")"
fi
rm -rf "$ROOT/usr/lib/systemd/system"

# --- the unpacked client against the simulator, settings pointing into the tree
SERIAL=100200300
NETWORK="Package Network"
demo_content "$TMP/content"
start_contentsim "$TMP/content" "$SERIAL" "$NETWORK" "$TMP/contentsim.log"
# A console port nothing on loopback answers on.
PORT=""
for p in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then PORT=$p; break; fi
done
[[ -n "$PORT" ]] || { fail "no free loopback port for the console"; exit 1; }
sed -i -e "s|^baseport=.*|baseport=$PORT|" -e "s|^nulligate_encryption=.*|nulligate_encryption=true|" \
  -e "s|^console_address=.*|console_address=127.0.0.1|" "$INI"
DATA="$ROOT/opt/QRV/DATA/"
mkdir -p "$DATA"
write_account "$ROOT/opt/QRV/WWW/accounts.xml" "$SERIAL" "$NETWORK" "$SERVER" "$DATA"
VELK_INI="$INI" "$ROOT/opt/QRV/BIN/dozurav" -debug >"$TMP/client.out" 2>&1 &
CLIENT_PID=$!
arrived=0
for _ in $(seq 1 120); do
  n=$(find "$DATA" -maxdepth 1 -name '*.mp3' | wc -l)
  if (( n == 3 )) && [[ -f "$DATA/META/weather_bed.mp3.meta" ]]; then arrived=1; break; fi
  kill -0 "$CLIENT_PID" 2>/dev/null || break
  sleep 1
done
if (( arrived )); then
  pass "content arrived in the unpacked tree: $(cd "$DATA" && ls *.mp3 | tr '\n' ' ')"
  cmp -s "$TMP/content/weather_bed.mp3" "$DATA/weather_bed.mp3" && pass "content is whole" \
    || fail "weather_bed.mp3 differs from what the simulator offered"
else
  fail "no content arrived within 120 s; client output:"
  cat "$TMP/client.out" >&2
fi
if curl -fsS "http://127.0.0.1:$PORT/" | grep -q '<html'; then
  pass "the console answers from the unpacked WWW/"
else
  fail "the console on port $PORT did not answer"
fi
grep -q "Data directory: $DATA" "$ROOT/opt/QRV/BIN/qrvsf_log.txt" \
  && pass "the event log is in the unpacked BIN/ and names the unpacked DATA/" \
  || fail "the event log does not name $DATA"

# --- dpkg's install, upgrade, remove and purge with the maintainer scripts,
# in a mount namespace whose /etc, /opt, /usr, dpkg database and the
# debhelper tools' systemd state are overlays over the machine's: nothing of
# the machine changes, even when a step fails half-way. (No systemd runs
# here, so the scripts enable the unit, start nothing, and say so.)
LIFECYCLE="$TMP/lifecycle.sh"
cat > "$LIFECYCLE" <<LIFE
set -eu
for d in /etc /opt /usr /var/lib/dpkg /var/lib/systemd; do
  n=\$(echo "\$d" | tr / _)
  mkdir -p "$TMP/ov/\$n-up" "$TMP/ov/\$n-work"
  mount -t overlay overlay -o "lowerdir=\$d,upperdir=$TMP/ov/\$n-up,workdir=$TMP/ov/\$n-work" "\$d"
done
# A fresh machine: no settings file and no earlier installation.
WANTS=/etc/systemd/system/multi-user.target.wants/$UNIT
dpkg -P dozurav >/dev/null 2>&1 || true
rm -f /etc/VELK.INI
dpkg -i "$DEB" >"$TMP/dpkg-install.out"
test -d /run/systemd/system || grep -q '^systemd is not running here: the service is enabled but not started' \
  "$TMP/dpkg-install.out" || { echo "install did not say the service is not started: \$(cat "$TMP/dpkg-install.out")"; exit 1; }
grep -qx 'Settings file /etc/VELK.INI made, every key at its default.' "$TMP/dpkg-install.out" \
  || { echo "install did not say it made the settings file: \$(cat "$TMP/dpkg-install.out")"; exit 1; }
test "\$(stat -c %a /etc/VELK.INI)" = 600 || { echo "settings file not 0600"; exit 1; }
cmp -s /etc/VELK.INI /usr/share/dozurav/VELK.INI || { echo "settings file is not the default one"; exit 1; }
test -L \$WANTS || { echo "unit not enabled"; exit 1; }
sed -i 's/^baseport=.*/baseport=6001/' /etc/VELK.INI
echo '<xml/>' > /opt/QRV/WWW/accounts.xml
echo 'log line' > /opt/QRV/BIN/qrvsf_log.txt
# An upgrade over the operator's changed settings file asks nothing (no
# terminal here) and keeps it byte for byte.
cp -p /etc/VELK.INI "$TMP/ini-before"
dpkg -i "$DEB" >"$TMP/dpkg-upgrade.out" </dev/null
cmp -s /etc/VELK.INI "$TMP/ini-before" || { echo "upgrade changed the operator's settings file"; exit 1; }
! grep -q 'Settings file' "$TMP/dpkg-upgrade.out" || { echo "upgrade made the settings file again"; exit 1; }
test "\$(cat /opt/QRV/WWW/accounts.xml)" = '<xml/>' || { echo "upgrade lost the account store"; exit 1; }
dpkg -r dozurav >/dev/null
test ! -e /opt/QRV/BIN/dozurav || { echo "remove left the program"; exit 1; }
grep -qx baseport=6001 /etc/VELK.INI && test -f /opt/QRV/WWW/accounts.xml \
  || { echo "remove lost settings or stores"; exit 1; }
test ! -L \$WANTS && test ! -e \$WANTS || { echo "remove left the link \$WANTS"; exit 1; }
# Installed again: enabled again, the settings file kept.
dpkg -i "$DEB" >/dev/null </dev/null
test -L \$WANTS || { echo "a reinstall did not enable the unit"; exit 1; }
grep -qx baseport=6001 /etc/VELK.INI || { echo "a reinstall lost the operator's setting"; exit 1; }
# Disabled by the operator (what systemctl disable does), removed and
# installed again: still disabled.
rm \$WANTS
dpkg -r dozurav >/dev/null
dpkg -i "$DEB" >/dev/null </dev/null
test ! -L \$WANTS || { echo "a reinstall enabled a unit the operator had disabled"; exit 1; }
dpkg -P dozurav >/dev/null 2>&1
test ! -e /etc/VELK.INI && test ! -e /opt/QRV/WWW/accounts.xml && test ! -e /opt/QRV/BIN/qrvsf_log.txt \
  || { echo "purge left settings, stores or the log"; exit 1; }
echo lifecycle-ok
LIFE
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "package check: skipped: dpkg lifecycle (needs root for a mount namespace)"
elif OUT=$(unshare -m --propagation private bash "$LIFECYCLE" 2>&1) && [[ "$OUT" == *lifecycle-ok* ]]; then
  pass "dpkg install makes the settings file and enables, upgrade keeps both and the stores and asks nothing, remove keeps them and leaves no link, reinstall enables again unless disabled, purge removes them"
else
  fail "dpkg lifecycle: $OUT"
fi

if (( FAILED )); then
  echo "package check: FAILED" >&2
  exit 1
fi
echo "package check: passed"
