#!/usr/bin/env bash
# Installs the Debian packages with dpkg into throw-away roots, as an administrator would on
# a machine: each package alone, installed, removed and purged; and the single ravlenctrl
# of 1.0.0.10, which held every file, upgraded to the packages by role. The maintainer
# scripts run outside the root with DPKG_ROOT set, as dpkg does for a root that is not
# the running system's; the running system must come out of it untouched.
# Usage: package_install.sh BUILD_DIR DEB_DIR WORK_DIR VERSION
set -euo pipefail

build="$1"
debs="$2"
work="$3"
version="$4"

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=checks.sh
source "$here/checks.sh"

need_commands dpkg dpkg-deb dpkg-query systemd-sysusers
[ "$(id -u)" = 0 ] || skip "dpkg installs as root only"
read -ra packages <<<"$(package_names "$build" | tr '\n' ' ')"
for p in "${packages[@]}"; do
  [ -f "$debs/$(deb_of "$p")" ] || skip "no $(deb_of "$p") was built"
done

rm -rf "$work"
mkdir -p "$work"
root=""
# A root with an empty package database. The libraries the packages link are the running
# system's, not the root's, so dpkg is told to let their absence pass (--force-depends).
new_root() {
  root="$work/$1"
  rm -rf "$root"
  mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
  : >"$root/var/lib/dpkg/status"
}
rdpkg() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log="$work/dpkg.log" "$@" \
    >>"$work/dpkg.out" 2>&1
}
state() { dpkg-query --root="$root" -W -f='${Status} ${Version}' "$1" 2>/dev/null || true; }
files_of() { package_files "$build" | awk -v p="$1" '$1 == p { print "usr/" $2 }'; }
# The running system's accounts and udev stay as they were.
host_users="$(md5sum /etc/passwd /etc/group)"
check_host() {
  [ "$(md5sum /etc/passwd /etc/group)" = "$host_users" ] || fail "installing into $root changed this system's accounts"
}
check_account() {
  local entry
  entry="$(grep '^ravlen:' "$root/etc/passwd" || true)"
  [ -n "$entry" ] || fail "$1 made no account ravlen in the root"
  [ "$(cut -d: -f3 <<<"$entry")" -lt 1000 ] || fail "ravlen is not a system account: $entry"
  [ "$(cut -d: -f6 <<<"$entry")" = /nonexistent ] || fail "ravlen has a home: $entry"
  [[ "$(cut -d: -f7 <<<"$entry")" == */nologin ]] || fail "ravlen can log in: $entry"
  grep -q '^ravlen:' "$root/etc/group" || fail "$1 made no group ravlen"
}
# No file of ours is left in the root.
check_empty() {
  local left
  left="$(cd "$root" && find usr -type f 2>/dev/null || true)"
  [ -z "$left" ] || fail "$1 left files behind: $(tr '\n' ' ' <<<"$left")"
  [ ! -d "$root/usr/lib/python3/dist-packages/ravlen" ] || fail "$1 left the folder of the Python package behind"
}

step "each package alone: installed, removed, purged"
for p in "${packages[@]}"; do
  new_root "alone-$p"
  rdpkg -i "$debs/$(deb_of "$p")" || { cat "$work/dpkg.out"; fail "dpkg -i $p failed"; }
  [ "$(state "$p")" = "install ok installed $version" ] || fail "$p is '$(state "$p")' after installing"
  while read -r f; do
    [ -f "$root/$f" ] || fail "$p installed without $f"
  done < <(files_of "$p")
  case "$p" in
  ravlenctrl-tango | ravlenctrl-epics) check_account "$p" ;;
  *) [ ! -e "$root/etc/passwd" ] || fail "$p made an account: $(cat "$root/etc/passwd")" ;;
  esac
  check_host
  if [ "$p" = python3-ravlen ]; then
    # As root running ravlen-ctl leaves them.
    PYTHONPYCACHEPREFIX="" python3 -c "import compileall, sys; sys.exit(not compileall.compile_dir(sys.argv[1], quiet=1))" \
      "$root/usr/lib/python3/dist-packages/ravlen" || fail "could not compile the modules"
    [ -d "$root/usr/lib/python3/dist-packages/ravlen/__pycache__" ] || fail "no compiled modules to take away"
  fi
  rdpkg -r "$p" || { cat "$work/dpkg.out"; fail "dpkg -r $p failed"; }
  check_empty "removing $p"
  rdpkg -P "$p" || { cat "$work/dpkg.out"; fail "dpkg -P $p failed"; }
  [ -z "$(state "$p")" ] || [[ "$(state "$p")" == *not-installed* ]] || fail "$p is '$(state "$p")' after purging"
