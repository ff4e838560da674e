#!/usr/bin/env bash
# Plays `systemctl --user` for the install test, which has no user manager:
# just enough of it for the README's install, environment and uninstall
# blocks. Links are made and removed where systemd makes them
# (~/.config/systemd/user and its .wants folders); a started unit runs its
# ExecStart= in the background with a cleared environment plus its
# EnvironmentFile= files ("-" marks one that may be missing, "%h" is the
# home), as a user service gets them. Drop-ins are not read.
#
#   SYSTEMCTL_STAND_IN_DIR=DIR systemctl --user VERB [--now] UNIT...
#
# DIR keeps the pid and the output of each running unit.
set -euo pipefail

state=${SYSTEMCTL_STAND_IN_DIR:?the stand-in systemctl needs SYSTEMCTL_STAND_IN_DIR}
units=$HOME/.config/systemd/user
echo "systemctl $*" >>"$state/calls"

say() {
  echo "systemctl (stand-in): $*" >&2
  exit 1
}
[[ ${1:-} == --user ]] || say "only --user is played"
shift
verb=${1:-}
shift || true
now=0
names=()
for word in "$@"; do
  if [[ $word == --now ]]; then
    now=1
  elif [[ ${word##*/} == *.* ]]; then
    names+=("$word")
  else
    names+=("$word.service")  # as systemctl reads a bare unit name
  fi
done

unit_setting() {  # UNIT_FILE KEY: each value of KEY, in order
  sed -n "s/^$2=//p" "$1"
}

running_pid() {  # NAME
  local pid
  pid=$(cat "$state/$1.pid" 2>/dev/null) || return 1
  [[ -d /proc/$pid ]] && echo "$pid"
}

start() {  # NAME
  local name=$1 file=$units/$1 env_files=() entry optional exec_start
  [[ -e $file ]] || say "Unit $name not found."
  running_pid "$name" >/dev/null && return 0
  while IFS= read -r entry; do
    optional=0
    [[ $entry == -* ]] && optional=1 && entry=${entry#-}
    entry=${entry//%h/$HOME}
    if [[ -r $entry ]]; then
      env_files+=("$entry")
    elif ((!optional)); then
      say "$name: cannot read the environment file $entry"
    fi
  done < <(unit_setting "$file" EnvironmentFile)
  exec_start=$(unit_setting "$file" ExecStart)
  [[ -n $exec_start ]] || say "$name has no ExecStart="
  # The quoted path of ExecStart= reads the same to bash.
  setsid env -i HOME="$HOME" PATH=/usr/bin:/bin bash -c \
    'set -a; for f in "${@:2}"; do . "$f"; done; set +a; eval "exec $1"' \
    stand-in "$exec_start" "${env_files[@]}" </dev/null >>"$state/$name.log" 2>&1 &
  echo $! >"$state/$name.pid"
}

stop() {  # NAME
  local pid
  pid=$(running_pid "$1") || return 0
  kill -TERM "$pid"
  for _ in $(seq 100); do
    [[ -d /proc/$pid ]] || break
    sleep 0.1
  done
  [[ ! -d /proc/$pid ]] || say "$1 did not stop within 10 s"
  rm -f "$state/$1.pid"
}

case $verb in
  enable)
    for path in "${names[@]}"; do
      name=${path##*/}
      if [[ $path == */* ]]; then
        mkdir -p "$units" && ln -sfn "$path" "$units/$name"
      fi
      [[ -e $units/$name ]] || say "Unit $name not found."
      while IFS= read -r target; do
        mkdir -p "$units/$target.wants" && ln -sfn "$(readlink -f "$units/$name")" \
          "$units/$target.wants/$name"
      done < <(unit_setting "$units/$name" WantedBy)
      if ((now)); then start "$name"; fi
    done
    ;;
  disable)
    for name in "${names[@]}"; do
      if ((now)); then stop "$name"; fi
      rm -f "$units"/*.wants/"$name"
      if [[ -L $units/$name ]]; then rm "$units/$name"; fi
    done
    ;;
  start) for name in "${names[@]}"; do start "$name"; done ;;
  stop) for name in "${names[@]}"; do stop "$name"; done ;;
  restart) for name in "${names[@]}"; do stop "$name" && start "$name"; done ;;
  daemon-reload) ;;
  *) say "the verb '$verb' is not played" ;;
esac
