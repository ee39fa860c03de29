#!/usr/bin/env bash
# Checks the Debian package that `make package` builds: control fields, contents, icons,
# desktop entry, metainfo and lintian. As root it then installs the package, runs the
# installed program under Xvfb with a temporary HOME, upgrades and removes the package, and
# leaves the machine as it was (the package gone, no record of it in dpkg's database).
# Usage: tests/package/check_package.sh BUILD_DIR
set -euo pipefail

say() { echo "[package] $*"; }
fail() { echo "[package] FAILED: $*" >&2; exit 1; }

# ---- The installed program under a display of its own (run through xvfb-run, below) --------
# Starts /usr/bin/nimbrel with HOME, waits for its event loop, names its window's class, ends
# it with SIGTERM and exits with its exit code.
if [[ ${1:-} == --run-installed ]]; then
    home=$2 log=$3
    # Running, and not a zombie waiting to be reaped (kill -0 succeeds on one).
    alive() { [[ -r /proc/$1/stat && $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) != Z ]]; }
    env -u XDG_DATA_HOME -u NIMBREL_DATA_DIR HOME="$home" /usr/bin/nimbrel >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 1 600); do
        grep -q '\[主窗口\] 后台服务启动完成' "$log" && break
        alive "$pid" || break
        sleep 0.2
    done
    grep -q '\[主窗口\] 后台服务启动完成' "$log" || { kill -KILL "$pid" 2>/dev/null; exit 90; }
    sleep 3  # a collection cycle or two in the installed program
    xwininfo -root -tree | grep -F '"Nimbrel  v' >"$log.window" || true
    kill -TERM "$pid"
    for _ in $(seq 1 300); do
        alive "$pid" || break
        sleep 0.1
    done
    if alive "$pid"; then
        kill -KILL "$pid"
        exit 91  # SIGTERM did not end it within 30 s
    fi
    set +e
    wait "$pid"
    exit $?
fi

