#!/usr/bin/env bash
# Runs the README's install, environment and uninstall blocks as they stand
# there, against a build tree, in a throw-away home with a stand-in for
# `systemctl --user`, and checks what a user gets: the three programs and the
# Daemon's user unit, nothing else; a tolve on PATH that `tolve update` takes
# for the installed one; a Daemon started as the unit starts it that runs its
# worker from beside it and takes the settings that the shell takes; and,
# after the uninstall, nothing left of the install root, the link or the
# unit, and no Daemon running.
#
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail

usage="usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR"
cmake=${1:?$usage}
build=$(cd "${2:?$usage}" && pwd)
source_dir=$(cd "${3:?$usage}" && pwd)

work=$(mktemp -d)
export SYSTEMCTL_STAND_IN_DIR=$work/systemctl
cleanup() {
  local pid
  for file in "$SYSTEMCTL_STAND_IN_DIR"/*.pid; do
    pid=$(cat "$file" 2>/dev/null) && kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
failed() {
  echo "FAILED: $*" >&2
  for log in "$SYSTEMCTL_STAND_IN_DIR"/*.log; do [[ -s $log ]] && cat "$log" >&2; done
  exit 1
}

# A README block as it stands, marked by its info string.
readme_block() {
  local block
  block=$(sed -n "/^\`\`\`sh $1\$/,/^\`\`\`\$/{/^\`\`\`/d;p}" "$source_dir/README.md")
  [[ -n $block ]] || failed "README.md has no \"sh $1\" block"
  printf '%s\n' "$block"
}
# Runs a block in a shell of its own, as typed in a terminal, from a clone
# whose build/ is the tree under test; stops at its first failing command.
run_block() {
  local block
  block=$(readme_block "$1")
  (cd "$work/clone" && bash -euo pipefail -c "$block") >"$work/$1.log" 2>&1 ||
    { cat "$work/$1.log" >&2; failed "the README's $1 block"; }
}

mkdir -m 700 "$work/home" "$work/bin" "$SYSTEMCTL_STAND_IN_DIR"
mkdir "$work/clone" && ln -s "$build" "$work/clone/build"
ln -s "$source_dir/packaging/systemctl_stand_in.sh" "$work/bin/systemctl"
ln -s "$cmake" "$work/bin/cmake"
export HOME=$work/home PATH=$work/bin:$work/home/.local/bin:/usr/bin:/bin
unset LOCALAPPDATA XDG_DATA_HOME XDG_CACHE_HOME BRACKWEN_CONFIG_DIR BRACKWEN_DAEMON_STATE_DIR \
  BRACKWEN_API_URL BRACKWEN_TOKEN BRACKWEN_AGENT_ONLY
root=$HOME/.local/share/Programs/TOLVE
units=$HOME/.config/systemd/user

run_block install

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
# Without its environment file the unit must still start.
environment_files=$(sed -n 's/^EnvironmentFile=//p' "$unit")
[[ -n $environment_files && $(grep -vc '^-' <<<"$environment_files") == 0 ]] ||
  failed "the unit's environment files are not all optional: $environment_files"
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$work/run"
  XDG_RUNTIME_DIR=$work/run systemd-analyze --user verify "$unit" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; failed "systemd-analyze verify refused the unit"; }
fi

# Run through its link on PATH, the installed tolve passes the update
# command's check that it is the installed program, and stops only at the
# missing installer Skill, before it starts anything.
update=$(tolve update 2>&1) && failed "tolve update passed"
[[ $update == updater_missing:* ]] || failed "tolve update did not know the installed tolve: $update"

daemon_pid() { cat "$SYSTEMCTL_STAND_IN_DIR/brackwen-runtime.service.pid"; }
# The runtime route answers 503 "runtime_unavailable" until the worker has
# given the Daemon its first roster; the worker is asked every 3 seconds.
wait_for_roster() {
  local status=
  for _ in $(seq 150); do
    if status=$(tolve runtime status 2>&1); then return 0; fi
    [[ -d /proc/$(daemon_pid) ]] || failed "the Daemon ended"
    sleep 0.2
  done
  failed "tolve runtime status never answered from a roster; last: $status"
}
[[ -d /proc/$(daemon_pid) ]] || failed "the install block left no Daemon running"
wait_for_roster

# The environment block: the service and a login shell read the same file.
run_block environment
# Once it answers, the restarted service's process is the Daemon itself.
wait_for_roster
shell_url=$(bash -c '. ~/.profile && printf %s "${BRACKWEN_API_URL-unset}"')
daemon_url=$(tr '\0' '\n' <"/proc/$(daemon_pid)/environ" | sed -n 's/^BRACKWEN_API_URL=//p')
[[ $shell_url != unset && $daemon_url == "$shell_url" ]] ||
  failed "the shell has BRACKWEN_API_URL=$shell_url, the Daemon ${daemon_url:-none}"

# As `systemctl --user edit` leaves it, and the cache scripts/setup fills.
mkdir -p "$units/brackwen-runtime.service.d" "$HOME/.cache/brackwen"
printf '[Service]\nEnvironment=BRACKWEN_API_URL=https://old.example\n' \
  >"$units/brackwen-runtime.service.d/override.conf"
touch "$HOME/.cache/brackwen/better-sqlite3-13.2.0.tgz"
pid=$(daemon_pid)

run_block uninstall

[[ ! -d /proc/$pid ]] || failed "the Daemon still runs after the uninstall"
left=()
for path in .local/share/Programs .local/bin/tolve .cache/brackwen; do
  if [[ -e $HOME/$path || -L $HOME/$path ]]; then left+=("$path"); fi
done
if [[ -d $units ]]; then
  while IFS= read -r path; do left+=("$path"); done < <(find "$units" -name 'brackwen-runtime*')
fi
((${#left[@]} == 0)) || failed "the uninstall left behind: ${left[*]}"
echo "installed: $(tr '\n' ' ' <<<"$installed")"
