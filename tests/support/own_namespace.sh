#!/usr/bin/env bash
# Runs a test that starts the program on a machine of its own, as far as the program can
# tell: new mount, network and process namespaces with an empty /tmp, an empty runtime
# folder ($XDG_RUNTIME_DIR, when set) and the loopback interface up.
#
# The program allows one copy per machine: a lock file under /tmp and an abstract socket,
# which the kernel keeps per network namespace. Inside its own namespaces a test sees
# neither the copies of other tests nor those of other people on the machine, and its
# own copies still meet each other's marker exactly as they would on a machine, so ctest
# can run such tests side by side. The process namespace ends whatever the test left
# running (an X server, a program) when it ends or is killed.
#
# Usage: own_namespace.sh COMMAND [ARG...]
#          runs COMMAND there and ends with its status; where no namespace can be made (no
#          privilege and no user namespaces), runs it as it is and says so on standard error
#        own_namespace.sh --check
#          status 0 when namespaces can be made here; else 1 and why, on standard output
#
# Paths under /tmp that the test is given (its folder, its arguments, the values of its
# environment) stay visible through the new /tmp. As root the namespaces are made directly;
# otherwise inside a user namespace, and the test then runs as the caller's own user id.
set -euo pipefail

# The namespaces and the steps inside them; the steps are those of --inside below.
flags=(--mount --net --pid --fork --kill-child --mount-proc)
self="$(realpath "$0")"

# Prints the unshare options that work here, or nothing.
working_options() {
  local opts
  for opts in "" "--user --map-root-user"; do
    # shellcheck disable=SC2086
    if unshare $opts "${flags[@]}" "$self" --inside "$(id -u)" "$(id -g)" / true >/dev/null 2>&1; then
      echo "${opts:-plain}"
      return 0
    fi
  done
  return 1
}

why_not() {
  local missing=() c said
  for c in unshare mount ip; do command -v "$c" >/dev/null 2>&1 || missing+=("$c"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "not installed: ${missing[*]} (tools/setup installs them)"
  else
    # The failure's own words, as a user namespace gives them.
    said="$(unshare --user --map-root-user "${flags[@]}" "$self" --inside "$(id -u)" "$(id -g)" / true 2>&1 >/dev/null |
            head -n1 || true)"
    echo "${said:-unshare failed}"
  fi
}

if [ "${1:-}" = --inside ]; then
  # In the new namespaces, as their root: uid gid folder command...
  shift
  uid="$1" gid="$2" folder="$3"
  shift 3
  # Paths under the old /tmp that must stay: the folder, the arguments, the environment's
  # values (split at : and ;), each kept by its first component below /tmp.
  keep=()
  while IFS= read -r value; do
    case "$value" in
      /tmp/?*)
        top="${value#/tmp/}"
        keep+=("${top%%/*}")
        ;;
    esac
  done < <({ printf '%s\n' "$folder" "$@"; env -0 | tr '\0' '\n' | sed -n 's/^[A-Za-z_][A-Za-z0-9_]*=//p'; } |
           tr ':;' '\n\n')
  # From the old /tmp (the current folder), since the new one covers it: mount must not
  # resolve the relative sources itself, or it would find them in the new /tmp.
  cd /tmp
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  for top in ${keep[@]+"${keep[@]}"}; do
    [ -e "$top" ] && [ ! -e "/tmp/$top" ] || continue
    if [ -d "$top" ]; then mkdir "/tmp/$top"; else : >"/tmp/$top"; fi
    mount --no-canonicalize --bind "$top" "/tmp/$top"
  done
  if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ]; then
    mount -t tmpfs -o mode=0700 tmpfs "$XDG_RUNTIME_DIR"
    [ "$(id -u)" != 0 ] || [ "$uid" = 0 ] || chown "$uid:$gid" "$XDG_RUNTIME_DIR" 2>/dev/null || true
  fi
  ip link set lo up
  cd "$folder"
  # This shell stays process 1 of the namespace, which reaps what the test leaves behind;
  # in a user namespace the test gets the caller's own user id back.
  status=0
  if [ -r /proc/self/uid_map ] && [ "$(awk '{print $2}' /proc/self/uid_map)" != 0 ] && [ "$uid" != 0 ]; then
    unshare --user --map-user="$uid" --map-group="$gid" -- "$@" || status=$?
  else
    "$@" || status=$?
  fi
  exit "$status"
fi

if [ "${1:-}" = --check ]; then
  working_options >/dev/null && exit 0
  why_not
  exit 1
fi

[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...] | --check" >&2; exit 2; }
if opts="$(working_options)"; then
  [ "$opts" != plain ] || opts=""
  # shellcheck disable=SC2086
  exec unshare $opts "${flags[@]}" "$self" --inside "$(id -u)" "$(id -g)" "$(pwd)" "$@"
fi
echo "own_namespace.sh: no private namespaces here ($(why_not)); running on the machine's own" >&2
exec "$@"