done

step "the single ravlenctrl 1.0.0.10, as it was"
# Its files were those of the packages by role now, less what came with them: the units,
# the account, the other packages' documentation, and the Channel Access server.
old="$work/old"
mkdir -p "$old"
for p in ravlenctrl ravlenctrl-sim python3-ravlen ravlenctrl-tango; do
  [ ! -f "$debs/$(deb_of "$p")" ] || dpkg-deb -x "$debs/$(deb_of "$p")" "$old"
done
rm -rf "$old/usr/lib/systemd" "$old/usr/lib/sysusers.d" "$old/usr/share/doc/ravlenctrl-sim" \
  "$old/usr/share/doc/python3-ravlen" "$old/usr/share/doc/ravlenctrl-tango"
mkdir -p "$old/DEBIAN"
cat >"$old/DEBIAN/control" <<EOF
Package: ravlenctrl
Version: 1.0.0.10
Architecture: $(dpkg --print-architecture)
Maintainer: $(dpkg-deb -f "$debs/$(deb_of ravlenctrl)" Maintainer)
Depends: python3
Description: control program for Ravlen miniature X-ray tubes
 The program, the simulator, the Python client and the Tango device server in one.
EOF
dpkg-deb -e "$debs/$(deb_of ravlenctrl)" "$work/old-control"
cp "$work/old-control/postinst" "$old/DEBIAN/postinst"
dpkg-deb --root-owner-group -b "$old" "$work/ravlenctrl_1.0.0.10_old.deb" >/dev/null
new_root upgrade
rdpkg -i "$work/ravlenctrl_1.0.0.10_old.deb" || { cat "$work/dpkg.out"; fail "the single package did not install"; }
[ "$(state ravlenctrl)" = "install ok installed 1.0.0.10" ] || fail "the single ravlenctrl is '$(state ravlenctrl)'"

step "a package that took its files does not go in beside it alone (Breaks)"
if rdpkg -i "$debs/$(deb_of ravlenctrl-sim)"; then
  fail "ravlenctrl-sim went in beside the single ravlenctrl, which still holds its files"
fi
[ "$(state ravlenctrl)" = "install ok installed 1.0.0.10" ] || fail "the refused installation left ravlenctrl '$(state ravlenctrl)'"
[ -x "$root/usr/bin/ravlen-sim" ] || fail "the refused installation took ravlen-sim away"

step "upgrade to the packages by role"
# The packages that took files over go first, while the single ravlenctrl still holds them,
# as apt may order it (it lets dpkg deconfigure what a package breaks): Replaces hands the
# files over. The new ravlenctrl last.
debfiles=()
for p in "${packages[@]}"; do
  [ "$p" = ravlenctrl ] || debfiles+=("$debs/$(deb_of "$p")")
done
debfiles+=("$debs/$(deb_of ravlenctrl)")
rdpkg --auto-deconfigure -i "${debfiles[@]}" || { cat "$work/dpkg.out"; fail "the upgrade failed"; }
for p in "${packages[@]}"; do
  [ "$(state "$p")" = "install ok installed $version" ] || fail "$p is '$(state "$p")' after the upgrade"
done
# Every file is there, and belongs to the package that ships it now.
while read -r p f; do
  [ -f "$root/usr/$f" ] || fail "the upgrade lost usr/$f"
  owner="$(dpkg-query --root="$root" -S "/usr/$f" | sed 's/: .*//')"
  [ "$owner" = "$p" ] || fail "/usr/$f belongs to '$owner', not $p"
done < <(package_files "$build")
check_account "the upgrade"
check_host

step "removing ravlenctrl now leaves the other packages whole"
rdpkg -r ravlenctrl || { cat "$work/dpkg.out"; fail "dpkg -r ravlenctrl failed"; }
[ ! -e "$root/usr/bin/RavlenCtrl" ] || fail "RavlenCtrl stayed after removing ravlenctrl"
for p in "${packages[@]}"; do
  [ "$p" != ravlenctrl ] || continue
  while read -r f; do
    [ -f "$root/$f" ] || fail "removing ravlenctrl took $f of $p"
  done < <(files_of "$p")
done
rdpkg -P "${packages[@]}" || { cat "$work/dpkg.out"; fail "purging the packages failed"; }
check_empty "purging every package"
check_host

echo "installation and removal OK"
