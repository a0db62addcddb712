#!/usr/bin/env bash
# The agent's footprint and speed on one table, every figure a count or a
# ratio measured in this run (the machine is shared: absolute times do not
# carry from one run to the next, ratios against a reference measured at the
# same moment do).
#
#   1  private memory idle after start, no core       RssAnon (VmRSS beside it)
#  1b  private memory while 500 idle connections are held open
#   2  private memory under 200 polling clients and after them, core running
#   3  size of the stripped program, amd64 and arm64
#   4  GET /app.js requests/s, agent / nginx serving the same file
#   5  /api/status requests/s / the two controller calls it makes, made directly
#   6  profile patches: instructions (callgrind Ir) per input byte
#   7  start-up: exec to the first 200, agent / nginx
#   8  memory of a sing-box activation with the largest profile the download
#      cap allows (bench/singbox_memory.sh): peak, and private memory after
#   9  the static release program for amd64 routers (scripts/release.sh):
#      stripped size, total and private memory idle after start
#
# Everything runs on 127.0.0.1. The agent runs the release build with the
# fake core; nft, iptables and the other router tools it may call are
# recording stand-ins first on PATH, so nothing touches this machine's
# firewall. Missed targets are findings, not errors: the exit status is 0 when
# every figure could be measured.
#
# Environment: JOBS (parallel build jobs, default nproc), KV_BENCH_BUILD
# (build folder, default build-bench), KV_BENCH_SECONDS (length of one wrk
# run, default 3), KV_BENCH_ROUNDS (interleaved rounds per throughput
# figure, best kept, default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

B=${KV_BENCH_BUILD:-build-bench}
jobs=${JOBS:-$(nproc)}
secs=${KV_BENCH_SECONDS:-3}
rounds=${KV_BENCH_ROUNDS:-3}
B_ARM=${B}-arm64
release_flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")

say() { echo "bench: $*" >&2; }

for tool in wrk valgrind nginx strip; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/install-deps.sh bench)"; exit 1; }
done
nginx_bin=$(command -v nginx)

# ---------------------------------------------------------------- build
say "building $B (Release, -O2)"
cmake -S . -B "$B" "${release_flags[@]}" >/dev/null
targets=(kelvanor-router fake-core patch-once bench-probe kelvanor-router-dev fake-provider patch-memory spread-source)
available=$(cmake --build "$B" --target help)
if grep -q '^\.\.\. profile_patch_bench$' <<<"$available"; then
  targets+=(profile_patch_bench)  # kept building; not part of the table
fi
cmake --build "$B" -j "$jobs" --target "${targets[@]}" >/dev/null
agent_bin=$root/$B/kelvanor-router
core_bin=$root/$B/tests/fake-core
probe=$root/$B/bench/bench-probe
# wrk's 200 clients are 200 devices: they leave from sixteen loopback
# addresses (the agent lets one host hold 32 connections).
spread=$root/$B/bench/libspread-source.so
patch_once=$root/$B/bench/patch-once

# arm64: this script's own cross build when the cross compiler and the arm64
# libraries are there, else the program of scripts/cross.sh's folder.
arm_prog=""
arm_note=""
triple=aarch64-linux-gnu
if [ -f cmake/aarch64-toolchain.cmake ] && command -v $triple-g++ >/dev/null &&
  [ -f /usr/lib/$triple/pkgconfig/libcurl.pc ] && [ -f /usr/lib/$triple/pkgconfig/libmicrohttpd.pc ] &&
  [ -f /usr/lib/$triple/libmbedcrypto.so ]; then
  say "building $B_ARM (arm64, Release, -O2)"
  if (export PKG_CONFIG_LIBDIR=/usr/lib/$triple/pkgconfig:/usr/share/pkgconfig PKG_CONFIG_PATH=
    cmake -S . -B "$B_ARM" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-toolchain.cmake" -DKV_TESTS=OFF \
      "${release_flags[@]}" >/dev/null &&
      cmake --build "$B_ARM" -j "$jobs" --target kelvanor-router >/dev/null); then
    arm_prog=$B_ARM/kelvanor-router
  else
    arm_note="the arm64 build failed"
  fi
