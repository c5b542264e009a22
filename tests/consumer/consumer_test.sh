#!/bin/sh
# usage: consumer_test.sh BUILD_DIR PREFIX SOURCE.c
set -eu
build=$1 prefix=$2 src=$3
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
# The installed headers, pkg-config files and the tool are the interface that
# callers build against: any change to the list is deliberate and goes into
# installed_files.txt beside this script.
listed=$(dirname "$0")/installed_files.txt
actual=$(dirname "$prefix")/installed_files.actual
(cd "$prefix" && find include bin -type f -o -type l; find . -path '*/pkgconfig/*.pc' | sed 's|^\./||') | sort > "$actual"
if ! diff -u "$listed" "$actual"; then
    echo "the installed tree differs from $listed" >&2
    exit 1
fi
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig:$prefix/$(ls "$prefix" | grep '^lib' | head -n1)/pkgconfig"
for lib in libmxutil libmxformat libmxcodec libmxdevice libmxfilter libpxresample libpxscale; do
    pkg-config --exists "$lib" || { echo "missing $lib.pc" >&2; exit 1; }
done
[ -x "$prefix/bin/korvid" ] || { echo "korvid not installed" >&2; exit 1; }
flags=""
# The installed libraries may carry sanitizer references; link the runtime when they do.
if nm "$prefix"/lib*/libmxutil.* 2>/dev/null | grep -q __asan_; then
    flags="-fsanitize=address,undefined"
fi
out=$(dirname "$prefix")/consumer
cc -std=c11 -Wall -Wextra -Werror -pedantic $flags -o "$out" "$src" $(pkg-config --cflags --libs libmxutil)
"$out"
