#!/usr/bin/env bash
# Builds the static release of kelvane and packs it with the job-author reference.
#   scripts/package.sh           build-static/kelvane-VERSION-linux-x86_64.tar.gz and kelvane_VERSION_amd64.deb
#   scripts/package.sh --check   also unpack both packages and run the sample job with the packed binary
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: scripts/package.sh [--check]" >&2; exit 2 ;;
esac

"$top/scripts/install-deps.sh" package
cd "$top"
cmake --preset static >/dev/null
cmake --build --preset static
rm -f build-static/kelvane*.tar.gz build-static/kelvane*.deb
(cd build-static && cpack -G "TGZ;DEB" >/dev/null)
tgz=$(ls build-static/kelvane-*.tar.gz)
deb=$(ls build-static/kelvane_*.deb)
echo "packages: $tgz $deb"
[ "$check" = 1 ] || exit 0

tmp=$(mktemp -d /tmp/kelvane-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
tar -xzf "$tgz" -C "$tmp"
dpkg-deb -x "$deb" "$tmp/deb"
bin=$(ls "$tmp"/kelvane-*/bin/kelvane)
fail() { echo "package check: $*" >&2; exit 1; }
cmp -s "$bin" "$tmp/deb/usr/bin/kelvane" || fail "the two packages hold different programs"
for f in "$tmp"/kelvane-*/share/doc/kelvane/job-authors.md "$tmp/deb/usr/share/doc/kelvane/job-authors.md"; do
  [ -f "$f" ] || fail "no job-author reference at $f"
done
# A static program has no interpreter to load it, so it runs wherever the kernel does.
if readelf -l "$bin" | grep -q INTERP; then fail "$bin is not static"; fi
size=$(stat -c %s "$bin")
[ "$size" -lt 4000000 ] || fail "$bin is $size bytes"
"$bin" --version
echo "static kelvane: $size bytes"
"$top/scripts/demo.sh" --kelvane "$bin" >"$tmp/demo.txt" || true
tail -n 1 "$tmp/demo.txt"
# A finished demo keeps its folder for the reader; this check has read what it needs.
left=$(sed -n "s|^kelvane's log: \(/tmp/kelvane-demo\.[^/]*\)/.*|\1|p" "$tmp/demo.txt")
[ -n "$left" ] && rm -rf "$left"
grep -q '^Result: finished with status 0 (success)' "$tmp/demo.txt" ||
  fail "the sample job did not finish with status 0 under the packed program (see above)"
