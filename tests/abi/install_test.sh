#!/bin/sh
# The installed tree as a user of the library meets it: everything installed under a fresh
# prefix, a C program built from the public header with only what `pkg-config ryx-reader`
# gives (the stand-ins' own .pc files included), and run against the installed libraries.
# Usage: install_test.sh [--cross SYSROOT EMULATOR CPU] BUILD_DIR CC [FLAGS...]
#
# With --cross the build is for another processor: the tree is installed into a copy of
# the target's sysroot (its top-level folders linked, the prefix /opt/ryx-reader inside),
# pkg-config reads the target's .pc files with that copy in front of their paths (paths
# inside it, ours, it leaves as they are), the compiler gets the sysroot itself (the
# linker finds the C library's scripts there), and the program runs through the emulator
# (EMULATOR CPU SYSROOT PROGRAM).
set -eu
sysroot=
if [ "${1:-}" = --cross ]; then
  sysroot=$2
  emulator=$3
  cpu=$4
  shift 4
fi
build=$1
cc=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run=
if [ -n "$sysroot" ]; then
  root=$work/root
  mkdir -p "$root"
  for entry in "$sysroot"/*; do
    ln -s "$entry" "$root/"
  done
  prefix=$root/opt/ryx-reader
  triplet=$("$cc" -dumpmachine)
  export PKG_CONFIG_SYSROOT_DIR="$root"
  export PKG_CONFIG_LIBDIR="$root/usr/lib/$triplet/pkgconfig:$root/usr/lib/pkgconfig:$root/usr/share/pkgconfig"
  unset PKG_CONFIG_PATH
  set -- "$@" --sysroot="$sysroot"
  run="$emulator $cpu $root"
else
  prefix=$work/prefix
fi
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }
# The .pc files sit in the install's libdir, whatever GNUInstallDirs made of it.
pcdir=$(dirname "$(find "$prefix" -name ryx-reader.pc)")
if [ -n "$sysroot" ]; then
  PKG_CONFIG_LIBDIR="$pcdir:$PKG_CONFIG_LIBDIR"
else
  export PKG_CONFIG_PATH="$pcdir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
fi
flags=$(pkg-config --cflags --libs ryx-reader)
libdir=$(pkg-config --variable=libdir ryx-reader)
cat >"$work/user.c" <<'PROGRAM'
#include <ryx-reader.h>
#include <stdio.h>

int main(void) {
  gsize offset = 0, size = 0;
  GError *error = NULL;
  /* An SPS without a PPS: the library answers with its own error. */
  static const guint8 header[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x65, 0x88};
  guint8 *record =
      util_ryx2av_codec_data_parse(header, sizeof header, TRUE, &offset, &size, &error);
  if (record != NULL || error == NULL) {
    return 1;
  }
  printf("%s\n", error->message);
  g_error_free(error);
  return 0;
}
PROGRAM
avlibdir=$(pkg-config --variable=libdir libavcodec)
# shellcheck disable=SC2086
"$cc" "$@" -o "$work/user" "$work/user.c" $flags -Wl,-rpath-link,"$libdir:$avlibdir"
# The libraries the plug-in itself needs (the option parser, the framework) come from
# the same folder, as from a system's library path.
# shellcheck disable=SC2086
out=$(LD_LIBRARY_PATH="$libdir:$avlibdir" $run "$work/user")
[ "$out" = "missing PPS" ] || { echo "unexpected output: $out" >&2; exit 1; }
echo "installed tree usable through pkg-config: $out"
