#!/usr/bin/env bash
# Installs the Debian packages Nimbrel needs to build, test and run.
# Idempotent: quiet when everything is present, otherwise prints what it installs.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  libpq-dev postgresql-15
  libzip-dev libexpat1-dev python3-openpyxl
  tcl8.6-dev tk8.6-dev
  libfmt-dev libspdlog-dev libxlsxwriter-dev
  libcairo2-dev libpango1.0-dev
  libsnmp-dev snmpd snmp nlohmann-json3-dev
  prometheus-snmp-exporter curl
  libcurl4-openssl-dev libnotify-dev libssl-dev dbus dbus-daemon python3-aiosmtpd python3-dbusmock openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev libc6-dbg
  xvfb xauth x11-utils imagemagick unzip iproute2 tzdata
  fonts-noto-cjk fonts-symbola fonts-noto-core fonts-hanazono
  dpkg-dev file librsvg2-bin lintian desktop-file-utils appstream libcap2-bin systemd
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "[install-deps] installing: ${missing[*]}"
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# The tests start snmpd themselves on loopback, and the SNMP benchmark its own exporter; the
# packages must not start the system's agent or exporter (nor fail the install where services
# cannot start). Debian's policy-rc.d says so for the length of the install, unless the
# machine has one of its own.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "[install-deps] done"
