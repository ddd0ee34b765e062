#!/usr/bin/env bash
# The plugin SDK as a plugin author gets it: installs the core and the SDK of a built tree into a
# temporary prefix outside /usr, checks the layout, and follows docs/writing-plugins.md: its
# CMake and pkg-config commands (the blocks marked "sdk_test"), run as they stand with this
# test's folders put in for /opt/dvrcore, /tmp/my_plugin and build/i386 (and, for a native SDK,
# without the i386 toolchain). Then a plugin built for the other architecture is refused at
# build time, the installed example plugins build against the SDK alone, and the installed
# inspector reports on the installed core's folder with them in it.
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
guide=$source/docs/writing-plugins.md
fail() { echo "sdk_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" --component core >/dev/null
cmake --install "$build" --prefix "$prefix" --component sdk >/dev/null

# The core with two empty plugin folders beside it; the headers with their folders; the guides
# and the examples they point to.
[ -x "$prefix/lib/dvrcore/dvrcore" ] || fail "no lib/dvrcore/dvrcore"
for folder in plugins protected-plugins; do
  [ -d "$prefix/lib/dvrcore/$folder" ] || fail "no lib/dvrcore/$folder/"
  [ -z "$(ls -A "$prefix/lib/dvrcore/$folder")" ] || fail "lib/dvrcore/$folder/ is not empty"
done
for file in include/dvrcore/plugins/plugin_abi.h include/dvrcore/events/event_abi.h \
            include/dvrcore/plugins/parent_packet.h \
            include/dvrcore/examples/plugins/demo_formats.h \
            share/doc/dvrcore/writing-plugins.md share/doc/dvrcore/parent-protocol.md \
            share/doc/dvrcore/examples/minimal_plugin/minimal_plugin.c \
            share/doc/dvrcore/examples/plugins/CMakeLists.txt \
            share/doc/dvrcore/examples/plugins/demo_formats.h \
            share/doc/dvrcore/examples/plugins/camera_sim/camera_sim.xml; do
  [ -f "$prefix/$file" ] || fail "no $file"
done
for plugin in camera_sim recorder log_tap status_responder; do
  [ -f "$prefix/share/doc/dvrcore/examples/plugins/$plugin/$plugin.c" ] ||
    fail "no example source $plugin.c"
done
# Every link of an installed guide to a file beside it resolves there.
for doc in "$prefix"/share/doc/dvrcore/*.md; do
  for target in $(grep -o '](\([^)#:]*\))' "$doc" | sed 's/^](\(.*\))$/\1/' | sort -u); do
    [ -e "$(dirname "$doc")/$target" ] || fail "$(basename "$doc") links to $target, not installed"
  done
done

inspect=$prefix/bin/dvrcore-plugin-inspect
check_plugin() { # the inspector's output: the minimal plugin's identifier and mask
  grep -qx 'id            0x00150000 (module 0x015)' <<<"$1" || fail "identifier: $1"
  grep -qx 'mask 0x0040   0x02000002' <<<"$1" || fail "log mask: $1"
  grep -qx 'mask 0x0001   0x00000000' <<<"$1" || fail "stream mask: $1"
  grep -qx 'acceptsWrite  1' <<<"$1" || fail "acceptsWrite: $1"
  grep -qx 'exports       Load Open Close Write' <<<"$1" || fail "exports: $1"
}
check_architecture() { # a built file: i386 for the i386 SDK
  if [ "$arch" = i386 ]; then
    file "$1" | grep -q 'ELF 32-bit LSB.*Intel 80386' || fail "$1 is not i386"
  else
    file "$1" | grep -q 'ELF 64-bit LSB.*x86-64' || fail "$1 is not x86-64"
  fi
}

# The guide's block after "<!-- sdk_test: NAME -->", with this test's folders.
edits=(-e "s|/opt/dvrcore|$prefix|g" -e "s|/tmp/my_plugin|$work/my_plugin|g"
       -e "s|build/i386|$build|g")
[ "$arch" = i386 ] || edits+=(-e 's| *--toolchain [^ ]*||')
guide_block() {
  awk -v marker="<!-- sdk_test: $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$guide" | sed "${edits[@]}"
}
run_guide_block() { # name: runs the block from the source tree, as a reader of the guide would
  local block
  block=$(guide_block "$1")
  [ -n "$block" ] || fail "no block \"sdk_test: $1\" in the guide"
  (cd "$source" && bash -euo pipefail -c "$block") >"$work/$1.log" 2>&1 ||
    { cat "$work/$1.log"; fail "the guide's $1 commands"; }
  cat "$work/$1.log"
}

# 1. CMake: install the SDK, copy the minimal example, configure, build, inspect.
out=$(run_guide_block cmake)
check_plugin "$out"
check_architecture "$work/my_plugin/build/minimal_plugin.so"

# 2. pkg-config, with PKG_CONFIG_PATH for the prefix and a plain compiler call.
out=$(run_guide_block pkg-config)
check_plugin "$out"
check_architecture "$work/my_plugin/my_plugin.so"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion dvrcore-plugin)" = "$release" ] || fail "pkg-config version"

# 3. A plugin built for the other architecture is refused at build time: by the CMake package
# when configured without (or, for a native SDK, with) the i386 toolchain, and by plugin_abi.h
# when a compiler flag overrides the SDK's.
wrong=(-S "$work/my_plugin" -B "$work/wrong" -DCMAKE_PREFIX_PATH="$prefix")
if [ "$arch" = i386 ]; then
  refusal="this SDK is for the 32-bit (i386) core"
  header_refusal="this SDK is for the i386 core: compile with -m32"
  other_flag=-m64
else
  wrong+=(--toolchain "$prefix/lib/cmake/dvrcore-plugin/toolchain-i386.cmake")
  refusal="this SDK is for the 64-bit (x86-64) core"
  header_refusal="this SDK is for the x86-64 core"
  other_flag=-m32
fi
if cmake "${wrong[@]}" >"$work/wrong.log" 2>&1; then
  cat "$work/wrong.log"; fail "configured for the other architecture"
fi
grep -q "$refusal" "$work/wrong.log" || { cat "$work/wrong.log"; fail "the package's refusal"; }
# shellcheck disable=SC2046 # the flags are words
if cc $(pkg-config --cflags dvrcore-plugin) "$other_flag" -c -o "$work/wrong.o" \
      "$work/my_plugin/minimal_plugin.c" >"$work/wrong-cc.log" 2>&1; then
  fail "compiled with $other_flag"
fi
grep -q "$header_refusal" "$work/wrong-cc.log" || { cat "$work/wrong-cc.log"; fail "#error"; }

# 4. The installed example plugins build against the SDK alone, and load in the installed core's
# folder as its own build of them does.
examples=(-S "$prefix/share/doc/dvrcore/examples/plugins" -B "$work/examples"
          -DCMAKE_PREFIX_PATH="$prefix")
[ "$arch" = i386 ] &&
  examples+=(--toolchain "$prefix/lib/cmake/dvrcore-plugin/toolchain-i386.cmake")
cmake "${examples[@]}" >"$work/examples.log" 2>&1 || { cat "$work/examples.log"; fail "examples"; }
cmake --build "$work/examples" >>"$work/examples.log" 2>&1 ||
  { cat "$work/examples.log"; fail "building the examples"; }
cp "$work"/examples/*.so "$prefix/lib/dvrcore/plugins/"
out=$(cd "$work" && "$inspect" "$prefix") || { echo "$out"; fail "inspecting the installed core"; }
grep -qx "folder        $(cd "$prefix/lib/dvrcore" && pwd -P)" <<<"$out" || fail "folder: $out"
[ "$(grep -c '^       loaded ' <<<"$out")" = 4 ] || fail "not every example loads: $out"
echo "sdk_test: passed"
