#!/usr/bin/env bash
# Builds the static release of kelvane and packs it with its manual page and the job-author
# reference. The version is the top entry of packaging/changelog.
#   scripts/package.sh           build-static/kelvane-VERSION-linux-x86_64.tar.gz and kelvane_VERSION_amd64.deb
#   scripts/package.sh --check   also check both: the version, lintian on the .deb, the .deb
#                                installed into a scratch root with dpkg, and the sample job run
#                                with the installed program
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

fail() { echo "package check: $*" >&2; exit 1; }
version=$(sed -n '1s/^kelvane (\([^)]*\)).*/\1/p' packaging/changelog)
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no version at the top of packaging/changelog"
[ "$tgz" = "build-static/kelvane-$version-linux-x86_64.tar.gz" ] || fail "$tgz is not named for version $version"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb has version '$(dpkg-deb -f "$deb" Version)', not $version"

# Debian's norms; what a static program must break is overridden in the package itself
# (packaging/lintian-overrides), so anyone's lintian sees the same.
lintian --fail-on error,warning "$deb" || fail "lintian found the problems above in $deb"

tmp=$(mktemp -d /tmp/kelvane-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
tar -xzf "$tgz" -C "$tmp"
# Installed as a package would be, into a scratch root with a dpkg database of its own.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless -i "$deb" >/dev/null ||
  fail "dpkg could not install $deb"
dpkg --root="$root" -s kelvane | grep -qx "Status: install ok installed" || fail "dpkg does not list kelvane as installed"
bin=$root/usr/bin/kelvane
tbin=$(ls "$tmp"/kelvane-*/bin/kelvane)
cmp -s "$bin" "$tbin" || fail "the two packages hold different programs"
doc=$root/usr/share/doc/kelvane
for f in "$doc/job-authors.md" "$doc/README.md" "$doc/copyright" "$doc/changelog.gz" \
  "$root/usr/share/man/man1/kelvane.1.gz" "$(dirname "$tbin")/../share/doc/kelvane/job-authors.md"; do
  [ -f "$f" ] || fail "the packages have no ${f#"$tmp"/}"
done
grep -q 'scripts/' "$doc/README.md" && fail "the installed README names the developers' scripts"
# A static program has no interpreter to load it, so it runs wherever the kernel does.
if readelf -l "$bin" | grep -q INTERP; then fail "$bin is not static"; fi
size=$(stat -c %s "$bin")
[ "$size" -lt 4000000 ] || fail "$bin is $size bytes"
[ "$("$bin" --version)" = "kelvane $version" ] || fail "the installed program says '$("$bin" --version)', not kelvane $version"
"$bin" --help | grep -qF "Writing a job: $doc/job-authors.md" || fail "--help of the installed program does not name $doc/job-authors.md"
zcat "$root/usr/share/man/man1/kelvane.1.gz" | grep -qF '/usr/share/doc/kelvane/job\-authors.md' ||
  fail "the manual page does not name the installed reference"
echo "static kelvane $version: $size bytes, installed by dpkg into a scratch root"
"$top/scripts/demo.sh" --kelvane "$bin" >"$tmp/demo.txt" || true
tail -n 1 "$tmp/demo.txt"
# A finished demo keeps its folder for the reader; this check has read what it needs.
left=$(sed -n "s|^kelvane's log: \(/tmp/kelvane-demo\.[^/]*\)/.*|\1|p" "$tmp/demo.txt")
[ -n "$left" ] && rm -rf "$left"
grep -q '^Result: finished with status 0 (success)' "$tmp/demo.txt" ||
  fail "the sample job did not finish with status 0 under the installed program (see above)"
