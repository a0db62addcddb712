#!/usr/bin/env bash
# Runs the panel against local stand-ins, so it can be clicked through on a
# developer machine without a router, a provider or a proxy core:
#
#   scripts/demo.sh BUILD_DIR
#
# Everything lives in a scratch folder (removed on exit):
#   bin/        recording fakes of uci, wifi, reboot, nft and iptables, first on
#               the agent's PATH; their calls go to calls.log
#   root/       the file-system root the agent sees: etc/openwrt_release,
#               tmp/dhcp.leases, proc -> /proc, sys -> /sys, etc/init.d/...
#   data/       the agent's data folder (state.json, core profile)
#   agent/      a copy of kelvanor-router-dev (self-update replaces the copy)
# plus fake-provider (pairing, subscriptions, update mirror; plain HTTP),
# fake-ipcheck, and fake-core as the proxy core.
#
# Environment:
#   KV_DEMO_LISTEN    the panel's address (default 127.0.0.1:8888)
#   KV_DEMO_PLATFORM  "openwrt" (default) or "linux" (no openwrt_release, so
#                     Wi-Fi settings are not editable)
#
# Prints "demo scratch: DIR" and, once the panel answers, "demo ready: URL".
# Ctrl-C (or SIGTERM) stops every process it started and removes the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

