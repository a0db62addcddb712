#!/usr/bin/env bash
# The static router program of one processor family in an empty root: a
# private mount namespace whose root holds only the program, /etc/hosts,
# /etc/resolv.conf, a CA bundle, the static fake core, a recording stand-in
# for the agent's init script and, for another processor family, the static
# qemu-user that runs it - no /lib, no /usr, no shell, no NSS modules, no
# locale files. The kernel's /proc, /dev/null and /dev/urandom are mounted
# there, as on every router (musl builds of mbedTLS read their entropy from
# /dev/urandom; glibc builds use the getrandom system call). The fake provider runs outside that root on loopback, with
# HTTPS certificates of a test CA that only the root's bundle trusts, under
# names that only the root's /etc/hosts resolves.
#
# Run by scripts/router-test.sh inside a private user, network, mount and PID
# namespace (the agent's fixed test port, the fake core's controller port and
# the provider's port are those of the namespace's own loopback):
#   empty_root_test.sh ARCH
# Environment (set by scripts/router-test.sh): KV_RT_WORK, KV_RT_DIST,
# KV_RT_FAKE_PROVIDER, KV_RT_FAKE_CORE, KV_RT_INIT_RECORDER, KV_RT_UPPER_DEV,
# KV_RT_UPPER (this family's static upper-dump), KV_RT_CERTS, KV_RT_KEY,
# KV_RT_SOURCE.
set -euo pipefail

test_name=empty-root
source "$(dirname "$0")/root_lib.sh"

# ------------------------------------------------------------------ the root
R=$work/root-$arch
rm -rf "$R"
mkdir -p "$R/etc/ssl/certs" "$R/etc/init.d" "$R/dev" "$R/proc" "$R/data"
cp "$dist/$asset" "$R/kelvanor-router"
printf '127.0.0.1 localhost\n127.0.0.1 provider.kv-test mirror.kv-test subs.kv-test\n' >"$R/etc/hosts"
# No name server answers in this namespace: names come from /etc/hosts.
printf 'nameserver 127.0.0.1\n' >"$R/etc/resolv.conf"
cp "$KV_RT_CERTS/ca.pem" "$R/etc/ssl/certs/ca-certificates.crt"
cp "$KV_RT_FAKE_CORE" "$R/fake-core"
cp "$KV_RT_INIT_RECORDER" "$R/etc/init.d/kelvanor-router"
cp "$KV_RT_UPPER" "$R/upper-dump"
[ -n "$qemu" ] && cp "$(command -v "$qemu")" "$R/$qemu"
[ -n "${KV_RT_OLD_KERNEL:-}" ] && cp "$KV_RT_OLD_KERNEL" "$R/old-kernel"
[ "$arch" = arm ] && cp "$KV_RT_VFP_PROBE" "$R/vfp-probe"
mount_system "$R"
check "the root holds no /lib, /usr, shell or locale files" \
  test ! -e "$R/lib" -a ! -e "$R/usr" -a ! -e "$R/bin" -a ! -e "$R/etc/nsswitch.conf"

agent_pid=""
core_pids=""
agent_log=$work/agent-$arch.log
# in_root COMMAND...: a program of the root, run there as the agent is.
in_root() { env -i TZ=UTC "${qemu_env[@]}" "${outer[@]}" "$chroot_bin" "$R" "${runner[@]}" "$@"; }
start_agent() {  # [NAME=VALUE...]: more environment
  : >"$agent_log"
  env -i TZ=UTC "${qemu_env[@]}" FAKE_CORE_RECORD=/data/core-requests.log "$@" "${outer[@]}" "$chroot_bin" "$R" \
    "${runner[@]}" /kelvanor-router \
    -listen 127.0.0.1:8888 -data /data -mihomo /fake-core -mihomo-api 127.0.0.1:9090 >"$agent_log" 2>&1 &
  agent_pid=$!
  if ! wait_for 60 curl -sf -o /dev/null http://127.0.0.1:8888/api/status; then
    say "the agent did not answer:"
    cat "$agent_log" >&2
    exit 1
  fi
}
# The cores the agent started (a core outlives its agent on purpose).
note_cores() {
  [ -n "$agent_pid" ] && core_pids="$core_pids $(pgrep -P "$agent_pid" | tr '\n' ' ' || true)"
  return 0
}
stop_agent() {
  note_cores
  if [ -n "$agent_pid" ]; then
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=""
  fi
  local pid
  for pid in $core_pids; do kill "$pid" 2>/dev/null || true; done
  core_pids=""
}


trap 'stop_agent; stop_provider' EXIT

# ------------------------------------------------------------------ what runs
if [ "$arch" = arm ]; then
  probe_status=0
  in_root /vfp-probe 2>/dev/null || probe_status=$?
  check "the emulated processor has no VFP: a VFP instruction stops with SIGILL" test "$probe_status" = 132
