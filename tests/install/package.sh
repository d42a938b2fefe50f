#!/bin/sh
# package.sh: makes the Debian packages of a build with cpack and checks
# them: exactly three packages, four when the build makes the Python
# module; each holds exactly the files it should (dpkg-deb --contents);
# their dependencies cover every shared library that their binaries need,
# and no binary keeps an RPATH or RUNPATH; the library package carries its
# shlibs file and runs ldconfig; the Python package depends on the Python
# it was built for. Then unpacks them into a throw-away root (dpkg -x),
# runs the packaged programs from there on a file made by the test-only
# writer, builds a C program against the unpacked development files with
# pkg-config, and reads the file with the unpacked Python package. Run by
# ctest (tests/install/CMakeLists.txt):
#
#   package.sh SOURCE_DIR BUILD_DIR MAKE_DATABASE CPACK CC VERSION
#              LIBDIR INCLUDEDIR BINDIR MANDIR CONFIG
#              PYTHON PYTHON_VERSION PYTHON_MODULE PROGRAM...
#
# The *DIR after VERSION are the build's install folders relative to the
# prefix, CONFIG is the build type in lower case (it names a file of the
# CMake package), PROGRAM... every program the build makes. PYTHON is the
# interpreter the Python module is built for, PYTHON_VERSION its version
# (3.11), PYTHON_MODULE the file name of the module's native part; all
# three are "-" when the build does not make the module.
set -eu

src=$1 build=$2 make_database=$3 cpack=$4 cc=$5 version=$6
libdir=$7 includedir=$8 bindir=$9 mandir=${10} config=${11}
python=${12} python_version=${13} python_module=${14}
shift 14
programs=$*
major=${version%%.*}
arch=$(dpkg --print-architecture)

work=$(mktemp -d "${TMPDIR:-/tmp}/quarn-package.XXXXXX")
trap 'status=$?; if [ $status -eq 0 ]; then rm -rf "$work"; else echo "(files kept in $work)" >&2; fi' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

logged() {
    log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$*"
    fi
}

runtime=libquarntools$major
dev=libquarntools-dev
tools=quarn-tools
py=python3-quarntools
packages="$runtime $dev $tools"
[ "$python" = - ] || packages="$packages $py"
count=$(echo $packages | wc -w)
pydir=usr/lib/python3/dist-packages

logged "$work/cpack.log" "$cpack" --config "$build/CPackConfig.cmake" -B "$work/cpack"
out=$work/cpack
(cd "$out" && ls ./*.deb | sed 's|^\./||' | sort) >"$work/debs"
for package in $packages; do
    echo "${package}_${version}_$arch.deb"
done | sort >"$work/debs.expected"
if ! cmp -s "$work/debs.expected" "$work/debs"; then
    diff "$work/debs.expected" "$work/debs" >&2 || true
    fail "cpack did not make the $count packages ($packages)"
fi
deb() {
    echo "$out/${1}_${version}_$arch.deb"
}

# -- contents: everything but folders, exactly
{
    echo "usr/$libdir/libquarntools.so.$major"
    echo "usr/$libdir/libquarntools.so.$version"
} >"$work/$runtime.expected"
{
    echo "usr/$includedir/quarn.h"
    echo "usr/$includedir/quarn.hpp"
    echo "usr/$libdir/libquarntools.so"
    echo "usr/$libdir/libquarntools.a"
    echo "usr/$libdir/pkgconfig/quarntools.pc"
    for f in QuarnToolsConfig QuarnToolsConfigVersion QuarnToolsTargets "QuarnToolsTargets-$config"; do
        echo "usr/$libdir/cmake/QuarnTools/$f.cmake"
    done
} >"$work/$dev.expected"
{
    for program in $programs; do
        echo "usr/$bindir/$program"
    done
    for page in "$src"/man/*.1; do
        [ -e "$page" ] && echo "usr/$mandir/man1/${page##*/}.gz"
    done
} >"$work/$tools.expected"
if [ "$python" != - ]; then
    {
        echo "$pydir/quarn/$python_module"
        for module in "$src"/python/quarn/*.py; do
            echo "$pydir/quarn/${module##*/}"
        done
    } >"$work/$py.expected"
fi
for package in $packages; do
    dpkg-deb --contents "$(deb $package)" >"$work/$package.contents"
    awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' "$work/$package.contents" | sort >"$work/$package.files"
    sort -o "$work/$package.expected" "$work/$package.expected"
    if ! cmp -s "$work/$package.expected" "$work/$package.files"; then
        diff "$work/$package.expected" "$work/$package.files" >&2 || true
        fail "$package: the files differ from those expected (< expected, > packaged)"
    fi
    [ "$(dpkg-deb --field "$(deb $package)" Package)" = $package ] || fail "$package: wrong Package field"
    [ "$(dpkg-deb --field "$(deb $package)" Version)" = "$version" ] || fail "$package: wrong Version field"
