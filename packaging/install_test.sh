#!/usr/bin/env bash
# Installs a build tree as the README does, into the install root of a
# throw-away home, and checks what a user gets: the three programs and the
# Daemon's user unit, nothing else; a tolve on PATH that `tolve update` takes
# for the installed one; and a Daemon started as the unit starts it that runs
# its worker from beside it.
#
#   install_test.sh CMAKE BUILD_DIR
set -euo pipefail

cmake=${1:?usage: install_test.sh CMAKE BUILD_DIR}
build=${2:?usage: install_test.sh CMAKE BUILD_DIR}

work=$(mktemp -d)
daemon=
cleanup() {
  if [[ -n $daemon ]]; then kill -KILL "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failed() {
  echo "FAILED: $*" >&2
  exit 1
}

export HOME=$work/home BRACKWEN_DAEMON_STATE_DIR=$work/home/state
unset LOCALAPPDATA XDG_DATA_HOME BRACKWEN_CONFIG_DIR BRACKWEN_API_URL BRACKWEN_TOKEN \
  BRACKWEN_AGENT_ONLY
mkdir -m 700 "$HOME"
root=$HOME/.local/share/Programs/TOLVE
"$cmake" --install "$build" --prefix "$root" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; failed "cmake --install"; }

expected='bin/brackwen-runtime
bin/brackwen-worker
bin/tolve
lib/systemd/user/brackwen-runtime.service'
installed=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
[[ $installed == "$expected" ]] ||
  failed "installed files differ from the three programs and the unit:"$'\n'"$installed"

unit=$root/lib/systemd/user/brackwen-runtime.service
grep -qx 'Restart=on-failure' "$unit" || failed "the unit does not restart the Daemon on failure"
grep -qx 'WantedBy=default.target' "$unit" || failed "the unit is not wanted by default.target"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == "\"$root/bin/brackwen-runtime\" serve" ]] ||
  failed "ExecStart is not the installed Daemon's serve: $exec_start"

# Run through its link on PATH, the installed tolve passes the update
# command's check that it is the installed program, and stops only at the
# missing installer Skill, before it starts anything.
mkdir -p "$HOME/.local/bin" && ln -s "$root/bin/tolve" "$HOME/.local/bin/tolve"
update=$(PATH=$HOME/.local/bin:/usr/bin:/bin tolve update 2>&1) && failed "tolve update passed"
[[ $update == updater_missing:* ]] || failed "tolve update did not know the installed tolve: $update"

# The Daemon as the unit starts it (its quoted path reads the same to a
# shell), in a state directory of the test's own.
exec_words=()
eval "exec_words=($exec_start)"
"${exec_words[@]}" 2>"$work/daemon.err" &
daemon=$!

# The runtime route answers 503 "runtime_unavailable" until the worker has
# given the Daemon its first roster; the worker is asked every 3 seconds.
answered=0
for _ in $(seq 150); do
  if status=$("$root/bin/tolve" runtime status 2>&1); then answered=1 && break; fi
  kill -0 "$daemon" 2>/dev/null || { cat "$work/daemon.err" >&2; failed "the Daemon ended"; }
  sleep 0.2
done
((answered)) || {
  cat "$work/daemon.err" >&2
  failed "tolve runtime status never answered from a roster; last: $status"
}

kill -TERM "$daemon"
code=0
wait "$daemon" || code=$?
daemon=
((code == 0)) || { cat "$work/daemon.err" >&2; failed "the Daemon stopped with status $code"; }
echo "installed: $(tr '\n' ' ' <<<"$installed")"