fi
in_root /kelvanor-router -version >"$work/version-$arch.txt" 2>&1 || true
say "-version: $(tr '\n' ' ' <"$work/version-$arch.txt")"
check "-version names the agent and arch $arch" grep -Eqx "kelvanor-router [0-9.]+ arch=$arch" "$work/version-$arch.txt"
check "-version: libcurl on mbedTLS 3.6" grep -Eq '^libcurl/8\.[0-9.]+ mbedTLS/3\.6\.[0-9]+' "$work/version-$arch.txt"
check "-version: libmicrohttpd 1.0" grep -Eqx 'libmicrohttpd/1\.0\.[0-9]+' "$work/version-$arch.txt"
check "-version: mbedTLS 3.6" grep -Eqx 'mbedTLS/3\.6\.[0-9]+' "$work/version-$arch.txt"
check "-version: libyaml 0.2" grep -Eqx 'libyaml/0\.2\.[0-9]+' "$work/version-$arch.txt"

# ------------------------------------------------------------------ start-up, panel, pairing, core
start_provider "$dist"
start_agent
check "the start-up log names what runs, in one line" grep -Fq " $(paste -sd';' "$work/version-$arch.txt" |
  sed 's/;/; /g')" "$agent_log"
check "banner names the architecture" grep -Eq \
  "^[0-9/]+ [0-9:]+ KELVANOR Router Agent v[0-9.]+ listening on 127\.0\.0\.1:8888 \(platform=linux arch=$arch\)$" \
  "$agent_log"
check "no CA-bundle warning with the bundle at the OpenWrt path" test "$(grep -c 'no CA bundle' "$agent_log")" = 0
request GET /
check "the panel is served" test "$code" = 200
check "the panel is the HTML page" grep -q '<html' "$work/reply"
request GET /api/status
check "/api/status reports arch $arch" test "$(json "$work/reply" arch)" = "$arch"

