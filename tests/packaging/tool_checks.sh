#!/usr/bin/env bash
# Checks that need a tool beyond the build's own; each reports skipped without it.
# Usage: tool_checks.sh lintian LINTIAN PACKAGE_DIR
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
  debs=("$1"/ravlenctrl_*.deb)
  [ -f "${debs[0]}" ] || skip "no package was built"
  # Errors and warnings fail; info tags and overrides are printed for the record.
  if ! "$tool" --fail-on error,warning --display-info --allow-root "${debs[0]}" >"$1/lintian.txt" 2>&1; then
    cat "$1/lintian.txt"
    fail "lintian reports errors or warnings"
  fi
  cat "$1/lintian.txt"
  echo "lintian OK"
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
