#!/usr/bin/env bash
# The plugin SDK as a plugin author gets it: installs the core and the SDK components of a
# built tree into a temporary prefix, checks the layout, builds examples/minimal_plugin from a
# copy outside the source tree against the installed SDK alone (its CMake package, then its
# pkg-config file), and inspects the result with the installed inspector.
#
# usage: sdk_test.sh <build dir> <source dir> native|i386 <release, e.g. 19.03.6>
set -euo pipefail
build=$1
source=$2
arch=$3
release=$4
work=$(mktemp -d /tmp/dvrcore-sdk-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "sdk_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" --component core
cmake --install "$build" --prefix "$prefix" --component sdk

# The core with two empty plugin folders beside it; the headers with their folders.
[ -x "$prefix/lib/dvrcore/dvrcore" ] || fail "no lib/dvrcore/dvrcore"
for folder in plugins protected-plugins; do
  [ -d "$prefix/lib/dvrcore/$folder" ] || fail "no lib/dvrcore/$folder/"
  [ -z "$(ls -A "$prefix/lib/dvrcore/$folder")" ] || fail "lib/dvrcore/$folder/ is not empty"
done
for header in plugins/plugin_abi.h events/event_abi.h; do
  [ -f "$prefix/include/dvrcore/$header" ] || fail "no include/dvrcore/$header"
done

cp -r "$source/examples/minimal_plugin" "$work/src"
inspect=$prefix/bin/dvrcore-plugin-inspect
check_plugin() { # the plugin file: its identifier and its one mask, as the core would see them
  local out
  out=$("$inspect" "$1") || fail "inspector refused $1: $out"
  grep -qx 'id            0x00150000 (module 0x015)' <<<"$out" || fail "identifier: $out"
  grep -qx 'mask 0x0040   0x02000002' <<<"$out" || fail "log mask: $out"
  grep -qx 'mask 0x0001   0x00000000' <<<"$out" || fail "stream mask: $out"
  grep -qx 'acceptsWrite  1' <<<"$out" || fail "acceptsWrite: $out"
  grep -qx 'exports       Load Open Close Write' <<<"$out" || fail "exports: $out"
}

# 1. find_package(dvrcore-plugin), with the SDK's own toolchain file for the product.
configure=(-S "$work/src" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix")
if [ "$arch" = i386 ]; then
  configure+=(--toolchain "$prefix/lib/cmake/dvrcore-plugin/toolchain-i386.cmake")
fi
cmake "${configure[@]}" >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" || fail "build"
check_plugin "$work/build/minimal_plugin.so"
if [ "$arch" = i386 ]; then
  file "$work/build/minimal_plugin.so" | grep -q 'ELF 32-bit LSB.*Intel 80386' || fail "not i386"
fi

# 2. pkg-config, with a plain compiler call.
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags dvrcore-plugin)
[ "$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion dvrcore-plugin)" = "$release" ] ||
  fail "pkg-config version"
m32=()
[ "$arch" = i386 ] && m32=(-m32)
# shellcheck disable=SC2086 # the flags are words
cc "${m32[@]}" -std=c11 -Wall -Wextra -Werror -fPIC -shared -fvisibility=hidden $flags \
  -o "$work/pkgconfig_plugin.so" "$work/src/minimal_plugin.c" || fail "pkg-config build"
check_plugin "$work/pkgconfig_plugin.so"
echo "sdk_test: passed"
