#!/usr/bin/env bash
# The Debian package of a built tree: cpack -G DEB, then its architecture and its layout.
#
# usage: package_test.sh <build dir> native|i386 <release, e.g. 19.03.6>
set -euo pipefail
build=$1
arch=$2
release=$3
work=$(mktemp -d /tmp/dvrcore-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/dvrcore_*.deb)
expected=$(dpkg --print-architecture)
[ "$arch" = i386 ] && expected=i386
[ "$(dpkg-deb -f "$deb" Architecture)" = "$expected" ] || fail "architecture is not $expected"
[ "$(dpkg-deb -f "$deb" Version)" = "$release" ] || fail "version"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libtinyxml' <<<"$depends" || fail "Depends lacks tinyxml: $depends"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/lib/dvrcore/dvrcore ./usr/lib/dvrcore/plugins/ ./usr/lib/dvrcore/protected-plugins/ \
            ./usr/include/dvrcore/plugins/plugin_abi.h ./usr/include/dvrcore/events/event_abi.h \
            ./usr/include/dvrcore/plugins/parent_packet.h ./usr/share/doc/dvrcore/parent-protocol.md \
            ./usr/lib/pkgconfig/dvrcore-plugin.pc \
            ./usr/lib/cmake/dvrcore-plugin/dvrcore-pluginConfig.cmake \
            ./usr/lib/cmake/dvrcore-plugin/plugins.cmake \
            ./usr/bin/dvrcore-plugin-inspect ./usr/bin/dvrcore-parent-sim \
            ./usr/lib/dvrcore/examples/recorder.so ./usr/share/doc/dvrcore/writing-plugins.md; do
  grep -qx -- "$path" <<<"$contents" || fail "package lacks $path"
done
dpkg-deb -x "$deb" "$work/root"
if [ "$arch" = i386 ]; then
  file "$work/root/usr/lib/dvrcore/dvrcore" | grep -q 'ELF 32-bit LSB.*Intel 80386' ||
    fail "the packaged core is not i386"
fi
echo "package_test: passed ($(basename "$deb"))"