done
echo "ok: dpkg-deb --contents of the $count packages"

# -- dependencies
# depends PACKAGE: the names of the packages it depends on, one a line
depends() {
    dpkg-deb --field "$(deb "$1")" Depends | tr ',' '\n' | awk '{ print $1 }'
}
# owner PATH: the installed package that holds the file at PATH
owner() {
    real=$(readlink -f "$1")
    for p in "$1" "$real" "/usr$1" "${1#/usr}" "/usr$real" "${real#/usr}"; do
        name=$(dpkg-query -S "$p" 2>/dev/null | awk -F: 'NR == 1 { print $1 }')
        [ -n "$name" ] && { echo "$name"; return 0; }
    done
    return 1
}
# needed FILE: the sonames that FILE needs, but libquarntools's
needed() {
    readelf -d "$1" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | grep -v '^libquarntools\.so\.' || true
}
# resolved FILE SONAME LIBRARY_PATH: where the loader finds SONAME for FILE;
# ldd shows the loader itself by its path alone
resolved() {
    LD_LIBRARY_PATH=$3 ldd "$1" | awk -v so="$2" '$1 == so && $2 == "=>" { print $3 }
        $1 ~ ("/" so "$") { print $1 }'
}
# covers PACKAGE FILE LIBRARY_PATH: every shared library that FILE needs,
# but libquarntools, is in a package that PACKAGE depends on.
covers() {
    for soname in $(needed "$2"); do
        path=$(resolved "$2" "$soname" "$3")
        [ -n "$path" ] || fail "$2: $soname not found"
        name=$(owner "$path") || fail "$2: no installed package holds $path"
        depends "$1" | grep -qx "$name" || fail "$1: does not depend on $name, which holds $soname"
    done
}
for package in $dev $tools; do
    dpkg-deb --field "$(deb $package)" Depends | tr ',' '\n' | sed 's/^ *//' |
        grep -qx "$runtime (= $version)" || fail "$package: does not depend on $runtime (= $version)"
done
[ "$(dpkg-deb --info "$(deb $runtime)" shlibs)" = "libquarntools $major $runtime (>= $version)" ] ||
    fail "$runtime: wrong or no shlibs file"
dpkg-deb --info "$(deb $runtime)" postinst | grep -q ldconfig || fail "$runtime: postinst does not run ldconfig"
if [ "$python" != - ]; then
    # the Python it was built for, as Debian's own python3-* packages say it
    py_major=${python_version%%.*} py_minor=${python_version#*.}
    for bound in "python3 (>= $python_version~)" "python3 (<< $py_major.$((py_minor + 1)))" "$runtime (= $version)"; do
        dpkg-deb --field "$(deb $py)" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qxF "$bound" ||
            fail "$py: does not depend on $bound"
    done
    [ "$(dpkg-deb --field "$(deb $py)" Section)" = python ] || fail "$py: not in section python"
    [ "$(dpkg-deb --field "$(deb $py)" Recommends)" = python3-pandas ] || fail "$py: does not recommend python3-pandas"
    dpkg-deb --info "$(deb $py)" postinst | grep -q "py3compile -p $py" || fail "$py: postinst does not run py3compile"
    dpkg-deb --info "$(deb $py)" prerm | grep -q "py3clean -p $py" || fail "$py: prerm does not run py3clean"
fi

# -- unpacked into a throw-away root
root=$work/root
for package in $packages; do
    dpkg -x "$(deb $package)" "$root"
done
# An RPATH or RUNPATH would make the installed binaries look for libraries
# elsewhere than the system's folders, into the build folder at worst.
find "$root" -type f | while read -r file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = 177ELF ] || continue
    if readelf -d "$file" | grep -E '\((RPATH|RUNPATH)\)' >"$work/rpath"; then
        cat "$work/rpath" >&2
        fail "${file#"$root"/}: keeps an RPATH or RUNPATH"
    fi
done
lib=$root/usr/$libdir
bin=$root/usr/$bindir
covers $runtime "$lib/libquarntools.so.$version" "$lib"
for program in $programs; do
    covers $tools "$bin/$program" "$lib"
    readelf -d "$bin/$program" | grep -q 'NEEDED.*\[libquarntools\.so\.' || continue
    loaded=$(LD_LIBRARY_PATH=$lib ldd "$bin/$program" | awk '$1 ~ /^libquarntools\.so/ { print $3 }')
    [ "$loaded" = "$lib/libquarntools.so.$major" ] ||
        fail "$program: loads libquarntools from '$loaded', not from the unpacked package"
