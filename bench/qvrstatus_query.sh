#!/usr/bin/env bash
# The plain qvrstatus (the cluster block), qvrstatus -L machine and
# -l -L machine end to end (with the median's cost per machine), the
# resource manager's CPU per listing and its answer alone, against a daemon
# holding 1,000, 10,000 and 100,000 machines (or the counts given).
#
#   bench/qvrstatus_query.sh [MACHINES...]
#
# For each count: writes a configuration with that many machines (named by
# their loopback addresses, in groups of 100) in a temporary directory, starts
# Quov_resource_mgr, lets stand-in startds report every machine once, then
# times $QV_BENCH_RUNS (default 10) runs of the plain `qvrstatus`, of
# `qvrstatus -L machine` and of the long listing `qvrstatus -l -L machine`
# (minimum
# and median, the command's peak memory (its largest ru_maxrss), the
# daemon's CPU time over them per listing and, with strace on the machine,
# the size of the answer; the load average before and after) and twenty
# machine queries through the client interface. Needs a build in
# $QV_BUILD_DIR (default build/).
#
# QV_BENCH_ROAD=segment (as root) times the commands reading the
# configuration segment instead of the files: the whole run goes into
# private mount and IPC namespaces, where the master file is at its
# installed path and the configurator is installed set-user-id root at its
# (both on a memory file system over the machine's own directories, gone
# with the run); the commands then run without QUOV_CONFIG, and one untimed
# listing publishes the segment first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$top/build}
road=${QV_BENCH_ROAD:-files}
if [ "$road" = segment ] && [ -z "${QV_BENCH_IN_NS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "QV_BENCH_ROAD=segment needs root" >&2; exit 1; }
  QV_BENCH_IN_NS=1 exec unshare --mount --ipc --propagation private "$0" "$@"
fi
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000 100000)
runs=${QV_BENCH_RUNS:-10}
cmake --build "$build" -j "$(nproc)" --target Quov_resource_mgr qvrstatus qvstartd query_latency >/dev/null

# The overlays of the segment road (which go with the namespaces anyway)
# and their directory.
unlayer() {
  [ -n "${layers:-}" ] || return 0
  for d in "$(dirname "$configurator")" "$(dirname "$master_file")"; do umount -l "$d" 2>/dev/null || true; done
  umount -l "$layers" 2>/dev/null || true
  rmdir "$layers" 2>/dev/null || true
}

# The segment road: the installed paths of the master file and of the
# configurator, each directory an overlay whose changes stay in memory.
if [ "$road" = segment ]; then
  cmake --build "$build" -j "$(nproc)" --target Quov_configurator >/dev/null
  configurator=$(sed -n 's/^#define QV_CONFIGURATOR_PATH "\(.*\)"$/\1/p' "$build/generated/QvPaths.h")
  master_file=$(sed -n 's/^#define QV_MASTER_CONFIG_FILE "\(.*\)"$/\1/p' "$build/generated/QvPaths.h")
  [ -n "$configurator" ] && [ -n "$master_file" ] || { echo "no installed paths in $build/generated/QvPaths.h" >&2; exit 1; }
  layers=$(mktemp -d /tmp/qvrstatus_bench_ns.XXXXXX)
  trap unlayer EXIT
  mount -t tmpfs tmpfs "$layers"
  for d in "$(dirname "$configurator")" "$(dirname "$master_file")"; do
    l="$layers/$(echo "$d" | tr / _)"
    [ -d "$l" ] && continue
    mkdir -p "$l/up" "$l/work"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$l/up,workdir=$l/work" "$d"
  done
  install -o root -g root -m 4755 "$build/configurator/Quov_configurator" "$configurator"
fi

# The processes and the directory of the run in progress, cleaned up when a
# run ends and when the script ends in any way.
pids=()
work=
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  [ -z "$work" ] || rm -rf "$work"
  work=
}
trap 'cleanup; unlayer' EXIT
trap 'exit 1' INT TERM

