#!/usr/bin/env bash
# Checks that need a tool beyond the build's own; each reports skipped without it.
# Usage: tool_checks.sh lintian LINTIAN PACKAGE_DIR
#        tool_checks.sh systemd SYSTEMD_ANALYZE PACKAGE_DIR
#        tool_checks.sh desktop DESKTOP_FILE_VALIDATE DESKTOP_FILE
#        tool_checks.sh man MAN PAGE...
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=checks.sh
source "$here/checks.sh"

what="$1"
tool="$2"
shift 2
usable_tool "$tool" || skip "no $what checker found (tools/setup installs it)"

case "$what" in
lintian)
  debs=("$1"/*.deb)
  [ -f "${debs[0]}" ] || skip "no package was built"
  # Errors and warnings fail; info tags and overrides are printed for the record.
  if ! "$tool" --fail-on error,warning --display-info --allow-root "${debs[@]}" >"$1/lintian.txt" 2>&1; then
    cat "$1/lintian.txt"
    fail "lintian reports errors or warnings"
  fi
  cat "$1/lintian.txt"
  echo "lintian OK: ${#debs[@]} packages"
  ;;
systemd)
  # The units as the packages install them, checked against the packages' own files (the
  # program each starts, its manual page) in a root of their contents. A template is checked
  # through an instance of it.
  debs=("$1"/*.deb)
  [ -f "${debs[0]}" ] || skip "no package was built"
  root="$1/units-root"
  rm -rf "$root"
  mkdir -p "$root"
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
  units=()
  for unit in "$root"/usr/lib/systemd/system/*.service; do
    [ -f "$unit" ] || continue
    case "$unit" in
    *@.service)
      ln -sf "$(basename "$unit")" "${unit%@.service}@lab.service"
      units+=("${unit%@.service}@lab.service") ;;
    *) units+=("$unit") ;;
    esac
  done
  [ ${#units[@]} -gt 0 ] || skip "the packages hold no systemd unit (built without a device server)"
  # The targets and services the units name come with systemd: this system's, beside them.
  [ -d /usr/lib/systemd/system ] || skip "no systemd units on this system to check against"
  cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
  # So do the commands a unit runs that no package ships (/bin/sh).
  while read -r cmd; do
    [ -e "$root$cmd" ] || [ ! -x "$cmd" ] || { mkdir -p "$root$(dirname "$cmd")"; cp -L "$cmd" "$root$cmd"; }
  done < <(sed -n 's/^Exec[A-Za-z]*=[-@:+!]*\([^ ]*\).*/\1/p' "${units[@]}" | sort -u)
  for unit in "${units[@]}"; do
    grep -qxE 'Restart=on-failure' "$unit" || fail "$(basename "$unit") is not restarted when it fails"
    grep -qxE 'User=[a-z_][a-z0-9_-]*' "$unit" || fail "$(basename "$unit") names no account to run as"
    ! grep -qxE 'User=root' "$unit" || fail "$(basename "$unit") runs as root"
    for key in After Wants; do
      grep -qE "^$key=(.* )?network-online\.target( |\$)" "$unit" ||
        fail "$(basename "$unit") lacks $key=network-online.target"
    done
    report="$(MANPATH="$root/usr/share/man" "$tool" verify --root="$root" "$unit" 2>&1)" ||
      fail "$(basename "$unit") does not verify: $report"
    [ -z "$report" ] || fail "$(basename "$unit") verifies with remarks: $report"
  done
  echo "systemd units OK: ${#units[@]}"
  ;;
desktop)
  report="$("$tool" "$1" 2>&1)" || fail "desktop entry does not validate: $report"
  [ -z "$report" ] || fail "desktop entry validates with remarks: $report"
  echo "desktop entry OK"
  ;;
man)
  for page in "$@"; do
    # What groff says while formatting is a fault of the page.
    report="$(LC_ALL=C.UTF-8 MANWIDTH=80 "$tool" --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)" ||
      fail "$page does not format: $report"
    [ -z "$report" ] || fail "$page formats with warnings: $report"
  done
  echo "manual pages OK"
  ;;
*)
  fail "unknown check $what"
  ;;
esac