done
if [ "$python" != - ]; then
    # every entry is the library package, the Python or the package of a
    # shared library that the native part needs
    module=$root/$pydir/quarn/$python_module
    covers $py "$module" "$lib"
    if readelf -d "$module" | grep -q 'NEEDED.*\[libquarntools\.so\.'; then
        loaded=$(LD_LIBRARY_PATH=$lib ldd "$module" | awk '$1 ~ /^libquarntools\.so/ { print $3 }')
        [ "$loaded" = "$lib/libquarntools.so.$major" ] ||
            fail "$python_module: loads libquarntools from '$loaded', not from the unpacked package"
    fi
    {
        echo "$runtime"
        echo python3
        for soname in $(needed "$module"); do
            owner "$(resolved "$module" "$soname" "$lib")"
        done
    } | sort -u >"$work/$py.depends.expected"
    depends $py | sort -u >"$work/$py.depends"
    if ! cmp -s "$work/$py.depends.expected" "$work/$py.depends"; then
        diff "$work/$py.depends.expected" "$work/$py.depends" >&2 || true
        fail "$py: depends on other packages than expected (< expected, > Depends)"
    fi
fi
echo "ok: dependencies"

db=$work/tables.fmp12
set -- Customers Orders "Café Crème"
"$make_database" "$db" "$@" || fail "writing $db"

run() {
    LD_LIBRARY_PATH=$lib "$@"
}
run "$bin/quarn-dump" "$db" >"$work/dump.out" 2>"$work/dump.err" || {
    cat "$work/dump.err" >&2
    fail "quarn-dump failed"
}
for table in "$@"; do
    grep -qF "=> \"$table\"" "$work/dump.out" || fail "quarn-dump did not print the table name $table"
done
echo "ok: quarn-dump"

case " $programs " in
*" quarn "*)
    run "$bin/quarn" --version >"$work/version.out" 2>&1 || {
        cat "$work/version.out" >&2
        fail "quarn --version failed"
    }
    grep -qF "$version" "$work/version.out" || fail "quarn --version does not say $version"
    echo "ok: quarn --version"
    ;;
esac

for program in $programs; do
    case $program in
    quarn-to-sqlite)
        run "$bin/$program" "$db" "$work/out.sqlite" || fail "$program failed"
        sqlite3 "$work/out.sqlite" "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid" \
            >"$work/sqlite.tables"
        printf '%s\n' "$@" | cmp -s - "$work/sqlite.tables" || fail "$program: the tables differ"
        ;;
    quarn-to-json)
        run "$bin/$program" "$db" "$work/out.json" || fail "$program failed"
        for table in "$@"; do
            grep -qF "\"$table\"" "$work/out.json" || fail "$program: no table $table"
        done
        ;;
    quarn-to-xlsx)
        run "$bin/$program" "$db" "$work/out.xlsx" || fail "$program failed"
        [ "$(head -c 2 "$work/out.xlsx")" = PK ] || fail "$program: not a zip file"
        ;;
    *) continue ;;
    esac
    echo "ok: $program"
done

# -- the development files: a C program through the unpacked .pc file
pkg_config() {
    PKG_CONFIG_LIBDIR=$lib/pkgconfig pkg-config "$@"
}
[ -f "$(pkg_config --variable=includedir quarntools)/quarn.h" ] ||
    fail "quarntools.pc does not lead to the unpacked headers"
# shellcheck disable=SC2046
logged "$work/consumer.log" "$cc" -std=c11 -Wall -Wextra -Werror $(pkg_config --cflags quarntools) \
    "$src/tests/install/consumer/list_tables.c" -o "$work/list_tables" $(pkg_config --libs quarntools)
n=0
for table in "$@"; do
    n=$((n + 1))
    printf '%d %s\n' "$n" "$table"
done >"$work/expected"
run "$work/list_tables" "$db" >"$work/list_tables.out" || fail "list_tables failed"
cmp -s "$work/expected" "$work/list_tables.out" || fail "list_tables: the tables differ"
echo "ok: a C program built with the unpacked $dev"

# -- the Python package, imported from the unpacked root
if [ "$python" != - ]; then
    logged "$work/python.log" env PYTHONPATH="$root/$pydir" LD_LIBRARY_PATH="$lib" PYTHONDONTWRITEBYTECODE=1 \
        "$python" "$src/tests/install/import_quarn.py" "$root/$pydir/quarn" "$lib" "$version" "$db" "$@"
    echo "ok: the unpacked $py imports and reads $db"
fi
