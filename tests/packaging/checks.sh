# shellcheck shell=bash
# Checks shared by the installed-tree and the package test. Each takes the root the files
# sit under and the sub-folder that plays the prefix there ("" or "usr/").

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }
# CTest counts this status as skipped (SKIP_RETURN_CODE): for a tool the machine lacks.
skip() { echo "SKIPPED: $*"; exit 77; }

# A tool as CMake's find_program gave it: usable unless empty, "<VAR>-NOTFOUND", or gone
# since the build was configured.
usable_tool() { [ -n "$1" ] && [[ "$1" != *-NOTFOUND ]] && [ -x "$1" ]; }
# Skips unless every named command is on PATH and executable (bash's command -v also
# names a file that is not).
need_commands() {
  local c missing=()
  for c in "$@"; do [ -x "$(command -v "$c" 2>/dev/null)" ] || missing+=("$c"); done
  [ ${#missing[@]} -eq 0 ] || skip "not installed: ${missing[*]} (tools/setup installs them)"
}

# Every file an installation holds, each with the package that ships it. The device
# servers' files belong where the build made the server (BUILD_DIR/RavlenTubeDS,
# BUILD_DIR/ravlen-ca). Usage: package_files BUILD_DIR
package_files() {
  local build="$1" p
  cat <<'EOF'
ravlenctrl bin/RavlenCtrl
ravlenctrl bin/ravlen-usb
ravlenctrl bin/ravlen-usb-probe
ravlenctrl lib/ravlen-usb/driver/libftd2xx.so
ravlenctrl lib/udev/rules.d/60-ravlenctrl.rules
ravlenctrl share/applications/ravlenctrl.desktop
ravlenctrl share/icons/hicolor/scalable/apps/ravlenctrl.svg
ravlenctrl share/doc/ravlenctrl/README.md
ravlenctrl share/doc/ravlenctrl/README.clients.md
ravlenctrl share/doc/ravlenctrl/README.simulator.md
ravlenctrl share/man/man1/RavlenCtrl.1.gz
ravlenctrl share/man/man1/ravlen-usb.1.gz
ravlenctrl share/man/man1/ravlen-usb-probe.1.gz
ravlenctrl share/ravlenctrl/udev/61-ravlenctrl-unbind.rules
ravlenctrl-sim bin/ravlen-sim
ravlenctrl-sim bin/ravlen-simctl
ravlenctrl-sim lib/ravlen-sim/driver/libftd2xx.so
ravlenctrl-sim share/man/man1/ravlen-sim.1.gz
ravlenctrl-sim share/man/man1/ravlen-simctl.1.gz
python3-ravlen bin/ravlen-ctl
python3-ravlen lib/python3/dist-packages/ravlen/__init__.py
python3-ravlen lib/python3/dist-packages/ravlen/_version.py
python3-ravlen lib/python3/dist-packages/ravlen/controller.py
python3-ravlen lib/python3/dist-packages/ravlen/ctl.py
python3-ravlen share/doc/python3-ravlen/README.md
python3-ravlen share/man/man1/ravlen-ctl.1.gz
EOF
  if [ -e "$build/RavlenTubeDS" ]; then
    printf 'ravlenctrl-tango %s\n' bin/RavlenTubeDS share/man/man1/RavlenTubeDS.1.gz \
      lib/systemd/system/ravlen-tango@.service lib/sysusers.d/ravlenctrl-tango.conf
  fi
  if [ -e "$build/ravlen-ca" ]; then
    printf 'ravlenctrl-epics %s\n' bin/ravlen-ca share/man/man1/ravlen-ca.1.gz \
      lib/systemd/system/ravlen-ca.service lib/sysusers.d/ravlenctrl-epics.conf
  fi
  # Each package has its copyright and changelog, as Debian asks.
  for p in $(package_names "$build"); do
    printf '%s share/doc/%s/%s\n' "$p" "$p" copyright "$p" "$p" changelog.gz
  done
}
# The packages the build makes. Usage: package_names BUILD_DIR
package_names() {
  echo ravlenctrl ravlenctrl-sim python3-ravlen
  [ ! -e "$1/RavlenTubeDS" ] || echo ravlenctrl-tango
  [ ! -e "$1/ravlen-ca" ] || echo ravlenctrl-epics
}
expected_files() { package_files "$1" | cut -d' ' -f2; }
# The Python client's package runs on any architecture; the others are built for this one.
package_arch() { if [ "$1" = python3-ravlen ]; then echo all; else dpkg --print-architecture; fi; }
# The file name cpack gives a package, of the version in $version.
deb_of() { echo "${1}_${version:?}_$(package_arch "$1").deb"; }
# The pictures, each shipped (by ravlenctrl) once its window has been photographed.
optional_files() {
  printf "%s\n" share/doc/ravlenctrl/docs/screenshot-hv-on.png share/doc/ravlenctrl/docs/screenshot-chart.png \
    share/doc/ravlenctrl/docs/screenshot-tube-record.png share/doc/ravlenctrl/docs/screenshot-event-journal.png \
    share/doc/ravlenctrl/docs/screenshot-timed-exposure.png \
    share/doc/ravlenctrl/docs/screenshot-conditioning.png share/doc/ravlenctrl/docs/screenshot-tango-panel.png
}

# The expected files are there, nothing else is, and the compressed ones are sound.
# Usage: check_tree ROOT SUB BUILD_DIR
check_tree() {
  local root="$1" sub="$2" build="$3" f
  while read -r f; do
    [ -f "$root/$sub$f" ] || fail "missing $sub$f"
  done < <(expected_files "$build")
  local stray
  stray="$(cd "$root" && find . \( -type f -o -type l \) -printf '%P\n' | sed "s|^$sub||" |
    grep -vxF -f <(expected_files "$build"; optional_files) || true)"
  [ -z "$stray" ] || fail "files that do not belong to an installation: $stray"
  for f in "$root/${sub}"share/doc/*/changelog.gz "$root/${sub}"share/man/man1/*.1.gz; do
    gzip -t "$f" || fail "$f is not a sound gzip file"
  done
  for f in "$root/${sub}"share/doc/*/changelog.gz; do
    zcat "$f" | head -n1 | grep -q '^ravlenctrl (' || fail "$f does not start with the source's entry"
  done
}

# The simulator's libftd2xx.so and the libftdi1 driver's exist once each, in folders that
# neither the dynamic linker's own list nor ld.so.conf names (whether the prefix becomes
# /usr or /usr/local), and no installed program carries a run path that could lead there.
check_private_driver() {
  local root="$1" sub="$2"
  local found want
  found="$(cd "$root" && find . -name 'libftd2xx*' -printf '%P\n' | sort)"
  want="$(printf '%s\n' "${sub}lib/ravlen-sim/driver/libftd2xx.so" "${sub}lib/ravlen-usb/driver/libftd2xx.so" | sort)"
  [ "$found" = "$want" ] ||
    fail "driver libraries installed: '${found}' (only the simulator's and the libftdi1 driver's belong)"
  local dirs
  dirs="$(ldconfig -v -N -X 2>/dev/null | sed -n 's|^\(/[^:]*\):.*|\1|p')"
  [ -n "$dirs" ] || fail "ldconfig listed no search folders"
  local d
  for d in /usr/lib/ravlen-sim/driver /usr/local/lib/ravlen-sim/driver /usr/lib/ravlen-usb/driver \
           /usr/local/lib/ravlen-usb/driver; do
    if grep -qxF "$d" <<<"$dirs"; then fail "$d is searched by default"; fi
  done
  for f in bin/RavlenCtrl bin/ravlen-sim bin/ravlen-simctl bin/ravlen-usb bin/ravlen-usb-probe \
           lib/ravlen-sim/driver/libftd2xx.so lib/ravlen-usb/driver/libftd2xx.so; do
    if readelf -d "$root/$sub$f" | grep -E '\((RPATH|RUNPATH)\)'; then
      fail "$sub$f carries a run path"
    fi
  done
}

# No installed program or library names a path of the source or build folder: one that a
# launcher fell back on would run whatever a user put there. MODE "whole" looks at the whole
# file (the package's, stripped); "loaded" leaves the debugging data of an unstripped
# installation aside, which debuggers read and the program never does. The first path is the
# build folder: a sanitizer build's checks carry their source locations by design, and it is
# never installed or packaged, so it is not looked at.
check_no_build_paths() {
  local root="$1" mode="$2" f p hits copy
  shift 2
  if grep -q '^RAVLEN_SANITIZE:BOOL=ON' "$1/CMakeCache.txt" 2>/dev/null; then
    echo "not checked in a sanitizer build"
    return 0
  fi
  copy="$(mktemp)"
  while read -r f; do
    [ "$(head -c 4 "$root/$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    if [ "$mode" = loaded ]; then
      objcopy --strip-debug "$root/$f" "$copy" || { rm -f "$copy"; fail "objcopy failed on $f"; }
    else
      cp "$root/$f" "$copy"
    fi
    for p in "$@"; do
      hits="$(strings -a "$copy" | grep -F -- "$p" | head -n 3 || true)"
      [ -z "$hits" ] || { rm -f "$copy"; fail "$f names $p: $hits"; }
    done
  done < <(cd "$root" && find . -type f -printf '%P\n')
  rm -f "$copy"
}

# The About box reads the version block from the program's own file.
check_version_block() {
  local exe="$1" block="$2" out
  out="$(mktemp -d)"
  objcopy --dump-section ".ravlen_version=$out/block" "$exe" "$out/copy" 2>"$out/err" ||
    { cat "$out/err"; rm -rf "$out"; fail "$exe has no version block"; }
  cmp -s "$out/block" "$block" || { rm -rf "$out"; fail "$exe carries another version block"; }
  rm -rf "$out"
}

check_desktop_entry() {
  local file="$1" exec icon bindir
  exec="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$file")"
  icon="$(sed -n 's/^Icon=//p' "$file")"
  bindir="$(dirname "$(dirname "$(dirname "$file")")")/bin"
  [ -x "$bindir/$exec" ] || fail "desktop entry starts '$exec', which is not installed"
  [ -f "$bindir/../share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "desktop entry names icon '$icon', which is not installed"
}

# Lines of a rules file that are neither a comment, nor empty, nor well-formed key-value pairs.
malformed_rule_lines() {
  local key='[A-Z]+(\{[^}]+\})?'
  local op='(==|!=|=|\+=|-=|:=)'
  local pair="$key$op\"[^\"]*\""
  grep -vE '^[[:space:]]*(#|$)' "$1" | grep -vE "^$pair(, $pair)*\$" || true
}

# The installed rule opens the chip's device node to the seat and to plugdev, and leaves
# the kernel's serial driver alone: other devices with this chip keep their serial ports.
check_udev_rule() {
  local file="$1" name
  name="$(basename "$file")"
  [[ "$name" < "73-seat-late.rules" ]] || fail "$name sorts after 73-seat-late.rules: uaccess would be ignored"
  local bad
  bad="$(malformed_rule_lines "$file")"
  [ -z "$bad" ] || fail "malformed rule lines: $bad"
  local node
  node="$(grep -F 'ENV{DEVTYPE}=="usb_device"' "$file" || true)"
  [ "$(wc -l <<<"$node")" = 1 ] && [ -n "$node" ] || fail "expected one device-node rule"
  local want
  for want in 'SUBSYSTEM=="usb"' 'ATTR{idVendor}=="0403"' 'ATTR{idProduct}=="6010"' \
              'TAG+="uaccess"' 'GROUP="plugdev"' 'MODE="0660"'; do
    grep -qF "$want" <<<"$node" || fail "device-node rule lacks $want"
  done
  ! grep -vE '^[[:space:]]*#' "$file" | grep -qE 'ftdi_sio|unbind' ||
    fail "$name takes the serial driver off the chip; that is the opt-in rule's business"
}

# The opt-in rule takes both interfaces away from the kernel's serial driver when it binds
# them, or when udev is asked to look again.
check_unbind_rule() {
  local file="$1" bad unbind want
  bad="$(malformed_rule_lines "$file")"
  [ -z "$bad" ] || fail "malformed rule lines: $bad"
  unbind="$(grep -F 'DRIVER=="ftdi_sio"' "$file" || true)"
  [ "$(wc -l <<<"$unbind")" = 1 ] && [ -n "$unbind" ] || fail "expected one unbind rule"
  for want in 'SUBSYSTEM=="usb"' 'ENV{DEVTYPE}=="usb_interface"' 'ATTRS{idVendor}=="0403"' \
              'ATTRS{idProduct}=="6010"' '/sys/bus/usb/drivers/ftdi_sio/unbind'; do
    grep -qF "$want" <<<"$unbind" || fail "unbind rule lacks $want"
  done
  grep -qE 'ACTION=="([a-z]+\|)*bind(\|[a-z]+)*"' <<<"$unbind" || fail "unbind rule does not act on bind"
  grep -qE 'ACTION=="([a-z]+\|)*change(\|[a-z]+)*"' <<<"$unbind" || fail "unbind rule does not act on a trigger"
  grep -qE 'RUN\+="[^"]*(%k|\$kernel)[^"]*/sys/bus/usb/drivers/ftdi_sio/unbind' <<<"$unbind" ||
    fail "unbind rule does not write the interface's own name to the driver's unbind file"
}

# The documentation serves someone who has only the installation: every relative link in
# it leads to an installed file, and it sends nobody to a build tree or the source's tools.
check_installed_docs() {
  local docdir="$1" md link target
  for md in "$docdir"/*.md; do
    while read -r link; do
      target="${link%%#*}"
      [ -n "$target" ] || continue
      [ -e "$docdir/$target" ] || fail "$(basename "$md") links to $target, which is not installed"
    done < <(grep -oE '\]\([^)]+\)' "$md" | sed 's/^](//; s/)$//' | grep -vE '^[a-z]+:' || true)
    local stray
    stray="$(grep -nE '(^|[^[:alnum:]_.-])(build|tools)/' "$md" || true)"
    [ -z "$stray" ] || fail "$(basename "$md") names build-tree or source paths: $stray"
  done
}