build=${1:?usage: check_package.sh BUILD_DIR}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
version=$("$build/nimbrel" --version)
version=${version#Nimbrel v}
deb="$build/nimbrel_${version}_$(dpkg --print-architecture).deb"
[[ -f $deb ]] || fail "$deb is missing (make package)"
say "checking $deb"

work=$(mktemp -d /tmp/nimbrel-package-XXXXXX)
installed=0
cleanup() {
    if [[ $installed -eq 1 ]]; then
        say "removing the package after a failure"
        dpkg --purge nimbrel >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# ---- Control fields ---------------------------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == nimbrel ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version $(field Version), program says $version"
depends=$(field Depends)
for needed in libtcl8.6 libtk8.6 libsqlite3-0 libcairo2 libpango-1.0-0 libzip4 libexpat1 fonts-noto-cjk \
    fonts-symbola adduser; do
    grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
if tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/ //g' | grep -E -- '-dev$'; then
    fail "Depends names a build package: $depends"
fi
grep -qw libcap2-bin <<<"$(field Recommends)" || fail "Recommends lacks libcap2-bin"
grep -qE '^ +[0-9]+ bytes, +[0-9]+ lines +\* +postinst ' <<<"$(dpkg-deb --info "$deb")" ||
    fail "no executable postinst"
say "control fields: version $version, Depends: $depends"

# ---- Contents: exactly these files, owned by root ----------------------------------------------
expected=(
    ./lib/systemd/system/nimbrel-collector.service
    ./usr/bin/nimbrel
    ./usr/bin/nimbrel-collector
    ./usr/bin/nimbrel-init-data
    ./usr/share/applications/nimbrel.desktop
    ./usr/share/doc/nimbrel/README.md
    ./usr/share/doc/nimbrel/changelog.gz
    ./usr/share/doc/nimbrel/copyright
    ./usr/share/icons/hicolor/128x128/apps/nimbrel.png
    ./usr/share/icons/hicolor/256x256/apps/nimbrel.png
    ./usr/share/icons/hicolor/48x48/apps/nimbrel.png
    ./usr/share/icons/hicolor/scalable/apps/nimbrel.svg
    ./usr/lib/sysusers.d/nimbrel.conf
    ./usr/share/man/man1/nimbrel-collector.1.gz
    ./usr/share/man/man1/nimbrel-init-data.1.gz
    ./usr/share/man/man1/nimbrel.1.gz
    ./usr/share/metainfo/org.nimbrel.nimbrel.metainfo.xml
)
contents=$(dpkg-deb --contents "$deb")
actual=$(awk '$1 !~ /^d/ {print $6}' <<<"$contents" | LC_ALL=C sort)
if ! diff <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(echo "$actual"); then
    fail "the package's files differ from the list above (< expected, > packaged)"
fi
awk '$2 != "root/root" {print; bad=1} END {exit bad}' <<<"$contents" || fail "files not owned by root"

dpkg-deb -x "$deb" "$work/root"
for size in 48 128 256; do
    got=$(identify -format '%wx%h' "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/nimbrel.png")
    [[ $got == "${size}x${size}" ]] || fail "icon ${size}x${size} is $got"
done
desktop_report=$(desktop-file-validate "$work/root/usr/share/applications/nimbrel.desktop" 2>&1) &&
    [[ -z $desktop_report ]] || fail "desktop-file-validate: $desktop_report"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/org.nimbrel.nimbrel.metainfo.xml" ||
    fail "appstreamcli validate"
say "contents: ${#expected[@]} files; icons, desktop entry and metainfo valid"

# ---- The collector's unit: what it promises, and systemd-analyze verify ------------------------
unit="$work/root/lib/systemd/system/nimbrel-collector.service"
for line in Type=notify WatchdogSec=120 Restart=on-failure User=nimbrel StateDirectory=nimbrel \
    NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
    AmbientCapabilities=CAP_NET_RAW CapabilityBoundingSet=CAP_NET_RAW \
    'ExecStart=/usr/bin/nimbrel-collector --data-dir /var/lib/nimbrel'; do
    grep -qxF -- "$line" "$unit" || fail "the unit lacks $line"
done
# The package enables nothing: the operator does (systemctl enable --now nimbrel-collector).
if dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | grep -v '^ *#' | grep -E 'systemctl .*(enable|start)'; then
    fail "postinst enables or starts the collector"
fi
# verify checks that ExecStart names an executable: the unpacked one stands in for /usr/bin's.
sed "s#^ExecStart=/usr/bin/nimbrel-collector#ExecStart=$work/root/usr/bin/nimbrel-collector#" \
    "$unit" >"$work/nimbrel-collector.service"
verify_report=$(systemd-analyze verify "$work/nimbrel-collector.service" 2>&1) ||
    fail "systemd-analyze verify: $verify_report"
[[ -z $verify_report ]] || fail "systemd-analyze verify: $verify_report"
[[ $("$work/root/usr/bin/nimbrel-collector" --version) == "nimbrel-collector (Nimbrel v$version)" ]] ||
    fail "nimbrel-collector --version"
if ldd "$work/root/usr/bin/nimbrel-collector" | grep -E 'lib(tk|tcl)8'; then
    fail "nimbrel-collector links Tcl/Tk"
fi
say "collector unit: systemd-analyze verify passes; the collector links no Tcl/Tk"

# ---- lintian: no errors; every warning left is explained in the README -------------------------
lintian_report=$(lintian --tag-display-limit 0 "$deb" 2>&1) || true
echo "$lintian_report" | sed 's/^/[package]   lintian: /'
grep -q '^E: ' <<<"$lintian_report" && fail "lintian reports errors"
for tag in $(grep '^W: ' <<<"$lintian_report" | awk '{print $3}' | sort -u); do
    grep -qF -- "\`$tag\`" "$source_dir/README.md" || fail "lintian warning $tag is not explained in README.md"
done
say "lintian: no errors"

# ---- Installed, run, upgraded, removed (root only) ---------------------------------------------
if [[ $(id -u) -ne 0 ]]; then
    say "SKIPPED installing, running and removing the package: that needs root (CI runs as root)"
    exit 0
fi
if dpkg-query -W nimbrel >/dev/null 2>&1; then
    say "SKIPPED installing, running and removing the package: dpkg knows a nimbrel package on this machine already, and it is left as it is"
    exit 0
fi

# Debian keeps a package's system user after a purge; the one this check made goes with it.
user_existed=0
getent passwd nimbrel >/dev/null && user_existed=1
remove_user() {
    if [[ $user_existed -eq 0 ]]; then
        userdel nimbrel 2>/dev/null || true
        groupdel nimbrel 2>/dev/null || true
    fi
}
trap 'cleanup; remove_user' EXIT
installed=1
dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
for path in "${expected[@]}"; do [[ -e ${path#.} ]] || fail "${path#.} not installed"; done
# The post-install's capability, unless it said why it could not give it.
check_capability() {
    if grep -q 'nimbrel: ' "$1"; then
        say "NOTE: $(grep 'nimbrel: ' "$1")"
    else
        grep -q 'cap_net_raw=ep' <<<"$(getcap /usr/bin/nimbrel)" ||
            fail "no cap_net_raw: $(getcap /usr/bin/nimbrel)"
    fi
}
check_capability "$work/install.log"

[[ $(/usr/bin/nimbrel --version) == "Nimbrel v$version" ]] || fail "/usr/bin/nimbrel --version"
getent passwd nimbrel >/dev/null || fail "no system user nimbrel after the installation"
verify_report=$(systemd-analyze verify /lib/systemd/system/nimbrel-collector.service 2>&1) &&
    [[ -z $verify_report ]] || fail "systemd-analyze verify (installed): $verify_report"

# The installed collector on a data directory of its own: it starts, collects and stops on
# SIGTERM with exit code 0.
svc="$work/service"
NIMBREL_DATA_DIR="$svc" /usr/bin/nimbrel-init-data >"$work/service-init.log" 2>&1 ||
    { cat "$work/service-init.log"; fail "nimbrel-init-data for the collector"; }
env -u NOTIFY_SOCKET -u WATCHDOG_USEC /usr/bin/nimbrel-collector --data-dir "$svc" >"$work/collector.log" 2>&1 &
collector=$!
for _ in $(seq 1 300); do
    grep -q '\[采集服务\] ✅ 采集服务已启动' "$work/collector.log" && break
    sleep 0.1
done
grep -q '\[采集服务\] ✅ 采集服务已启动' "$work/collector.log" ||
    { kill -KILL "$collector"; cat "$work/collector.log"; fail "the installed collector did not start"; }
kill -TERM "$collector"
set +e
wait "$collector"
code=$?
set -e
[[ $code -eq 0 ]] || { cat "$work/collector.log"; fail "the installed collector ended with $code"; }
say "installed collector: system user nimbrel, unit verified, started and stopped by SIGTERM"

# With the capability, a user's environment must not load code into the process: run as
# nobody with TCL_LIBRARY at a script that leaves a mark (without a display the start-up then
# fails after Tcl's initialisation, with exit code 1).
if grep -q 'cap_net_raw=ep' <<<"$(getcap /usr/bin/nimbrel)"; then
    chmod 711 "$work"
    mkdir -m 755 "$work/tcl"
    mkdir "$work/nobody"
    chown 65534:65534 "$work/nobody"
    printf 'close [open %s w]\nerror "not the system library"\n' "$work/nobody/loaded" >"$work/tcl/init.tcl"
    setpriv --reuid=65534 --regid=65534 --clear-groups env -u DISPLAY HOME="$work/nobody" \
        NIMBREL_DATA_DIR="$work/nobody/data" TCL_LIBRARY="$work/tcl" /usr/bin/nimbrel \
        >"$work/nobody.log" 2>&1 || true
    grep -q '\[启动\] 正在加载图形界面' "$work/nobody.log" || { cat "$work/nobody.log"; fail "no start-up as nobody"; }
    [[ ! -e $work/nobody/loaded ]] || fail "TCL_LIBRARY loaded code into the program with cap_net_raw"
    say "with cap_net_raw, TCL_LIBRARY from the environment is not loaded"
fi
set +e
/usr/bin/nimbrel --bogus >"$work/out" 2>"$work/err"
code=$?
set -e
[[ $code -eq 2 && ! -s $work/out ]] && grep -q '^用法: nimbrel' "$work/err" ||
    fail "nimbrel --bogus: exit $code, usage not alone on standard error"

home="$work/home"
mkdir "$home"
set +e
xvfb-run -a -s "-screen 0 1600x1000x24" "$0" --run-installed "$home" "$work/console.log"
code=$?
set -e
[[ $code -eq 0 ]] || { cat "$work/console.log"; fail "the installed program ended with $code"; }
data="$home/.local/share/nimbrel/data"
grep -qF "[Nimbrel] 配置加载完成，数据库路径: $data/datacenter.db" "$work/console.log" ||
    fail "start-up did not name $data/datacenter.db"
grep -q '\[启动\] 用户中断，程序退出' "$work/console.log" || fail "SIGTERM did not end the run cleanly"
grep -q '"nimbrel" "Nimbrel"' "$work/console.log.window" ||
    fail "window class: $(cat "$work/console.log.window")"
[[ $(stat -c %a "$data") == 700 && $(stat -c %a "$home/.local/share/nimbrel") == 700 ]] ||
    fail "data directory modes $(stat -c %a "$home/.local/share/nimbrel" "$data")"
[[ ! -e /usr/bin/data ]] || fail "the installed program wrote /usr/bin/data"
devices=$(sqlite3 "$data/datacenter.db" 'SELECT COUNT(*) FROM devices')
faults=$(sqlite3 "$data/datacenter.db" 'SELECT COUNT(*) FROM fault_records')
[[ $devices -eq 30 && $faults -gt 0 ]] || fail "demonstration data: $devices devices, $faults faults"
say "installed program ran with HOME=$home: $devices devices, $faults fault records, window class Nimbrel, SIGTERM exit 0"

# A newer package over it (the same files under a higher version): the user's data stay.
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: ${version}+check1/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" >/dev/null
dpkg -i "$work/next.deb" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "upgrade"; }
[[ $(dpkg-query -W -f='${Version}' nimbrel) == "${version}+check1" ]] || fail "upgrade not installed"
[[ $(sqlite3 "$data/datacenter.db" 'SELECT COUNT(*) FROM devices') -eq 30 ]] || fail "data lost in the upgrade"
check_capability "$work/upgrade.log"

dpkg -r nimbrel >/dev/null
installed=0
for path in "${expected[@]}"; do [[ ! -e ${path#.} ]] || fail "${path#.} left after dpkg -r"; done
[[ -f $data/datacenter.db ]] || fail "dpkg -r removed the user's data"
dpkg --purge nimbrel >/dev/null 2>&1 || true
status=$(dpkg-query -W -f='${Status}' nimbrel 2>/dev/null) || true
[[ -z $status || $status == *not-installed ]] || fail "dpkg still lists nimbrel: $status"
say "upgrade kept the data; dpkg -r removed the program's files and kept the user's data"