request POST /api/activate "{\"sub_url\":\"$link\",\"mode\":\"smart\"}"
say "activate: $code $(cat "$work/reply")"
check "pairing by the subscription link over HTTPS answers 200" test "$code" = 200
check "the profile is written for the core's controller" grep -q '^external-controller: 127.0.0.1:9090' "$R/data/config.yaml"
core_runs() { curl -s http://127.0.0.1:8888/api/status | grep -q '"core_running":true'; }
check "the fake core runs, started by the agent" wait_for 60 core_runs
note_cores
check "the subscription came from the provider" grep -q '^GET /s/demo/router ' "$work/provider-$arch.log"

request POST /api/activate '{"code":"482915","mode":"smart"}'
check "pairing by code through the mirror host answers 200" test "$code" = 200
check "the pairing request went to the provider" grep -q '^POST /api/router/pair ' "$work/provider-$arch.log"

# The routing mode picks the core's proxy by its upper-cased name
# ("Игровой 🇫🇮" holds "ИГРОВ"): Unicode upper-casing without locale files.
request POST /api/mode '{"mode":"game"}'
check "the mode change answers 200" test "$code" = 200
request GET /api/status
check "the game mode selected the Cyrillic-named proxy" test "$(json "$work/reply" active_proxy)" = "Игровой 🇫🇮"
names=("авто | быстрый" "игровой 🇫🇮" "ｇａｍｅ straße ǆ")
in_root /upper-dump "${names[@]}" >"$work/upper-$arch.txt"
"$KV_RT_UPPER_DEV" "${names[@]}" >"$work/upper-dev.txt"
check "upper-casing in the empty root equals the development build's, every code point" \
  cmp -s "$work/upper-$arch.txt" "$work/upper-dev.txt"

# ------------------------------------------------------------------ self-update
request POST /api/ota/update
check "the release folder lists this very program: up to date" \
  reply_is '{"message":"Установлена самая свежая версия KELVANOR OS","ok":true,"updated":false}'

original=$(sha256sum <"$R/kelvanor-router")
# A different build: the program with bytes appended (it still runs).
cp "$dist/$asset" "$work/next-$arch"
printf '\nnext build %s\n' "$(date +%s%N)" >>"$work/next-$arch"

start_provider "$(mirror_dir unsigned "$work/next-$arch" unsigned)"
: >"$work/provider-$arch.log"
request POST /api/ota/update
check "an unsigned list is refused with 502" answered 502 '{"error":"подпись обновления не подтверждена"}'
check "nothing was downloaded for it" test "$(grep -c "/router-bin/$asset" "$work/provider-$arch.log")" = 0

if [ "$arch" = amd64 ] && [ -f "$dist/kelvanor-router-linux-arm64" ]; then
  if [ "$own_binfmt" = 1 ]; then
    start_provider "$(mirror_dir other-arch "$dist/kelvanor-router-linux-arm64" signed)"
    request POST /api/ota/update
    check "a program of another architecture is refused with 502" \
      answered 502 '{"error":"обновление не запускается на этом роутере"}'
  else
    say "skipped: the other-architecture update (this kernel has no binfmt_misc per namespace)"
  fi
fi
check "the running program is untouched after the refusals" test "$(sha256sum <"$R/kelvanor-router")" = "$original"
check "no staging file is left" test ! -e "$R/kelvanor-router.ota"

# ------------------------------------------------------------------ CA bundles of other firmwares
if [ "$arch" = amd64 ]; then
  bundle=$R/etc/ssl/certs/ca-certificates.crt
  for place in /etc/ssl/cert.pem /opt/etc/ssl/certs/ca-certificates.crt /opt/etc/ssl/cert.pem \
    /rom/etc/ssl/certs/ca-certificates.crt; do
    stop_agent
    mkdir -p "$(dirname "$R$place")"
    mv "$bundle" "$R$place"
    start_agent
    request POST /api/activate "{\"sub_url\":\"$link\",\"mode\":\"smart\"}"
    check "HTTPS verified against $place alone" test "$code" = 200
    mv "$R$place" "$bundle"
  done
  # A bundle anywhere, named by SSL_CERT_FILE; a folder of hashed
  # certificates named by SSL_CERT_DIR.
  stop_agent
  mkdir -p "$R/certs/dir"
  mv "$bundle" "$R/certs/custom.pem"
  start_agent SSL_CERT_FILE=/certs/custom.pem
  request POST /api/activate "{\"sub_url\":\"$link\",\"mode\":\"smart\"}"
  check "HTTPS verified against the bundle SSL_CERT_FILE names" test "$code" = 200
  stop_agent
  cp "$R/certs/custom.pem" "$R/certs/dir/$(openssl x509 -hash -noout -in "$R/certs/custom.pem").0"
  mv "$R/certs/custom.pem" "$work/bundle-aside"
  start_agent SSL_CERT_DIR=/certs/dir
  request POST /api/activate "{\"sub_url\":\"$link\",\"mode\":\"smart\"}"
  check "HTTPS verified against the folder SSL_CERT_DIR names" test "$code" = 200
  request GET /api/status
  check "no CA warning while a bundle is found" test "$(json "$work/reply" ca_warning)" = null
  stop_agent
  rm -rf "$R/certs"
  start_agent
  check "one log line when no CA bundle exists" test "$(grep -c 'no CA bundle found' "$agent_log")" = 1
  request POST /api/activate "{\"sub_url\":\"$link\",\"mode\":\"smart\"}"
  check "without a bundle HTTPS fails: 502" test "$code" = 502
  check "the reply says the download failed" grep -q 'не удалось скачать подписку' "$work/reply"
  warning="не найден набор корневых сертификатов: установите ca-certificates"
  request GET /api/status
  check "the status says why, for the panel" test "$(json "$work/reply" ca_warning)" = "$warning"
  request GET /api/diagnostics
  check "so does the diagnostics reply" test "$(json "$work/reply" ca_warning)" = "$warning"
  stop_agent
  mv "$work/bundle-aside" "$bundle"
  start_agent
fi

if [ -n "$qemu" ] && [ "$own_binfmt" != 1 ] && [ ! -e "$binfmt/${qemu%-static}" ]; then
  say "skipped: the install (this kernel cannot run the new $arch program for its -h check)"
else
  start_provider "$(mirror_dir next "$work/next-$arch" signed)"
  : >"$R/etc/init.d/kelvanor-router.log"
  request POST /api/ota/update
  check "a signed different build installs" \
    reply_is '{"message":"Обновление проверено (SHA-256 OK) и установлено, перезапуск панели...","ok":true,"updated":true}'
  check "the init script was asked to restart" wait_for 20 grep -qx restart "$R/etc/init.d/kelvanor-router.log"
  check "the program file is the new build" cmp -s "$R/kelvanor-router" "$work/next-$arch"
  check "the previous build is kept as .prev" cmp -s "$R/kelvanor-router.prev" "$dist/$asset"
  check "the new build is on trial" test "$(cat "$R/kelvanor-router.trial")" = 0
  check "no staging file is left" test ! -e "$R/kelvanor-router.ota"
  # The recording script restarts nothing: after its grace period the agent
  # executes the new build in its own process, which serves again.
  banners() { [ "$(grep -c 'KELVANOR Router Agent v' "$agent_log")" = 2 ]; }
  check "the agent started the new build in its own process" wait_for 60 banners
  check "the same process answers again on the port" wait_for 60 curl -sf -o /dev/null http://127.0.0.1:8888/api/status
  check "the process is the agent started at first" kill -0 "$agent_pid"
fi

stop_agent
stop_provider
trap - EXIT
if [ "$failures" -gt 0 ]; then
  say "$failures check(s) failed; the agent's log:"
  cat "$agent_log" >&2
  exit 1
fi
say "all checks passed"