build=${1:-build}
[[ $build = /* ]] || build="$src/$build"
listen=${KV_DEMO_LISTEN:-127.0.0.1:8888}
platform=${KV_DEMO_PLATFORM:-openwrt}

agent_bin="$build/kelvanor-router-dev"
fakes=(fake-core fake-provider fake-ipcheck)
missing=()
[ -x "$agent_bin" ] || missing+=(kelvanor-router-dev)
for f in "${fakes[@]}"; do [ -x "$build/tests/$f" ] || missing+=("$f"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "demo: building ${missing[*]}"
  "$src/scripts/configure.sh" "$build"
  cmake --build "$build" -j "$(nproc)" --target kelvanor-router-dev "${fakes[@]}"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvanor-demo.XXXXXX")
pids=()
agent_pid=
cleanup() {
  trap - EXIT INT TERM
  # The agent runs in a process group of its own, together with the cores
  # and tools it starts; end the whole group.
  if [ -n "$agent_pid" ]; then
    kill -KILL -- "-$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
echo "demo scratch: $scratch"

# Recording fakes of the router's tools.
mkdir -p "$scratch/bin"
cp tests/fixtures/demo/bin/uci "$scratch/bin/uci"
for tool in wifi reboot nft iptables ip6tables; do cp tests/fixtures/demo/bin/record "$scratch/bin/$tool"; done
printf '%s\n' 'wireless.@wifi-iface[0].ssid=KELVANOR-Demo' 'wireless.@wifi-iface[1].ssid=KELVANOR-Demo' \
  >"$scratch/uci-wireless.txt"
: >"$scratch/calls.log"

# The router's file system as the agent sees it.
root="$scratch/root"
mkdir -p "$root/etc/init.d" "$root/tmp"
if [ "$platform" = openwrt ]; then
  cp tests/fixtures/demo/openwrt_release "$root/etc/openwrt_release"
  # LuCI as stock OpenWrt has it: uhttpd on port 80 (and 443), the panel links there.
  mkdir -p "$root/etc/config" "$root/www/cgi-bin"
  cp tests/fixtures/demo/uhttpd "$root/etc/config/uhttpd"
  : >"$root/www/cgi-bin/luci"
fi
cp tests/fixtures/demo/dhcp.leases "$root/tmp/dhcp.leases"
cp tests/fixtures/demo/kelvanor-router.init "$root/etc/init.d/kelvanor-router"
ln -s /proc "$root/proc"
ln -s /sys "$root/sys"

mkdir -p "$scratch/agent" "$scratch/data"
cp "$agent_bin" "$scratch/agent/kelvanor-router"

# Waits for "<name> listening on URL" in FILE and prints the URL's port.
listening_port() {
  local file=$1 line
  for _ in $(seq 100); do
    line=$(grep -m1 'listening on' "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then
      echo "${line##*:}"
      return 0
    fi
    sleep 0.1
  done
  echo "demo: $(basename "$file" .out) did not start:" >&2
  cat "$file" >&2
  return 1
}

# A port nothing listens on right now, below the kernel's range for ports it
# hands out itself (outgoing connections, listeners on port 0): nothing but
# another explicit pick can take it before the core binds it, however long
# that takes (the core starts at activation, minutes later in a test).
free_port() {
  local p low=32768
  read -r low _ 2>/dev/null </proc/sys/net/ipv4/ip_local_port_range || true
  [ "$low" -gt 11000 ] || low=32768
  for _ in $(seq 50); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# The subscription's figures, as a provider sends them: 62.8 GB of 100 GB
# used, 40 days left.
printf 'upload=2800000000; download=60000000000; total=100000000000; expire=%s\n' \
  "$(($(date +%s) + 40 * 86400))" >"$scratch/userinfo"
"$build/tests/fake-provider" --port 0 --ota-file "$scratch/agent/kelvanor-router" \
  --fixtures "$src/tests/fixtures/subscription" --userinfo-file "$scratch/userinfo" \
  --record "$scratch/provider-requests.log" >"$scratch/provider.out" 2>&1 &
pids+=($!)
"$build/tests/fake-ipcheck" --port 0 >"$scratch/ipcheck.out" 2>&1 &
pids+=($!)
provider_port=$(listening_port "$scratch/provider.out")
ipcheck_port=$(listening_port "$scratch/ipcheck.out")
core_api="127.0.0.1:$(free_port)"
echo "demo core controller: $core_api"

# setsid: the agent leads a new process group, so cleanup can end it with
# everything it started. The core serves its proxy port answering as the
# VPN's exit would, so the health check's external IP differs from the direct one.
PATH="$scratch/bin:$PATH" \
  FAKE_CORE_EXIT_IP=198.51.100.20 \
  KV_DEV_SCHEME=http \
  KV_DEV_MAIN_HOST="127.0.0.1:$provider_port" \
  KV_DEV_MIRROR_HOST=127.0.0.1 \
  KV_DEV_MIRROR_PORT="$provider_port" \
  KV_DEV_IPCHECK_HOST="127.0.0.1:$ipcheck_port" \
  KV_DEV_CONNECTIVITY_URL="http://127.0.0.1:$provider_port/generate_204" \
  KV_DEV_FS_ROOT="$root" \
  setsid "$scratch/agent/kelvanor-router" -listen "$listen" -data "$scratch/data" \
  -mihomo "$build/tests/fake-core" -mihomo-api "$core_api" >"$scratch/agent.log" 2>&1 &
agent_pid=$!

# Ready once the panel answers.
host=${listen%:*}
port=${listen##*:}
[ -n "$host" ] || host=127.0.0.1
ready=
for _ in $(seq 100); do
  if ! kill -0 "$agent_pid" 2>/dev/null; then break; fi
  if (exec 3<>"/dev/tcp/$host/$port" && printf 'GET /api/status HTTP/1.0\r\n\r\n' >&3 && head -c 12 <&3 | grep -q 200) \
    2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "demo: the agent did not start:" >&2
  cat "$scratch/agent.log" >&2
  exit 1
fi

url="http://$host:$port/"
cat <<EOF
demo ready: $url

  Откройте в браузере:   $url
  Код из бота:           482 915   (отказ: 000 000)
  или ссылка подписки:   http://127.0.0.1:$provider_port/s/demo/router

  Журнал агента:         $scratch/agent.log
  Вызовы uci/wifi/nft:   $scratch/calls.log
  Остановить: Ctrl-C
EOF

wait "$agent_pid" || true
echo "demo: the agent has exited (see above); stopping"
