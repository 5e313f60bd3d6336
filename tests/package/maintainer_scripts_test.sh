#!/usr/bin/env bash
# Runs the package's maintainer scripts as dpkg would, with fakes of
# systemctl, deb-systemd-helper and deb-systemd-invoke first on PATH, and
# checks what they print and call: with systemd running (the console's
# address, started or restarted), degraded, not booted (/run/systemd/system
# missing, or is-system-running answering "offline"), with a start that
# fails, a service the operator disabled, and settings that move the console.
#
# Each case runs in a mount namespace of its own: a fresh /run (holding
# /run/systemd/system or not) and overlays over /etc and /opt, so the
# machine's systemd state, settings file and installation are never touched.
#
#   bash tests/package/maintainer_scripts_test.sh [SCRIPTS_DIR]
#     (default packaging/debian; tests/package/check_package.sh passes the
#     scripts unpacked from the package)
# Exits 77 (skipped) without root or mount namespaces.
set -euo pipefail
cd "$(dirname "$0")/../.."
SCRIPTS=$(realpath "${1:-packaging/debian}")

if [[ $(id -u) != 0 ]] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "maintainer scripts: skipped (needs root and mount namespaces)"
  exit 77
fi

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
FAILED=0
fail() { echo "maintainer scripts: FAILED: $*" >&2; FAILED=1; }
pass() { echo "maintainer scripts: ok: $*"; }

# The fakes log their arguments to $FAKE/calls. systemctl answers
# is-system-running from $FAKE/system (exit 1 unless "running", as the real
# one) and is-active from $FAKE/active; deb-systemd-invoke start or restart
# makes the unit active unless $FAKE/start-fails exists; was-enabled answers
# from $FAKE/disabled.
FAKE="$TMP/fake"
mkdir -p "$FAKE/bin"
cat >"$FAKE/bin/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>"$FAKE/calls"
[ "\$1" = --system ] && shift
[ "\$1" = --quiet ] && shift
case "\$1" in
  is-system-running) cat "$FAKE/system"; [ "\$(cat "$FAKE/system")" = running ];;
  is-active) [ -f "$FAKE/active" ];;
esac
EOF
cat >"$FAKE/bin/deb-systemd-invoke" <<EOF
#!/bin/sh
echo "deb-systemd-invoke \$*" >>"$FAKE/calls"
case "\$1" in
  start|restart) [ -f "$FAKE/start-fails" ] || touch "$FAKE/active";;
  stop) rm -f "$FAKE/active";;
esac
EOF
cat >"$FAKE/bin/deb-systemd-helper" <<EOF
#!/bin/sh
echo "deb-systemd-helper \$*" >>"$FAKE/calls"
[ "\$1" = --quiet ] && shift
case "\$1" in
  was-enabled) [ ! -f "$FAKE/disabled" ];;
esac
EOF
chmod +x "$FAKE/bin/"*

# run NAME BOOTED SYSTEM SETTINGS SCRIPT ARGS...: runs SCRIPT with ARGS
# where /run/systemd/system exists when BOOTED is yes, systemctl
# is-system-running answers SYSTEM, and /etc/VELK.INI holds SETTINGS (none
# when "-"). Its output goes to $TMP/NAME.out, the calls to $TMP/NAME.calls.
run() {
  local name=$1 booted=$2 system=$3 settings=$4 script=$5
  shift 5
  rm -f "$FAKE/calls" "$FAKE/active"
  touch "$FAKE/calls"
  echo "$system" >"$FAKE/system"
  local ov="$TMP/ov-$name"
  mkdir -p "$ov"
  printf '%s' "$settings" >"$ov/settings"
  unshare -m --propagation private bash -c '
    set -eu
    ov=$1 booted=$2 fake=$3 script=$4
    shift 4
    mount -t tmpfs tmpfs /run
    [ "$booted" = yes ] && mkdir -p /run/systemd/system
    for d in /etc /opt; do
      n=$(echo "$d" | tr / _)
      mkdir -p "$ov/$n-up" "$ov/$n-work"
      mount -t overlay overlay -o "lowerdir=$d,upperdir=$ov/$n-up,workdir=$ov/$n-work" "$d"
    done
    rm -f /etc/VELK.INI
    [ "$(cat "$ov/settings")" = - ] || cp "$ov/settings" /etc/VELK.INI
    unset DPKG_ROOT
    PATH="$fake/bin:$PATH" sh "$script" "$@"
  ' run "$ov" "$booted" "$FAKE" "$SCRIPTS/$script" "$@" >"$TMP/$name.out" 2>&1 ||
    fail "$name: $script exited non-zero: $(cat "$TMP/$name.out")"
  cp "$FAKE/calls" "$TMP/$name.calls"
}