run_one() {
  local n=$1 port
  work=$(mktemp -d /tmp/qvrstatus_bench.XXXXXX)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work"/{log,spool,comm,ras,execute}
  echo "QuovConfig = $work/Quov_config" >"$work/Quov.cfg"
  cat >"$work/Quov_config" <<CFG
ADMIN_FILE = $work/Quov_admin
LOG = $work/log
SPOOL = $work/spool
EXECUTE = $work/execute
COMM = $work/comm
RAS_DIR = $work/ras
RESOURCE_MGR_LIST = $(hostname)
RESOURCE_MGR_PORT = $port
MASTER_STREAM_PORT = $((port + 1))
MACHINE_UPDATE_INTERVAL = 3600
CFG
  # Machine n is named by its address, 127.0.1.1 onwards.
  awk -v n="$n" -v host="$(hostname)" 'BEGIN {
    print "bench: type = cluster"
    for (i = 0; i < int((n + 99) / 100); ++i) print "mg" i ": type = machine_group"
    print host ": type = machine"
    print "        machine_group = mg0"
    for (i = 0; i < n; ++i) {
      hi = 1 + int(i / 254); lo = 1 + i % 254
      print "127." int(hi / 256) "." (hi % 256) "." lo ": type = machine"
      print "        machine_group = mg" int(i / 100)
    }
  }' >"$work/Quov_admin"
  export QUOV_CONFIG="$work/Quov.cfg"
  [ "$road" != segment ] || cp "$work/Quov.cfg" "$master_file"
  "$build/resmgr/Quov_resource_mgr" -f -c "$work/comm" >"$work/resmgr.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do [ -S "$work/comm/Quov_resource_mgr_stream" ] && break; sleep 0.1; done
  # qvstartd -c names its machines by the same addresses, 127.0.1.1 onwards.
  "$build/tools/qvstartd" -t 16 -i 600000 -c "$n" 127.0.0.1 "$port" >"$work/startd.out" 2>&1 &
  pids+=($!)
  "$build/bench/query_latency" -n 1 -w "$n" >/dev/null
  echo "== $n machines ($road)"
  # The commands' own configuration: the files named by QUOV_CONFIG, or the segment.
  status=("$build/commands/qvrstatus")
  if [ "$road" = segment ]; then
    status=(env -u QUOV_CONFIG "$build/commands/qvrstatus")
    "${status[@]}" -L machine >/dev/null
  fi
  local t0 t1 times cpu0 cpu1 tick listing
  tick=$(getconf CLK_TCK)
  for listing in "" "-L machine" "-l -L machine"; do
    # The plain listing (the cluster block) is named as such.
    local label=${listing:-(cluster)}
    times=()
    echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    cpu0=$(awk '{print $14 + $15}' "/proc/${pids[0]}/stat")
    for i in $(seq 1 "$runs"); do
      t0=$(date +%s%N)
      # shellcheck disable=SC2086
      "${status[@]}" $listing >/dev/null
      t1=$(date +%s%N)
      times+=($(((t1 - t0) / 1000)))
    done
    cpu1=$(awk '{print $14 + $15}' "/proc/${pids[0]}/stat")
    # The peak memory of the listing: the largest of three more runs.
    # shellcheck disable=SC2086
    python3 -c 'import resource, subprocess, sys
for _ in range(3): subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL)
print("qvrstatus %s peak memory: %.1f MiB" % (sys.argv[1], resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0))' \
      "$label" "$build/commands/qvrstatus" $listing
    echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    # With the cost per machine of the median, which stays flat from size to
    # size while a listing is linear in the machines.
    printf '%s\n' "${times[@]}" | sort -n | awk -v runs="$runs" -v listing="$label" -v n="$n" '
      { t[NR] = $1 }
      END { m = t[int((NR + 1) / 2)]
            printf "qvrstatus %s end to end: min %.1f ms, median %.1f ms over %d runs (%.2f us per machine)\n", listing, t[1] / 1000, m / 1000, runs, m / n }'
    awk -v c="$((cpu1 - cpu0))" -v tick="$tick" -v runs="$runs" -v listing="$label" \
      'BEGIN { printf "resource manager CPU per %s listing: %.1f ms (mean over %d listings)\n", listing, c * 1000 / tick / runs, runs }'
    # The answer's size: what the daemon sends during one more listing (strace, when present).
    if command -v strace >/dev/null; then
      strace -f -qq -e trace=sendto,sendmsg,write,writev -p "${pids[0]}" -o "$work/strace.out" &
      local tracer=$!
      sleep 1
      # shellcheck disable=SC2086
      "${status[@]}" $listing >/dev/null
      sleep 0.5
      kill "$tracer" 2>/dev/null || true
      wait "$tracer" 2>/dev/null || true
      awk -F'= ' -v n="$n" -v listing="$label" '{ v = $NF + 0; if (v > 0) s += v }
        END { printf "answer of %s: %.2f MB, %.0f bytes per machine\n", listing, s / 1e6, s / n }' "$work/strace.out"
    fi
  done
  "$build/bench/query_latency" -n 20
  [ -z "${QV_BENCH_KEEP:-}" ] || { echo "kept: QUOV_CONFIG=$QUOV_CONFIG"; sleep "$QV_BENCH_KEEP" || true; }
  cleanup
}

for n in "${counts[@]}"; do run_one "$n"; done
