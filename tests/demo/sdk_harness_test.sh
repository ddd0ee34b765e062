#!/usr/bin/env bash
# The plugin test harness as a plugin author gets it: installs the SDK of a built tree into a
# temporary prefix, builds examples/minimal_plugin with its harness test (examples/plugin_test)
# from a copy outside the source tree against the installed SDK alone, with its CMake package and
# then with pkg-config and a plain compiler call, runs the test both ways, and runs the installed
# dvrcore-plugin-check on the plugin.
#
# usage: sdk_harness_test.sh <build dir> <source dir> native|i386 <release, e.g. 19.03.6>
set -euo pipefail
build=$1
source=$2
arch=$3
release=$4
work=$(mktemp -d /tmp/dvrcore-sdk-harness-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "sdk_harness_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" --component sdk >/dev/null

for file in include/dvrcore/harness.h lib/libdvrcore-harness.so lib/pkgconfig/dvrcore-harness.pc \
    lib/cmake/dvrcore-harness/dvrcore-harnessConfig.cmake bin/dvrcore-plugin-check \
    share/doc/dvrcore/testing-plugins.md share/doc/dvrcore/examples/plugin_test/CMakeLists.txt; do
  [ -e "$prefix/$file" ] || fail "no $file"
done
if [ "$arch" = i386 ]; then
  file -L "$prefix/lib/libdvrcore-harness.so" | grep -q 'ELF 32-bit LSB.*Intel 80386' ||
    fail "the harness library is not i386"
fi

mkdir "$work/src"
cp -r "$source/examples/minimal_plugin" "$source/examples/plugin_test" "$work/src/"

# 1. find_package(dvrcore-harness), with the SDK's own toolchain file for the product.
configure=(-S "$work/src/plugin_test" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix")
if [ "$arch" = i386 ]; then
  configure+=(--toolchain "$prefix/lib/cmake/dvrcore-plugin/toolchain-i386.cmake")
fi
cmake "${configure[@]}" >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; fail "build"; }
ctest --test-dir "$work/build" --output-on-failure >"$work/ctest.log" ||
  { cat "$work/ctest.log"; fail "the harness test (CMake build) failed"; }

# 2. pkg-config, with a plain compiler call; the library is found through the run path.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion dvrcore-harness)" = "$release" ] || fail "pkg-config version"
m32=()
[ "$arch" = i386 ] && m32=(-m32)
# shellcheck disable=SC2046 # the flags are words
cc "${m32[@]}" -std=c11 -Wall -Wextra -Werror -fPIC -shared -fvisibility=hidden \
  $(pkg-config --cflags dvrcore-plugin) -o "$work/minimal_plugin.so" \
  "$work/src/minimal_plugin/minimal_plugin.c" || fail "pkg-config plugin build"
# shellcheck disable=SC2046
cc "${m32[@]}" -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags dvrcore-harness) \
  -o "$work/minimal_plugin_test" "$work/src/plugin_test/minimal_plugin_test.c" \
  $(pkg-config --libs dvrcore-harness) -Wl,-rpath,"$prefix/lib" || fail "pkg-config test build"
"$work/minimal_plugin_test" "$work/minimal_plugin.so" || fail "the harness test (pkg-config) failed"

# 3. The installed checker on the plugin: every check passes or does not apply.
check=$("$prefix/bin/dvrcore-plugin-check" --time 0.5 --junit "$work/check.xml" \
  "$work/build/minimal_plugin.so") || { echo "$check"; fail "dvrcore-plugin-check failed"; }
grep -q '^  pass  threads ' <<<"$check" || { echo "$check"; fail "no threads verdict"; }
grep -q 'failures="0"' "$work/check.xml" || fail "JUnit report: $(cat "$work/check.xml")"
echo "sdk_harness_test: passed"