elif [ -x build-cross/kelvanor-router ]; then
  arm_prog=build-cross/kelvanor-router
  arm_note="from build-cross"
else
  arm_note="no cross compiler or arm64 libraries (scripts/install-deps.sh cross)"
fi

# ---------------------------------------------------------------- scratch
work=$(mktemp -d /tmp/kv-bench.XXXXXX)
chmod 755 "$work"  # nginx's worker drops root and reads its files from here
pids=()
cleanup() {
  local p c
  for p in "${pids[@]}"; do
    for c in $(pgrep -P "$p" || true); do kill "$c" 2>/dev/null || true; done
    kill "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Recording stand-ins for every router tool the agent may run.
mkdir -p "$work/bin"
for t in nft iptables ip6tables uci wifi reboot; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/tools.log"\nexit 0\n' "$t" "$work" >"$work/bin/$t"
  chmod +x "$work/bin/$t"
done
export PATH="$work/bin:$PATH"

port() { "$probe" free-port; }
rss_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
ms() { awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'; }

# stop_agent PID: the agent and the core it started (an agent that ends
# leaves its core running on purpose).
stop_agent() {
  local child
  for child in $(pgrep -P "$1" || true); do kill "$child" 2>/dev/null || true; done
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# start_agent NAME LISTEN_PORT API_PORT: the release program on a data
# folder $work/NAME; sets agent_pid.
start_agent() {
  "$agent_bin" -listen "127.0.0.1:$2" -data "$work/$1" -mihomo "$core_bin" -mihomo-api "127.0.0.1:$3" \
    >"$work/$1.log" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
  "$probe" wait "$2" /api/status >/dev/null || { cat "$work/$1.log" >&2; exit 1; }
}

# wrk_rps ARGS...: requests/s of one wrk run; errors and non-2xx answers are
# counted into $work/wrk-errors.
wrk_rps() {
  local out
  out=$(wrk "$@")
  awk -v t="${*: -1}" '/Non-2xx|Socket errors/ { print t ": " $0 }' <<<"$out" >>"$work/wrk-errors"
  awk '$1 == "Requests/sec:" { print $2 }' <<<"$out"
}
best() { printf '%s\n' "$@" | sort -g | tail -n1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
holds() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = op == "<=" ? v <= t : v >= t; print ok ? "yes" : "NO" }'; }

rows=()
row() { rows+=("$(printf '%-3s %-48s %-34s %-10s %s' "$@")"); }

# ---------------------------------------------------------------- 1. idle
say "1: idle memory"
idle_port=$(port)
start_agent idle "$idle_port" "$(port)"
idle_pid=$agent_pid
sleep 2
a=$(rss_kb "$idle_pid" RssAnon)
v=$(rss_kb "$idle_pid" VmRSS)
row 1 "private memory, idle after start, no core" "$(mib "$a") MiB (VmRSS $(mib "$v") MiB)" "<= 2 MiB" \
  "$(holds "$a" "<=" 2048)"

# ---------------------------------------------------------------- 1b. idle connections
# 500 connections that send nothing or the start of a request and stop (a
# scanner, a misbehaving app): private memory while they are held, sampled
# for a second once they are made (well within the server's idle time-out),
# and how many of them the agent holds (its open descriptors beyond idle).
say "1b: 500 idle connections"
fds_idle=$(find "/proc/$idle_pid/fd" -mindepth 1 | wc -l)
"$probe" hold "$idle_port" 500 3 >"$work/hold.out" &
hold_pid=$!
for _ in $(seq 1 200); do
  grep -q '^open ' "$work/hold.out" && break
  sleep 0.05
done
sleep 0.5
held_peak=0 held_fds=0
for _ in $(seq 1 10); do
  r=$(rss_kb "$idle_pid" RssAnon)
  [ "$r" -gt "$held_peak" ] && held_peak=$r
  f=$(($(find "/proc/$idle_pid/fd" -mindepth 1 | wc -l) - fds_idle))
  [ "$f" -gt "$held_fds" ] && held_fds=$f
  sleep 0.1
done
wait "$hold_pid"
opened=$(awk '$1 == "open" { print $2 }' "$work/hold.out")
row 1b "private memory, 500 idle connections held" "$(mib "$held_peak") MiB ($held_fds of $opened held)" \
  "<= 4 MiB" "$(holds "$held_peak" "<=" 4096)"

# ---------------------------------------------------------------- 2. load
# paired_agent NAME [ENV=VALUE...]: an agent whose state is paired and
# enabled, so it starts the fake core at once; waits until its status says
# the core runs. Sets agent_pid, agent_port, core_port.
paired_agent() {
  local name=$1
  shift
  core_port=$(port)
  agent_port=$(port)
  mkdir -p "$work/$name"
  printf '{"sub_url":"http://127.0.0.1:1/s/x/router","enabled":true,"mihomo_secret":"s"}\n' >"$work/$name/state.json"
  printf 'external-controller: 127.0.0.1:%s\nsecret: "s"\nproxies:\n  - name: "a"\n' "$core_port" \
    >"$work/$name/config.yaml"
  env "$@" "$agent_bin" -listen "127.0.0.1:$agent_port" -data "$work/$name" -mihomo "$core_bin" \
    -mihomo-api "127.0.0.1:$core_port" >"$work/$name.log" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
  "$probe" wait "$agent_port" /api/status '"core_running":true' >/dev/null || { cat "$work/$name.log" >&2; exit 1; }
}

# load_memory PID PORT TAG: 200 clients for secs+2 seconds, each polling the
# status and the panel files in turn. Sets peak (RssAnon sampled every 50 ms),
# after (RssAnon once the worker threads have ended, 15 s at most, plus a
# second), after_v (VmRSS then) and load_rps.
load_memory() {
  local pid=$1 lport=$2 tag=$3 before sampler
  before=$(threads "$pid")
  rm -f "$work/load-done"
  echo 0 >"$work/peak"
  (
    top=0
    while kill -0 "$pid" 2>/dev/null && [ ! -e "$work/load-done" ]; do
      r=$(rss_kb "$pid" RssAnon)
      if [ "${r:-0}" -gt "$top" ]; then top=$r; echo "$top" >"$work/peak"; fi
      sleep 0.05
    done
  ) &
  sampler=$!
  LD_PRELOAD=$spread wrk -t2 -c200 -d"$((secs + 2))"s -s bench/wrk_panel_mix.lua "http://127.0.0.1:$lport/" \
    >"$work/load-$tag.out"
  touch "$work/load-done"
  wait "$sampler"
  load_rps=$(awk '$1 == "Requests/sec:" { print $2 }' "$work/load-$tag.out")
  awk -v t="$tag" '/Non-2xx|Socket errors/ { print t ": " $0 }' "$work/load-$tag.out" >>"$work/wrk-errors"
  peak=$(cat "$work/peak")
  for _ in $(seq 1 150); do
    [ "$(threads "$pid")" -le "$before" ] && break
    sleep 0.1
  done
  sleep 1
  after=$(rss_kb "$pid" RssAnon)
  after_v=$(rss_kb "$pid" VmRSS)
}

say "2: memory under 200 clients with the fake core running"
: >"$work/wrk-errors"
paired_agent paired
load_pid=$agent_pid load_port=$agent_port api_port=$core_port
grep -q '^nft \|^iptables ' "$work/tools.log" 2>/dev/null || say "note: the core start ran no firewall tool"
sleep 1
load_memory "$load_pid" "$load_port" load
row 2a "private memory, 200 clients polling (peak)" "$(mib "$peak") MiB ($load_rps req/s)" "<= 8 MiB" \
  "$(holds "$peak" "<=" 8192)"
row 2b "private memory after the clients stop" "$(mib "$after") MiB (VmRSS $(mib "$after_v") MiB)" "< 3 MiB" \
  "$(holds "$after" "<=" 3071)"

# The same load on an agent whose glibc keeps no per-thread cache of freed
# blocks (up to 7 per size class in every thread, so it grows with the
# number of worker threads). Shown for reference only: the musl libc of
# OpenWrt has no such cache, and the setting is not the program's own.
if ldd "$agent_bin" | grep -q 'libc\.so\.6'; then
  paired_agent paired-notcache GLIBC_TUNABLES=glibc.malloc.tcache_count=0
  nt_pid=$agent_pid
  sleep 1
  load_memory "$nt_pid" "$agent_port" notcache
  row 2c "  same, glibc per-thread cache off (reference)" "$(mib "$peak") MiB peak, $(mib "$after") MiB after" \
    "-" "-"
  stop_agent "$nt_pid"
fi

# ---------------------------------------------------------------- 3. size
say "3: stripped sizes"
strip -o "$work/amd64" "$agent_bin"
s=$(stat -c %s "$work/amd64")
row 3a "stripped program, amd64" "$(mib "$((s / 1024))") MiB ($s bytes)" "<= 1.5 MiB" \
  "$(holds "$s" "<=" $((3 * 1024 * 1024 / 2)))"
if [ -n "$arm_prog" ]; then
  $triple-strip -o "$work/arm64" "$arm_prog"
  s=$(stat -c %s "$work/arm64")
  row 3b "stripped program, arm64${arm_note:+ ($arm_note)}" "$(mib "$((s / 1024))") MiB ($s bytes)" \
    "<= 1.5 MiB" "$(holds "$s" "<=" $((3 * 1024 * 1024 / 2)))"
else
  row 3b "stripped program, arm64" "n/a: $arm_note" "<= 1.5 MiB" "-"
fi

# ---------------------------------------------------------------- 4. panel file
say "4: GET /app.js, agent and nginx"
mkdir -p "$work/nginx/www" "$work/nginx/logs"
cp agent/web/app.js "$work/nginx/www/app.js"
chmod -R a+rX "$work/nginx"
nginx_port=$(port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log stderr warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  types { text/javascript js; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
  }
}
EOF
nginx_cmd=("$nginx_bin" -e stderr -c "$work/nginx/nginx.conf" -p "$work/nginx/")
"${nginx_cmd[@]}" 2>"$work/nginx.log" &
nginx_pid=$!
pids+=("$nginx_pid")
"$probe" wait "$nginx_port" /app.js >/dev/null || { cat "$work/nginx.log" >&2; exit 1; }
agent_js=() nginx_js=()
for _ in $(seq 1 "$rounds"); do
  agent_js+=("$(wrk_rps -t1 -c16 -d"$secs"s "http://127.0.0.1:$idle_port/app.js")")
  nginx_js+=("$(wrk_rps -t1 -c16 -d"$secs"s "http://127.0.0.1:$nginx_port/app.js")")
done
a=$(best "${agent_js[@]}")
n=$(best "${nginx_js[@]}")
r=$(ratio "$a" "$n")
row 4 "GET /app.js req/s, agent / nginx (16 conns)" "$r ($a / $n)" ">= 0.8" "$(holds "$r" ">=" 0.8)"
kill "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true

# ---------------------------------------------------------------- 5. status
say "5: /api/status against the controller calls made directly"
status_rps=() pair_rps=()
for _ in $(seq 1 "$rounds"); do
  status_rps+=("$(wrk_rps -t1 -c4 -d"$secs"s "http://127.0.0.1:$load_port/api/status")")
  # The reference is the faster way to call directly: kept-alive
  # connections, or a new connection per call (which is what the agent
  # makes, and what the fake core answers without Nagle stalls).
  for conn in keep-alive close; do
    calls=$(wrk_rps -t1 -c4 -d"$secs"s -H "Connection: $conn" -s bench/wrk_controller_pair.lua \
      "http://127.0.0.1:$api_port/")
    pair_rps+=("$(awk -v c="$calls" 'BEGIN { printf "%.2f", c / 2 }')")
  done
done
a=$(best "${status_rps[@]}")
p=$(best "${pair_rps[@]}")
r=$(ratio "$a" "$p")
row 5 "/api/status req/s / controller pairs/s (4 conns)" "$r ($a / $p)" ">= 0.8" "$(holds "$r" ">=" 0.8)"

# ---------------------------------------------------------------- 6. patches
say "6: profile patches under callgrind"
ir_per_byte() {  # KIND BYTES
  local out="$work/callgrind.$1" printed
  printed=$(valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect=bench_patch_once "$patch_once" "$1" "$2" 2>"$work/valgrind.$1.log") ||
    { cat "$work/valgrind.$1.log" >&2; exit 1; }
  local bytes ir
  bytes=$(awk '$1 == "input_bytes" { print $2 }' <<<"$printed")
  ir=$(awk '$1 == "summary:" || $1 == "totals:" { print $2; exit }' "$out")
  awk -v i="$ir" -v b="$bytes" 'BEGIN { printf "%.1f %d %d\n", i / b, i, b }'
}
ir_mihomo=$(ir_per_byte mihomo $((4 * 1024 * 1024)))
ir_singbox=$(ir_per_byte singbox $((1024 * 1024)))
read -r m m_ir m_bytes <<<"$ir_mihomo"
# The mihomo patch reads the profile with libyaml's event parser twice (the
# patch, then its check of the result), some 210 Ir per byte each; nearly all
# of its cost (a 4 MiB profile measured 418 Ir per byte).
row 6a "PatchMihomoYAML, Ir per input byte" "$m ($m_ir Ir / $m_bytes B)" "<= 500" "$(holds "$m" "<=" 500)"
read -r s s_ir s_bytes <<<"$ir_singbox"
row 6b "PatchSingboxJSON, Ir per input byte" "$s ($s_ir Ir / $s_bytes B)" "<= 400" "$(holds "$s" "<=" 400)"

# ---------------------------------------------------------------- 7. start-up
say "7: start-up to the first 200"
agent_up=() nginx_up=()
for i in 1 2 3 4 5; do
  p=$(port)
  agent_up+=("$("$probe" startup "$p" /api/status "$agent_bin" -listen "127.0.0.1:$p" -data "$work/start$i" \
    -mihomo "$core_bin" -mihomo-api "127.0.0.1:$(port)")")
  nginx_up+=("$("$probe" startup "$nginx_port" /app.js "${nginx_cmd[@]}")")
done
a=$(median "${agent_up[@]}")
n=$(median "${nginx_up[@]}")
r=$(ratio "$a" "$n")
row 7 "start-up, exec to first 200, agent / nginx" \
  "$r ($(ms "$a") / $(ms "$n") ms)" "-" "-"

# ---------------------------------------------------------------- 8. big profile
say "8: sing-box activation with a 4 MiB profile"
if big=$(bench/singbox_memory.sh "$B" 2>"$work/singbox_memory.log"); then
  field() { awk -v k="$1" '$1 == k { print $2 }' <<<"$big"; }
  row 8 "sing-box activation, 4 MiB profile: peak VmHWM" \
    "$(mib "$(field peak_vmhwm_kib)") MiB (idle VmRSS $(mib "$(field idle_vmrss_kib)"))" "-" "-"
  row 8b "  and private memory after it" \
    "$(mib "$(field after_rss_anon_kib)") MiB (idle $(mib "$(field idle_rss_anon_kib)"))" "-" "-"
else
  row 8 "sing-box activation, 4 MiB profile" "not measured: $(tail -1 "$work/singbox_memory.log")" "-" "-"
fi

# ---------------------------------------------------------------- 10. live rate
# The panel's live rate: GET /api/traffic once a second from 1 and from 10
# panels for secs+2 seconds against a core that streams a line a second (as
# the real cores do). The agent's CPU time per second of it, its private
# memory and threads while they poll, how many /traffic streams the core saw
# (one serves every panel), and the threads once nobody asks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
traffic_rows() {
  local n=$1 tag=$2 t0 t1 i start
  : >"$work/core-requests-$tag.log"
  paired_agent "traffic$tag" FAKE_CORE_RECORD="$work/core-requests-$tag.log"
  sleep 1
  local idle_threads
  idle_threads=$(threads "$agent_pid")
  t0=$(cpu_ticks "$agent_pid")
  start=$(date +%s%N)
  local polls=()
  for i in $(seq 1 "$n"); do
    (for _ in $(seq 1 $((secs + 2))); do
      curl -s -o /dev/null "http://127.0.0.1:$agent_port/api/traffic"
      sleep 1
    done) &
    polls+=($!)
  done
  sleep $((secs + 1))
  local a th
  a=$(rss_kb "$agent_pid" RssAnon)
  th=$(threads "$agent_pid")
  wait "${polls[@]}"
  t1=$(cpu_ticks "$agent_pid")
  local elapsed_ms cpu_ms streams
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  cpu_ms=$(((t1 - t0) * 1000 / $(getconf CLK_TCK)))
  streams=$(grep -c '^GET /traffic' "$work/core-requests-$tag.log" || true)
  row "10$tag" "live rate, $n panel(s) polling /api/traffic" \
    "$(awk -v c="$cpu_ms" -v e="$elapsed_ms" 'BEGIN { printf "%.1f", c * 1000 / e }') ms CPU/s, $(mib "$a") MiB, $th thr" \
    "1 stream" "$([ "$streams" -eq 1 ] && echo yes || echo NO)"
  row "" "  core streams opened; threads idle before" "$streams; $idle_threads" "-" "-"
  stop_agent "$agent_pid"
}
say "10: the live rate with one and with ten panels"
traffic_rows 1 a
traffic_rows 10 b

# ---------------------------------------------------------------- 9. release program
# The static amd64 router program as scripts/release.sh builds it (what a
# router runs): its stripped size, and its memory when idle after start, no
# core: VmRSS, every resident page, mapped libraries included (on a router
# every page counts), and RssAnon, the private pages.
release_rows() {
  say "9: the static release program (amd64)"
  local dist=$work/release-dist prog rel_port rel_pid s v a
  if ! KV_UNSIGNED=1 KV_RELEASE_DIST="$dist" KV_RELEASE_TAG=bench JOBS="$jobs" scripts/release.sh amd64 >"$work/release.log" 2>&1; then
    tail -n 20 "$work/release.log" >&2
    row 9 "static release program, amd64" "n/a: scripts/release.sh failed" "-" "-"
    return
  fi
  prog=$dist/router-bin/kelvanor-router-linux-amd64
  s=$(stat -c %s "$prog")
  row 9a "release program (static), amd64: stripped size" "$(mib "$((s / 1024))") MiB ($s bytes)" "<= 3.5 MiB" \
    "$(holds "$s" "<=" $((7 * 512 * 1024)))"
  rel_port=$(port)
  "$prog" -listen "127.0.0.1:$rel_port" -data "$work/release-idle" -mihomo "$core_bin" \
    -mihomo-api "127.0.0.1:$(port)" >"$work/release-idle.log" 2>&1 &
  rel_pid=$!
  pids+=("$rel_pid")
  "$probe" wait "$rel_port" /api/status >/dev/null || { cat "$work/release-idle.log" >&2; exit 1; }
  sleep 2
  v=$(rss_kb "$rel_pid" VmRSS)
  a=$(rss_kb "$rel_pid" RssAnon)
  row 9b "release program idle: total resident (VmRSS)" "$(mib "$v") MiB" "<= 4 MiB" "$(holds "$v" "<=" 4096)"
  row 9c "release program idle: private (RssAnon)" "$(mib "$a") MiB" "<= 2 MiB" "$(holds "$a" "<=" 2048)"
  stop_agent "$rel_pid"
}
release_rows

# ---------------------------------------------------------------- table
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "kelvanor-router bench: $B (Release -O2), $(date -u '+%Y-%m-%d %H:%M UTC'), load average $load"
printf '%-3s %-48s %-34s %-10s %s\n' "#" "figure" "measured" "target" "holds"
printf '%s\n' "${rows[@]}"
if [ -s "$work/wrk-errors" ]; then
  echo "wrk reported:"
  sort "$work/wrk-errors" | uniq -c | sed 's/^/  /'
fi
held=$(printf '%s\n' "${rows[@]}" | grep -c ' yes$' || true)
missed=$(printf '%s\n' "${rows[@]}" | grep -c ' NO$' || true)
echo "targets: $held hold, $missed missed"
echo "(throughput: best of $rounds interleaved ${secs}-second wrk runs; start-up: median of 5; memory in MiB of 1024 KiB)"