# expect NAME TEXT: the output of NAME is exactly TEXT.
expect() {
  if [[ "$(cat "$TMP/$1.out")" == "$2" ]]; then
    pass "$1"
  else
    fail "$1: printed
$(cat "$TMP/$1.out")
instead of
$2"
  fi
}
called() { grep -qx -- "$2" "$TMP/$1.calls" || fail "$1: no call '$2' in: $(cat "$TMP/$1.calls")"; }
not_called() { ! grep -q -- "$2" "$TMP/$1.calls" || fail "$1: a call '$2' in: $(cat "$TMP/$1.calls")"; }

NOT_STARTED='systemd is not running here: the service is enabled but not started; start it with `systemctl start qrv-vedad-eza-zazizud` once systemd runs, or run `/opt/QRV/BIN/dozurav -debug`.'
INI=$'[velk]\nbaseport=6123\n'

# Not booted with systemd (a container, a chroot): enabled, not started.
run offline no offline "$INI" postinst configure
expect offline "$NOT_STARTED
Console, once it runs: http://127.0.0.1:6123/"
called offline "deb-systemd-helper enable qrv-vedad-eza-zazizud.service"
not_called offline "deb-systemd-invoke"
not_called offline "daemon-reload"

# /run/systemd/system is there, but systemctl says systemd is offline.
run offline-answer yes offline "$INI" postinst configure
expect offline-answer "$NOT_STARTED
Console, once it runs: http://127.0.0.1:6123/"
not_called offline-answer "deb-systemd-invoke"

# systemd runs: started, and the console's address from the settings file.
run started yes running "$INI" postinst configure
expect started "Service enabled and started. Console: http://127.0.0.1:6123/"
called started "systemctl --system daemon-reload"
called started "deb-systemd-invoke start qrv-vedad-eza-zazizud.service"

# An upgrade on a degraded system restarts; without the key the port is 5000.
run restarted yes degraded $'[velk]\r\nconsole_address = "::1"\r\n' postinst configure 1.1.7
expect restarted "Service enabled and restarted. Console: http://[::1]:5000/"
called restarted "deb-systemd-invoke restart qrv-vedad-eza-zazizud.service"

# No settings file at all: the defaults.
run no-settings yes running - postinst configure
expect no-settings "Service enabled and started. Console: http://127.0.0.1:5000/"

# The start fails: said so, with where to look.
touch "$FAKE/start-fails"
run start-fails yes running "$INI" postinst configure
rm -f "$FAKE/start-fails"
expect start-fails 'The service is enabled but not running: see `systemctl status qrv-vedad-eza-zazizud` and `journalctl -u qrv-vedad-eza-zazizud`.
Console, once it runs: http://127.0.0.1:6123/'

# A port the client cannot listen on is named instead of an address.
run bad-port yes running $'[VELK]\nBasePort=99999\n' postinst configure
expect bad-port "Service enabled and started. Console: none: baseport=99999 in /etc/VELK.INI is not a port (1 to 65535); set it, then restart the service"

# The operator disabled the service: it stays disabled and is not started.
touch "$FAKE/disabled"
run disabled yes running "$INI" postinst configure 1.1.7
expect disabled 'The service stays disabled, as it was: not started. `systemctl enable --now qrv-vedad-eza-zazizud` starts it.
Console, once it runs: http://127.0.0.1:6123/'
not_called disabled "deb-systemd-invoke"
not_called disabled "deb-systemd-helper enable"
rm -f "$FAKE/disabled"

# Removal: stopped where systemd runs; what is kept is said.
run prerm yes running "$INI" prerm remove
expect prerm "Service stopped."
called prerm "deb-systemd-invoke stop qrv-vedad-eza-zazizud.service"
run prerm-offline no offline "$INI" prerm remove
expect prerm-offline ""
run postrm yes running "$INI" postrm remove
expect postrm 'Program removed. Kept: /etc/VELK.INI, the account and network stores in /opt/QRV/WWW/, the event log and every content folder; `apt purge dozurav` removes all but the content.'
# An enabled unit is forgotten, so its multi-user.target.wants link goes
# with it; a disabled one keeps its state (a reinstall keeps it disabled).
called postrm "deb-systemd-helper purge qrv-vedad-eza-zazizud.service"
called postrm "deb-systemd-helper mask qrv-vedad-eza-zazizud.service"
touch "$FAKE/disabled"
run postrm-disabled yes running "$INI" postrm remove
rm -f "$FAKE/disabled"
not_called postrm-disabled "deb-systemd-helper purge"
called postrm-disabled "deb-systemd-helper mask qrv-vedad-eza-zazizud.service"

if (( FAILED )); then
  echo "maintainer scripts: FAILED" >&2
  exit 1
fi
echo "maintainer scripts: passed"
