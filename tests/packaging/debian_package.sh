#!/usr/bin/env bash
# Builds the Debian packages from the build tree and checks their control data and contents.
# The packages stay in WORK_DIR for lintian, systemd-analyze (tool_checks.sh) and the
# installation in a throw-away root (package_install.sh).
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

# cpack needs dpkg-shlibdeps and file for the dependencies, dpkg-deb reads the packages back.
need_commands dpkg dpkg-deb dpkg-shlibdeps file

rm -rf "$work"
mkdir -p "$work"

step "cpack -G DEB"
(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"; fail "cpack failed"; }
read -ra packages <<<"$(package_names "$build" | tr '\n' ' ')"
built="$(cd "$work" && ls -- *.deb | sort)"
want="$(for p in "${packages[@]}"; do deb_of "$p"; done | sort)"
[ "$built" = "$want" ] || fail "cpack built '$(tr '\n' ' ' <<<"$built")', not '$(tr '\n' ' ' <<<"$want")'"

step "control data"
# What each package's Depends must name, and what it must not: an operator's PC takes no
# Tango library, a machine that runs only scripts or a device server takes no Qt. The
# packages that took files from the single ravlenctrl replace it and break it.
#   package           must name                                                  must not name (regex)
depends_table() {
  cat <<'EOF'
ravlenctrl        libc6 libstdc++6 libqt6widgets6 libqt6svg6 libftdi1-2           ^(libtango|liblog4tango|libomni|libcos4|python3)
ravlenctrl-sim    libc6                                                          ^(libtango|liblog4tango|libomni|libcos4|libftdi|python3)
python3-ravlen    python3:any                                                    ^(libqt6|libtango|liblog4tango|libomni|libcos4|libc6|libftdi)
ravlenctrl-tango  libc6 libtango9 systemd|systemd-standalone-sysusers           ^(libqt6|libftdi|python3)
ravlenctrl-epics  libc6 systemd|systemd-standalone-sysusers                     ^(libqt6|libtango|liblog4tango|libomni|libcos4|libftdi|python3)
EOF
}
before_split="ravlenctrl (<< 1.0.0.10+2)"
field() { dpkg-deb -f "$work/$(deb_of "$1")" "$2"; }
for p in "${packages[@]}"; do
  deb="$work/$(deb_of "$p")"
  [ "$(field "$p" Package)" = "$p" ] || fail "$p: Package is '$(field "$p" Package)'"
  [ "$(field "$p" Version)" = "$version" ] || fail "$p: Version is '$(field "$p" Version)'"
  [ "$(field "$p" Architecture)" = "$(package_arch "$p")" ] || fail "$p: Architecture is '$(field "$p" Architecture)'"
  grep -qE '^[^<]+ <[^@ ]+@[^> ]+>$' <<<"$(field "$p" Maintainer)" || fail "$p: Maintainer is '$(field "$p" Maintainer)'"
  depends="$(field "$p" Depends)"
  names="$(sed 's/ *([^)]*)//g; s/ *| */|/g; s/, */\n/g' <<<"$depends")"
  row="$(depends_table | awk -v p="$p" '$1 == p')"
  [ -n "$row" ] || fail "no Depends row for $p"
  forbidden="$(awk '{ print $NF }' <<<"$row")"
  for lib in $(awk '{ for (i = 2; i < NF; i++) print $i }' <<<"$row"); do
    grep -qxF "$lib" <<<"$names" || fail "$p: Depends lacks $lib: $depends"
  done
  odd="$(tr '|' '\n' <<<"$names" | grep -E "$forbidden" || true)"
  [ -z "$odd" ] || fail "$p: Depends names $(tr '\n' ' ' <<<"$odd")which its files do not need: $depends"
  twice="$(sort <<<"$names" | uniq -d)"
  [ -z "$twice" ] || fail "$p: Depends names $twice more than once: $depends"
  case "$p" in
  ravlenctrl | ravlenctrl-epics)
    [ -z "$(field "$p" Replaces)$(field "$p" Breaks)" ] || fail "$p replaces or breaks '$(field "$p" Replaces)$(field "$p" Breaks)'" ;;
  *)
    for f in Replaces Breaks; do
      [ "$(field "$p" "$f")" = "$before_split" ] || fail "$p: $f is '$(field "$p" "$f")', not '$before_split'"
    done ;;
  esac
  dpkg-deb -I "$deb" >"$work/info.txt"
  grep -q ' md5sums' "$work/info.txt" || fail "$p: no md5sums in the control archive"
