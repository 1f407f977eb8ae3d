#!/usr/bin/env bash
# tools/check-includes passes on the tree as it is, and fails, naming the file, the line and
# the rule, on a copy of it with one include or one rule that lets two parts include each
# other again.
set -euo pipefail
src="$1"
command -v python3 >/dev/null || { echo "SKIPPED: python3 is not installed (tools/setup installs it)"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

"$src/tools/check-includes" --root "$src" || { echo "FAIL: the tree breaks its own include rules"; failed=1; }

# A fresh copy of the sources and the rules, for each case to break in its own way.
copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  (cd "$src" && find . \( -path './.*' -o -name 'build*' \) -prune -o \
       \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -path ./tools/include-rules \) -print |
     tar -cf - -T - | tar -xf - -C "$work/tree")
}

# case @ how the copy is broken @ what the check must say
cases=(
  "care includes a window@sed -i '1a #include \"ui/care_windows.h\"' care/tube_care.cpp@care/tube_care.cpp:2: includes ui/care_windows.h (ui), but care may include only"
  "a window reached by a path beside the file@sed -i '1a #include \"../ui/care_windows.h\"' care/timed_exposure.cpp@care/timed_exposure.cpp:2: includes ui/care_windows.h (ui), but care may include only"
  "the pure library includes the toolkit's platform@sed -i '1a #include \"platform/dialog_window.h\"' remote/protocol.cpp@remote/protocol.cpp:2: includes platform/dialog_window.h (platform), but pure may include no other part"
  "the dialog's declaration includes a feature@sed -i '1a #include \"care/tube_care.h\"' app/tube_control_dlg.h@app/tube_control_dlg.h:2: includes care/tube_care.h (care), but dialog may include only"
  "a new folder without its row@mkdir -p newfeature && echo '#include \"care/tube_care.h\"' > newfeature/x.cpp@newfeature/x.cpp: in no part of tools/include-rules"
  "a rule lets care include the windows above it@sed -i 's/^\\(care .*\\)\$/\\1 ui/' tools/include-rules@care may include ui, which stands above it"
)
for c in "${cases[@]}"; do
  IFS='@' read -r name break want <<<"$c"
  copy
  (cd "$work/tree" && eval "$break")
  if out="$(cp "$src/tools/check-includes" "$work/tree/tools/" && "$work/tree/tools/check-includes" --root "$work/tree" 2>&1)"; then
    echo "FAIL: $name: the check passed"
    failed=1
  elif ! grep -qF "$want" <<<"$out"; then
    echo "FAIL: $name: the check did not say \"$want\" but:"
    echo "$out"
    failed=1
  elif ! grep -qF "(tools/include-rules line" <<<"$out" && ! grep -qF "tools/include-rules:" <<<"$out"; then
    echo "FAIL: $name: the message names no rule: $out"
    failed=1
  else
    echo "ok: $name: $(grep -F "$want" <<<"$out" | head -n 1)"
  fi
done
exit $failed
