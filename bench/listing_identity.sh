#!/usr/bin/env bash
# The listings of this tree's commands against those of a reference build
# (say the commands of the commit this work started from): `qvrq`, `qvrq -l`,
# `qvrq -f`, `qvrq -r` and `qvrstatus` (up to 30,000 machines),
# `qvrstatus -L machine`, `-f` and `-r`, against the
# same daemon holding the given numbers of job steps and of machines.
#
#   bench/listing_identity.sh REFERENCE_BUILD [SIZES...]
#
# REFERENCE_BUILD is a build directory holding commands/qvrq and
# commands/qvrstatus; SIZES default to 10000 100000 (steps and machines).
# Each listing of the two builds is compared byte for byte; the script prints
# one line per listing ("same" or "DIFFERENT", with the sizes) and exits 1
# when any differs. Needs a build in $QV_BUILD_DIR (default build/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$top/build}
[ $# -ge 1 ] || { echo "usage: bench/listing_identity.sh REFERENCE_BUILD [SIZES...]" >&2; exit 2; }
ref=$(cd "$1" && pwd)
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
for b in "$build" "$ref"; do
  for c in qvrq qvrstatus; do
    [ -x "$b/commands/$c" ] || { echo "no $b/commands/$c" >&2; exit 2; }
  done
done

out=$(mktemp -d /tmp/listing_identity.XXXXXX)
# The driver of the sizes in progress runs in a process group of its own
# (its daemon and stand-ins with it), ended as a whole; a job queue driver's
# directory is removed here.
driver=
jobs_dir=
cleanup() {
  if [ -n "$driver" ]; then
    kill -TERM -- "-$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
  fi
  driver=
  if [ -n "$jobs_dir" ]; then rm -rf "$jobs_dir"; fi
  jobs_dir=
}
trap 'cleanup; rm -rf "$out"' EXIT
trap 'exit 1' INT TERM

failed=0
# compare NAME ARGS...: the listing of both builds, with the environment's
# configuration.
compare() {
  local name=$1 prog=$2
  shift 2
  "$build/commands/$prog" "$@" >"$out/new" 2>&1 || true
  "$ref/commands/$prog" "$@" >"$out/ref" 2>&1 || true
  if cmp -s "$out/new" "$out/ref"; then
    printf '%-28s same (%d lines)\n' "$name" "$(wc -l <"$out/new")"
  else
    printf '%-28s DIFFERENT\n' "$name"
    diff "$out/ref" "$out/new" | head -5
    failed=1
  fi
}

# Waits for the line "... QUOV_CONFIG=PATH ..." in a driver's output.
configOf() {
  local file=$1 cfg=
  for _ in $(seq 1 3000); do
    cfg=$(grep -o 'QUOV_CONFIG=[^ ]*' "$file" 2>/dev/null | head -1 | cut -d= -f2) || true
    [ -n "$cfg" ] && break
    kill -0 "$driver" 2>/dev/null || break
    sleep 0.2
  done
  echo "$cfg"
}

cats="%jn %sn %id %o %st %dq %dd %dc %dh %cc %is %jt %nh %nw %gl %gu %a %h"
mcats="%n %sca %sta %scs %sts %inq %act %l %i %o %a %v %d %m %cpu %cm"
for n in "${sizes[@]}"; do
  echo "== $n job steps"
  setsid "$build/bench/qvrq_jobs" -n "$n" -r 1 -H 3600 >"$out/jobs.out" 2>&1 &
  driver=$!
  cfg=$(configOf "$out/jobs.out")
  [ -n "$cfg" ] || { echo "the job queue did not come up" >&2; cat "$out/jobs.out" >&2; exit 1; }
  jobs_dir=$(dirname "$cfg")
  export QUOV_CONFIG=$cfg
  compare "qvrq" qvrq
  compare "qvrq -l" qvrq -l
  # shellcheck disable=SC2086
  compare "qvrq -f (every category)" qvrq -f $cats
  # shellcheck disable=SC2086
  compare "qvrq -r (every category)" qvrq -r $cats
  compare "qvrq -u bob" qvrq -u bob
  cleanup

  echo "== $n machines"
  QV_BENCH_RUNS=1 QV_BENCH_KEEP=3600 setsid bash "$top/bench/qvrstatus_query.sh" "$n" >"$out/machines.out" 2>&1 &
  driver=$!
  cfg=$(configOf "$out/machines.out")
  [ -n "$cfg" ] || { echo "the machines did not come up" >&2; cat "$out/machines.out" >&2; exit 1; }
  export QUOV_CONFIG=$cfg
  # The plain listing (the cluster block) up to QV_IDENTITY_PLAIN_MAX
  # machines (default 30,000): a reference build whose absent machines
  # were found by a walk of every machine for each takes minutes beyond.
  if [ "$n" -le "${QV_IDENTITY_PLAIN_MAX:-30000}" ]; then compare "qvrstatus" qvrstatus; fi
  compare "qvrstatus -L machine" qvrstatus -L machine
  # shellcheck disable=SC2086
  compare "qvrstatus -f (categories)" qvrstatus -f $mcats
  # shellcheck disable=SC2086
  compare "qvrstatus -r (categories)" qvrstatus -r $mcats
  cleanup
done
exit $failed
