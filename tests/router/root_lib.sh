# Shared by the router tests in empty roots (empty_root_test.sh,
# entware_root_test.sh), sourced after setting test_name, with the family as
# $1: the runner of the family's programs, checks and waits, the namespace's
# loopback and binfmt_misc, the fake provider, requests to the agent and
# mirror folders. Environment as for empty_root_test.sh.
arch=$1
work=$KV_RT_WORK
dist=$KV_RT_DIST
asset=kelvanor-router-linux-$arch
provider_port=18443
link="https://subs.kv-test:$provider_port/s/demo/router"
chroot_bin=$(command -v chroot)
# The version mirror folders announce: newer than the programs' own.
mirror_version=2.5.1

# The arm program runs on a Cortex-A9 without VFP and NEON, as on the
# FPU-less ARMv7 chips of many routers; QEMU_CPU names the same processor to
# the qemu that binfmt_misc starts for the program's own children (the
# update's -h check).
arm_cpu=cortex-a9,vfp=off,neon=off
outer=() qemu_env=() label=$arch
case "$arch" in
  amd64) runner=() qemu="" ;;
  arm64) runner=(/qemu-aarch64-static) qemu=qemu-aarch64-static ;;
  arm) runner=(/qemu-arm-static -cpu "$arm_cpu") qemu=qemu-arm-static qemu_env=(QEMU_CPU="$arm_cpu") ;;
  mipsle) runner=(/qemu-mipsel-static -cpu 24Kc) qemu=qemu-mipsel-static ;;
  *) echo "$test_name: unknown architecture $arch" >&2; exit 2 ;;
esac
# KV_RT_OLD_KERNEL (amd64): the static old-kernel program, which starts the
# agent with only Linux 2.6.36's system calls, under a personality whose
# uname says 2.6.
if [ -n "${KV_RT_OLD_KERNEL:-}" ]; then
  [ "$arch" = amd64 ] || { echo "$test_name: KV_RT_OLD_KERNEL is for amd64" >&2; exit 2; }
  outer=("$(command -v setarch)" x86_64 --uname-2.6) runner=(/old-kernel) label="amd64, Linux 2.6.36"
fi

failures=0
say() { echo "$test_name[$label]: $*" >&2; }
check() {  # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    say "ok: $what"
  else
    say "FAILED: $what"
    failures=$((failures + 1))
  fi
}
wait_for() {  # SECONDS COMMAND...
  local limit=$(($1 * 10))
  shift
  for _ in $(seq 1 "$limit"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
json() {  # FILE KEY: the value of a top-level key (strings bare, others as JSON)
  python3 -c 'import json,sys
v = json.load(open(sys.argv[1])).get(sys.argv[2])
print(v if isinstance(v, str) else json.dumps(v))' "$1" "$2"
}

# ------------------------------------------------------------------ network
ip link set lo up
# A binfmt_misc instance of this namespace's own: empty, so a program of
# another processor family does not run here through the machine's own
# qemu registrations; for an emulated family, its qemu alone is registered
# (the self-update runs the new program with -h).
binfmt=/proc/sys/fs/binfmt_misc
own_binfmt=0
if mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
  own_binfmt=1
  if [ -n "$qemu" ]; then cat "/usr/lib/binfmt.d/${qemu%-static}.conf" >"$binfmt/register"; fi
fi

# mount_system ROOT: the kernel's /proc, /dev/null and /dev/urandom in the
# root, as on every router (musl builds of mbedTLS read their entropy from
# /dev/urandom; glibc builds use the getrandom system call).
mount_system() {
  mkdir -p "$1/proc" "$1/dev"
  mount -t proc proc "$1/proc"
  for dev in null urandom; do
    touch "$1/dev/$dev"
    mount --bind "/dev/$dev" "$1/dev/$dev"
  done
}

# ------------------------------------------------------------------ peers
provider_pid=""
start_provider() {  # MIRROR_DIR
  stop_provider
  "$KV_RT_FAKE_PROVIDER" --port "$provider_port" --cert "$KV_RT_CERTS/cert.pem" --key "$KV_RT_CERTS/key.pem" \
    --base-url "https://subs.kv-test:$provider_port" --mirror-dir "$1" --record "$work/provider-$arch.log" \
    --fixtures "$KV_RT_SOURCE/tests/fixtures/subscription" \
    >"$work/provider-$arch.out" 2>&1 &
  provider_pid=$!
  wait_for 20 grep -q listening "$work/provider-$arch.out" || { cat "$work/provider-$arch.out" >&2; exit 1; }
}
stop_provider() {
  if [ -n "$provider_pid" ]; then
    kill "$provider_pid" 2>/dev/null || true
    wait "$provider_pid" 2>/dev/null || true
    provider_pid=""
  fi
}

# request METHOD PATH [BODY]: the reply body in $work/reply, the status in $code
request() {
  local args=(-s -o "$work/reply" -w '%{http_code}' --max-time 120 -X "$1")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  code=$(curl "${args[@]}" "http://127.0.0.1:8888$2" || true)
}
reply_is() { [ "$(cat "$work/reply")" = "$1" ]; }
answered() { [ "$code" = "$1" ] && reply_is "$2"; }  # STATUS BODY

# A mirror folder: the program file under this family's asset name, the list
# in sha256sum's format, signed or not.
mirror_dir() {  # NAME PROGRAM_FILE signed|unsigned
  local d=$work/mirror-$arch-$1
  rm -rf "$d"
  mkdir -p "$d"
  cp "$2" "$d/$asset"
  # The release's version, date and expiry lines come first (readers that
  # do not know them skip them).
  (cd "$d" && printf '# version %s\n# date %s\n# expires %s\n' "$mirror_version" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
    "$(date -u -d '+60 days' +%Y-%m-%d)" >SHA256SUMS &&
    sha256sum "$asset" >>SHA256SUMS)
  if [ "$3" = signed ]; then openssl dgst -sha256 -sign "$KV_RT_KEY" -out "$d/SHA256SUMS.sig" "$d/SHA256SUMS"; fi
  echo "$d"
}