done
[ "$(field ravlenctrl Recommends)" = ravlenctrl-sim ] || fail "ravlenctrl recommends '$(field ravlenctrl Recommends)'"

# Maintainer scripts: ravlenctrl has udev look again at installation; the device servers'
# packages make their account and tell systemd of their units; python3-ravlen takes
# Python's compiled copies of its modules away with them. No library of any package
# is on the search path, so nothing else.
for p in "${packages[@]}"; do
  rm -rf "$work/control-$p"
  mkdir -p "$work/control-$p"
  dpkg-deb -e "$work/$(deb_of "$p")" "$work/control-$p"
  scripts="$(cd "$work/control-$p" && ls | grep -vxE 'control|md5sums' | tr '\n' ' ' || true)"
  case "$p" in
  ravlenctrl) want="postinst " ;;
  ravlenctrl-tango | ravlenctrl-epics) want="postinst postrm prerm " ;;
  python3-ravlen) want="prerm " ;;
  *) want="" ;;
  esac
  [ "$scripts" = "$want" ] || fail "$p: the control archive holds the scripts '$scripts', not '$want'"
  for s in $scripts; do
    [ "$(stat -c %a "$work/control-$p/$s")" = 755 ] || fail "$p: $s is not mode 0755"
  done
done
mv "$work/control-ravlenctrl" "$work/control"
# Run with a stand-in udevadm: it asks udev to look at chips 0403:6010 alone, and it never
# fails the installation, with udev or without it (a container, a chroot).
mkdir -p "$work/stub"
printf '#!/bin/sh\necho "$*" >> "%s"\nexit 1\n' "$work/udevadm.log" >"$work/stub/udevadm"
chmod 755 "$work/stub/udevadm"
PATH="$work/stub:$PATH" env -u DPKG_ROOT sh "$work/control/postinst" configure || fail "postinst failed when udevadm did"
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
# Installing into another root leaves the running system's udev alone.
PATH="$work/stub:$PATH" DPKG_ROOT="$work/elsewhere" sh "$work/control/postinst" configure ||
  fail "postinst failed for another root"
[ ! -e "$work/udevadm.log" ] || fail "postinst called udevadm while installing into another root"

step "contents"
rm -rf "$work/root"
mkdir -p "$work/root"
for p in "${packages[@]}"; do
  deb="$work/$(deb_of "$p")"
  dpkg-deb -c "$deb" >"$work/contents-$p.txt"
  awk '$2 != "root/root" { print }' "$work/contents-$p.txt" >"$work/not_root.txt"
  [ ! -s "$work/not_root.txt" ] || fail "$p: entries not owned by root: $(cat "$work/not_root.txt")"
  outside="$(awk '{ print $6 }' "$work/contents-$p.txt" | grep -vE '^\./(usr(/.*)?)?$' || true)"
  [ -z "$outside" ] || fail "$p: entries outside /usr: $outside"
  dirmodes="$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print }' "$work/contents-$p.txt")"
  [ -z "$dirmodes" ] || fail "$p: folders not 0755: $dirmodes"
  # Each file in the package it belongs to, and in no other.
  has="$(awk '$1 !~ /^d/ { print $6 }' "$work/contents-$p.txt" | sed 's|^\./usr/||' | sort)"
  want="$( (package_files "$build" | awk -v p="$p" '$1 == p { print $2 }'
    [ "$p" != ravlenctrl ] || optional_files) | sort)"
  extra="$(comm -23 <(echo "$has") <(echo "$want"))"
  [ -z "$extra" ] || fail "$p ships files of another package or none: $(tr '\n' ' ' <<<"$extra")"
  dpkg-deb -x "$deb" "$work/root"
done
# Together the packages hold the whole installation, each file once (check_tree: nothing
# missing, nothing stray).
check_tree "$work/root" "usr/" "$build"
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

step "no compiler notes left in the programs and libraries"
while read -r f; do
  [ "$(head -c 4 "$work/root/$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  if readelf -S "$work/root/$f" | grep -qF ' .comment'; then fail "$f keeps its .comment section"; fi
done < <(cd "$work/root" && find . -type f -printf '%P\n')

echo "Debian packages OK: $(cd "$work" && ls -- *.deb | tr '\n' ' ')"
