#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks its control data and contents.
# The package stays in WORK_DIR for lintian (tool_checks.sh).
# Usage: debian_package.sh CPACK BUILD_DIR WORK_DIR VERSION_BLOCK VERSION
set -euo pipefail

cpack="$1"
build="$2"
work="$3"
block="$4"
version="$5"

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=checks.sh
source "$here/checks.sh"

# cpack needs dpkg-shlibdeps and file for the dependencies, dpkg-deb reads the package back.
need_commands dpkg dpkg-deb dpkg-shlibdeps file

rm -rf "$work"
mkdir -p "$work"

step "cpack -G DEB"
(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"; fail "cpack failed"; }
arch="$(dpkg --print-architecture)"
deb="$work/ravlenctrl_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$work"; fail "no $(basename "$deb")"; }

step "control data"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ravlenctrl ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
grep -qE '^[^<]+ <[^@ ]+@[^> ]+>$' <<<"$(field Maintainer)" || fail "Maintainer is '$(field Maintainer)'"
depends="$(field Depends)"
names="$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")"
for lib in libc6 libstdc++6 libqt6widgets6 libqt6svg6 libftdi1-2 python3; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
# The Tango device server where it was built, with the Tango library it links.
if [ -e "$build/RavlenTubeDS" ]; then
  grep -qxF libtango9 <<<"$names" || fail "Depends lacks libtango9: $depends"
fi
twice="$(sort <<<"$names" | uniq -d)"
[ -z "$twice" ] || fail "Depends names $twice more than once: $depends"
dpkg-deb -I "$deb" >"$work/info.txt"
grep -q ' md5sums' "$work/info.txt" || fail "no md5sums in the control archive"
# The one thing to run at installation: udev looks again at a controller already plugged
# in. No library of the package is on the search path, so nothing else.
mkdir -p "$work/control"
dpkg-deb -e "$deb" "$work/control"
scripts="$(cd "$work/control" && ls | grep -vxE 'control|md5sums' || true)"
[ "$scripts" = postinst ] || fail "the control archive holds other scripts than postinst: $scripts"
[ "$(stat -c %a "$work/control/postinst")" = 755 ] || fail "postinst is not mode 0755"
# Run with a stand-in udevadm: it asks udev to look at chips 0403:6010 alone, and it never
# fails the installation, with udev or without it (a container, a chroot).
mkdir -p "$work/stub"
printf '#!/bin/sh\necho "$*" >> "%s"\nexit 1\n' "$work/udevadm.log" >"$work/stub/udevadm"
chmod 755 "$work/stub/udevadm"
PATH="$work/stub:$PATH" sh "$work/control/postinst" configure || fail "postinst failed when udevadm did"
trigger='trigger --action=change --subsystem-match=usb --attr-match=idVendor=0403 --attr-match=idProduct=6010'
if [ -d /run/udev ]; then
  grep -qxF "$trigger" "$work/udevadm.log" ||
    fail "postinst did not trigger udev for the chip alone: $(cat "$work/udevadm.log" 2>/dev/null)"
else
  [ ! -e "$work/udevadm.log" ] || fail "postinst called udevadm where udev does not run"
  # Where udev does not run here, the command is read from the script.
  tr -d '\\\n' <"$work/control/postinst" | tr -s ' ' | grep -qF "udevadm $trigger" ||
    fail "postinst does not trigger udev for the chip alone"
fi
rm -f "$work/udevadm.log"
PATH="$work/stub:$PATH" sh "$work/control/postinst" abort-upgrade || fail "postinst failed on abort-upgrade"
[ ! -e "$work/udevadm.log" ] || fail "postinst called udevadm outside configure"

step "contents"
dpkg-deb -c "$deb" >"$work/contents.txt"
awk '$2 != "root/root" { print }' "$work/contents.txt" >"$work/not_root.txt"
[ ! -s "$work/not_root.txt" ] || fail "entries not owned by root: $(cat "$work/not_root.txt")"
outside="$(awk '{ print $6 }' "$work/contents.txt" | grep -vE '^\./(usr(/.*)?)?$' || true)"
[ -z "$outside" ] || fail "entries outside /usr: $outside"
dirmodes="$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print }' "$work/contents.txt")"
[ -z "$dirmodes" ] || fail "folders not 0755: $dirmodes"
mkdir -p "$work/root"
dpkg-deb -x "$deb" "$work/root"
check_tree "$work/root" "usr/"
check_private_driver "$work/root" "usr/"
for f in bin/RavlenCtrl bin/ravlen-sim bin/ravlen-simctl bin/ravlen-ctl; do
  [ -x "$work/root/usr/$f" ] || fail "usr/$f is not executable"
done
if [ -e "$build/RavlenTubeDS" ]; then
  [ -x "$work/root/usr/bin/RavlenTubeDS" ] || fail "usr/bin/RavlenTubeDS is not executable"
  [ -f "$work/root/usr/share/man/man1/RavlenTubeDS.1.gz" ] || fail "no manual page of RavlenTubeDS"
fi
[ "$(stat -c %a "$work/root/usr/lib/udev/rules.d/60-ravlenctrl.rules")" = 644 ] ||
  fail "udev rule is not mode 0644"
check_udev_rule "$work/root/usr/lib/udev/rules.d/60-ravlenctrl.rules"
check_unbind_rule "$work/root/usr/share/ravlenctrl/udev/61-ravlenctrl-unbind.rules"

step "no path of the source or build folder in the programs"
check_no_build_paths "$work/root" whole "$build" "$(cd "$build" && pwd -P)" "$(cd "$here/../.." && pwd -P)"

step "stripped program keeps its version block"
if readelf -S "$work/root/usr/bin/RavlenCtrl" | grep -q '\.debug_info'; then
  fail "RavlenCtrl in the package still carries debug information"
fi
check_version_block "$work/root/usr/bin/RavlenCtrl" "$block"

echo "Debian package OK: $deb"
