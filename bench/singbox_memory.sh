#!/usr/bin/env bash
# The memory one activation with the largest sing-box profile the download
# cap allows costs the built program: the dev program is paired with the
# fake provisioning service, which serves a generated profile of 4 MiB, and
# runs the fake core.
#
#   bench/singbox_memory.sh BUILD_DIR [BYTES [SHAPE]]
#
# BUILD_DIR holds kelvanor-router-dev, tests/fake-provider, tests/fake-core
# and bench/patch-memory; SHAPE is that of patch-memory --emit ("outbounds"
# or "hostile"). Prints, in KiB: the agent's resident memory (VmRSS) and
# private memory (RssAnon) idle, its peak resident memory (VmHWM, reset just
# before the activation) and its private memory two seconds after the
# activation answered.
#
# Everything runs in a network namespace of its own (unshare --net) with only
# loopback up, so the lookups of the profile's server names fail at once and
# nothing leaves the machine; the firewall tools are recording stand-ins.
set -euo pipefail
build=$(cd "${1:?usage: singbox_memory.sh BUILD_DIR [BYTES]}" && pwd)
bytes=${2:-4194304}
shape=${3:-outbounds}
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${KV_MEMORY_IN_NETNS:-}" ]; then
  exec unshare --net env KV_MEMORY_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/kv-singbox-memory.XXXXXX)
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

mkdir -p "$work/bin" "$work/fixtures" "$work/data"
for t in nft iptables ip6tables; do
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/$t"
  chmod +x "$work/bin/$t"
done
"$build/bench/patch-memory" --emit "$bytes" "$work/fixtures/sing-box_profile.json" "$shape"
cp "$here/../tests/fixtures/subscription/mihomo_profile.yaml" "$work/fixtures/"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
wait_http() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

pport=$(free_port)
"$build/tests/fake-provider" --port "$pport" --fixtures "$work/fixtures" >"$work/provider.log" 2>&1 &
pids+=($!)
wait_http "http://127.0.0.1:$pport/none"

aport=$(free_port)
cport=$(free_port)
PATH="$work/bin:$PATH" KV_DEV_SCHEME=http KV_DEV_MAIN_HOST="127.0.0.1:$pport" KV_DEV_MIRROR_HOST=127.0.0.1 \
  KV_DEV_MIRROR_PORT="$pport" "$build/kelvanor-router-dev" -listen "127.0.0.1:$aport" -data "$work/data" \
  -core singbox -mihomo "$build/tests/fake-core" -mihomo-api "127.0.0.1:$cport" >"$work/agent.log" 2>&1 &
agent=$!
pids+=("$agent")
wait_http "http://127.0.0.1:$aport/api/status"
sleep 1

idle=$(kib "$agent" RssAnon)
idle_rss=$(kib "$agent" VmRSS)
echo 5 >"/proc/$agent/clear_refs"
reply=$(curl -s -X POST --data '{"code":"482915","mode":"smart"}' "http://127.0.0.1:$aport/api/activate")
peak=$(kib "$agent" VmHWM)
# The core the activation started: an agent that ends leaves its core
# running on purpose, so it is stopped on its own.
for c in $(pgrep -P "$agent" || true); do pids+=("$c"); done
sleep 2
after=$(kib "$agent" RssAnon)
if [ -n "${KV_MEMORY_SMAPS:-}" ]; then "$KV_MEMORY_SMAPS" "$agent" >&2; fi
case $reply in
  *'"ok":true'*) ;;
  *) echo "singbox_memory: activation failed: $reply" >&2; cat "$work/agent.log" >&2; exit 1 ;;
esac
printf 'profile_bytes %s\nconfig_bytes %s\nidle_vmrss_kib %s\nidle_rss_anon_kib %s\npeak_vmhwm_kib %s\nafter_rss_anon_kib %s\n' \
  "$(stat -c %s "$work/fixtures/sing-box_profile.json")" "$(stat -c %s "$work/data/config.json")" \
  "$idle_rss" "$idle" "$peak" "$after"
