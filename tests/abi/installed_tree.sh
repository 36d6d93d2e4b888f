# installed_tree.sh: sourced by the tests that use the installed tree as a user of the
# library meets it. It takes the caller's first arguments,
#   [--cross SYSROOT EMULATOR CPU] BUILD_DIR CC
# installs BUILD_DIR under a fresh prefix, points pkg-config at it, and defines
# build_program SOURCE OUTPUT [FLAGS...], which compiles and links a C program with
# nothing but what `pkg-config ryx-reader` gives. It sets work (a temporary folder, removed
# on exit), prefix, and run, the command that runs a program built for the target.
#
# With --cross the build is for another processor: the tree is installed into a copy of
# the target's sysroot (its top-level folders linked, the prefix /opt/ryx-reader inside),
# pkg-config reads the target's .pc files with that copy in front of their paths (paths
# inside it, ours, it leaves as they are), the compiler gets the sysroot itself (the
# linker finds the C library's scripts there), and programs run through the emulator
# (EMULATOR CPU SYSROOT PROGRAM).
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
# A library path would hide a run path that is missing.
unset LD_LIBRARY_PATH

run=
cc_sysroot=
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
  cc_sysroot=--sysroot=$sysroot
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

build_program() {
  source=$1
  output=$2
  shift 2
  # shellcheck disable=SC2046
  "$cc" ${cc_sysroot:+"$cc_sysroot"} "$@" -o "$output" "$source" \
    $(pkg-config --cflags --libs ryx-reader)
}
