#!/usr/bin/env bash
# One opkg package of the agent for one Entware target, as Entware's opkg
# installs it: a gzip'd tar (GNU format) of ./debian-binary ("2.0"),
# ./data.tar.gz and ./control.tar.gz, the layout OpenWrt's ipkg-build writes
# and Entware's packages have. Deterministic: every member owned by root
# (0:0), every time stamp SOURCE_DATE_EPOCH, names sorted, gzip without a
# name or time.
#
#   build-ipk.sh PROGRAM ARCHITECTURE OUTDIR
#
# PROGRAM: the static agent for that target; ARCHITECTURE: the target's opkg
# architecture (aarch64-3.10, armv7-2.6, armv7-3.2, mipsel-3.4, x64-3.2).
# Prints the package's path. Environment: SOURCE_DATE_EPOCH (default: the
# last commit's time), KV_PKG_VERSION (default: the project's version and
# "-1"), KV_PKG_MAINTAINER.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

[ $# -eq 3 ] || { echo "usage: $0 PROGRAM ARCHITECTURE OUTDIR" >&2; exit 2; }
program=$1 arch=$2 out=$3
[ -f "$program" ] || { echo "build-ipk: no program $program" >&2; exit 1; }

version=${KV_PKG_VERSION:-$(sed -n 's/^project(kelvanor-router VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")-1}
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)}
maintainer=${KV_PKG_MAINTAINER:-KELVANOR}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=$work/data control=$work/control

install -d -m 0755 "$data/opt/sbin" "$data/opt/libexec" "$data/opt/etc/init.d" "$data/opt/etc/ndm/netfilter.d" \
  "$data/opt/etc/kelvanor-router" "$control"
install -m 0755 "$program" "$data/opt/sbin/kelvanor-router"
install -m 0755 "$here/S99kelvanor-router" "$data/opt/etc/init.d/S99kelvanor-router"
install -m 0644 "$here/kelvanor-router.conf" "$data/opt/etc/kelvanor-router.conf"
install -m 0755 "$src/packaging/common/kelvanor-router-launch" "$data/opt/libexec/kelvanor-router-launch"
install -m 0755 "$src/packaging/common/kelvanor-router-firewall" "$data/opt/libexec/kelvanor-router-firewall"
install -m 0755 "$here/netfilter-hook.sh" "$data/opt/etc/ndm/netfilter.d/50-kelvanor-router.sh"
install -m 0644 "$here/conffiles" "$control/conffiles"
install -m 0755 "$here/preinst" "$here/postinst" "$here/prerm" "$control/"

size=$(find "$data" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
cat >"$control/control" <<CONTROL
Package: kelvanor-router
Version: $version
Depends: ca-bundle
Section: net
Architecture: $arch
Installed-Size: $size
Maintainer: $maintainer
Description: KELVANOR router agent: a managed VPN gateway with a web panel
 on port 8888, pairing with the provider, a patched mihomo or sing-box
 profile and supervision of that proxy core, with a watchdog, firewall
 hooks of Keenetic and ASUS Merlin, and a self-update that rolls back.
CONTROL
chmod 0644 "$control/control"

pack() {  # DIR ARCHIVE: the folder's contents as "./..." members
  tar -C "$1" --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf - . |
    gzip -n -9 >"$2"
}
pack "$data" "$work/data.tar.gz"
pack "$control" "$work/control.tar.gz"
printf '2.0\n' >"$work/debian-binary"
touch -d "@$epoch" "$work/debian-binary" "$work/data.tar.gz" "$work/control.tar.gz"
chmod 0644 "$work/debian-binary" "$work/data.tar.gz" "$work/control.tar.gz"

mkdir -p "$out"
ipk=$(realpath -m "$out/kelvanor-router_${version}_${arch}.ipk")
tar -C "$work" --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf - \
  ./debian-binary ./data.tar.gz ./control.tar.gz | gzip -n -9 >"$ipk"
echo "$ipk"
