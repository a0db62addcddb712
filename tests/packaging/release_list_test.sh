#!/usr/bin/env bash
# scripts/release.sh --resign: the list of an earlier run gets a new expiry
# day (KV_LIST_DAYS from today) and a signature that verifies; its other
# lines stay as they were; without a key, or on a list without its expiry
# line, nothing changes.
#   bash tests/packaging/release_list_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/cases.sh"

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/key.pem" 2>/dev/null || exit 1
openssl pkey -in "$work/key.pem" -pubout -out "$work/key.pub" || exit 1
list() { # DIST [EXPIRY-LINE]
	mkdir -p "$1/router-bin"
	local out=$1
	{
		echo "# version 9.9.9"
		echo "# date 2026-11-02T04:00:00Z"
		shift
		for line in "$@"; do echo "$line"; done
		echo "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef  kelvanor-router-linux-arm64"
	} >"$out/router-bin/SHA256SUMS"
}
resign() { # DIST [KEY]
	KV_RELEASE_DIST=$1 KV_SIGNING_KEY=${2:-} KV_LIST_DAYS=45 bash "$src/scripts/release.sh" --resign \
		>>"$work/out" 2>&1
}

start_case a_list_gets_a_new_expiry_day_and_a_signature
dist=$work/a
list "$dist" "# expires 2020-01-01"
cp "$dist/router-bin/SHA256SUMS" "$work/before"
resign "$dist" "$work/key.pem" || problem "--resign failed: $(cat "$work/out")"
want=$(sed "s/^# expires .*/# expires $(date -u -d '+45 days' +%Y-%m-%d)/" "$work/before")
[ "$(cat "$dist/router-bin/SHA256SUMS")" = "$want" ] ||
	problem "the list reads: $(cat "$dist/router-bin/SHA256SUMS")"
openssl dgst -sha256 -verify "$work/key.pub" -signature "$dist/router-bin/SHA256SUMS.sig" \
	"$dist/router-bin/SHA256SUMS" >/dev/null 2>&1 || problem "the new signature does not verify"
[ "$(ls "$dist/router-bin")" = "SHA256SUMS
SHA256SUMS.sig" ] || problem "files left beside the list: $(ls "$dist/router-bin")"
end

start_case without_a_key_or_an_expiry_line_nothing_changes
dist=$work/b
list "$dist" "# expires 2020-01-01"
cp "$dist/router-bin/SHA256SUMS" "$work/before"
resign "$dist" && problem "--resign without a key succeeded"
cmp -s "$work/before" "$dist/router-bin/SHA256SUMS" || problem "the list changed without a key"
list "$dist"
cp "$dist/router-bin/SHA256SUMS" "$work/before"
resign "$dist" "$work/key.pem" && problem "--resign of a list without an expiry line succeeded"
cmp -s "$work/before" "$dist/router-bin/SHA256SUMS" || problem "a list without an expiry line changed"
[ ! -e "$dist/router-bin/SHA256SUMS.sig" ] || problem "a signature was written"
end

finish
