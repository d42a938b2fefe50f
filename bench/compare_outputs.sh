#!/bin/sh
# compare_outputs.sh: checks that two builds write the same outputs, byte
# for byte, for a set of database files: a change made for speed must not
# change one byte of what comes out. Each program of both builds runs on
# every file and every format, and the outputs are compared:
#   quarn export --to csv, json, jsonl (folders and files compared whole),
#   --to sqlite (compared as `sqlite3 .dump` text), --to xlsx (the
#   workbook's members unzipped, compared one by one; the zip's own
#   timestamps may differ), quarn info (text and --json), quarn schema
#   (text, --json, --sql), quarn-to-sqlite (.dump), quarn-to-json,
#   quarn-to-xlsx (unzipped), quarn-dump; and the status of each run.
#
#     sh bench/compare_outputs.sh OLD_TOOLS NEW_TOOLS [FILE...]
#
# OLD_TOOLS and NEW_TOOLS are folders holding the programs (a build's
# tools/ folder, or a copy of them; a copy holds the library beside them,
# libquarntools.so.0, found through LD_LIBRARY_PATH). Without FILE, every
# file of ../shared/corpus/ (when present) and of bench/data/ of up to
# COMPARE_MAX_MB megabytes (default 64). Prints one line per difference
# and a summary; exits 1 when any output differs.
set -u

OLD=${1:?usage: compare_outputs.sh OLD_TOOLS NEW_TOOLS [FILE...]}
NEW=${2:?usage: compare_outputs.sh OLD_TOOLS NEW_TOOLS [FILE...]}
shift 2
OLD=$(cd "$OLD" && pwd) || exit 2
NEW=$(cd "$NEW" && pwd) || exit 2
MAX_MB=${COMPARE_MAX_MB:-64}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/compare-outputs.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

if [ $# -eq 0 ]; then
    here=$(cd "$(dirname "$0")/.." && pwd)
    for f in "$here"/../shared/corpus/*.fp* "$here"/../shared/corpus/*.fmp12 "$here"/bench/data/*.fp5 "$here"/bench/data/*.fmp12; do
        [ -f "$f" ] || continue
        [ "$(wc -c < "$f")" -le $((MAX_MB * 1048576)) ] || continue
        set -- "$@" "$f"
    done
fi

# run SIDE NAME COMMAND...: runs a program of a side (old or new) with its
# output in WORK/SIDE/NAME (a folder); keeps stdout, stderr and the status
run() {
    side=$1; name=$2; shift 2
    tools=$OLD; [ "$side" = new ] && tools=$NEW
    dir=$WORK/$side/$name
    mkdir -p "$dir"
    program=$1; shift
    (cd "$dir" && LD_LIBRARY_PATH="$tools${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        "$tools/$program" "$@" > stdout 2> stderr; echo $? > status)
}

# normalise SIDE NAME: turns binary outputs into comparable text
normalise() {
    dir=$WORK/$1/$2
    for db in "$dir"/*.sqlite; do
        [ -f "$db" ] || continue
        sqlite3 "$db" .dump > "$db.dump" && rm -f "$db"
    done
    for book in "$dir"/*.xlsx; do
        [ -f "$book" ] || continue
        mkdir -p "$book.d" && (cd "$book.d" && unzip -q -o "$book") && rm -f "$book"
        # the workbook's properties say when it was written
        [ -f "$book.d/docProps/core.xml" ] &&
            sed -i 's/[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z/TIME/g' "$book.d/docProps/core.xml"
    done
}

differences=0
compared=0
for file in "$@"; do
    case $file in /*) ;; *) file=$(pwd)/$file ;; esac
    base=$(basename "$file")
    for side in old new; do
        rm -rf "${WORK:?}/$side"
        run $side csv quarn export -q "$file" out --to csv
        run $side json quarn export -q "$file" out.json
        run $side jsonl quarn export -q "$file" out --to jsonl
        run $side sqlite quarn export -q "$file" out.sqlite
        run $side xlsx quarn export -q "$file" out.xlsx
        run $side record-id quarn export -q "$file" out.json --record-id
        run $side text quarn export -q "$file" out.json --text
        run $side info quarn info "$file"
        run $side info-json quarn info --json "$file"
        run $side schema quarn schema "$file"
        run $side schema-json quarn schema "$file" --json
        run $side schema-sql quarn schema "$file" --sql
        run $side to-sqlite quarn-to-sqlite "$file" out.sqlite
        run $side to-json quarn-to-json "$file" out.json
        run $side to-xlsx quarn-to-xlsx "$file" out.xlsx
        run $side dump quarn-dump "$file"
        for name in sqlite xlsx to-sqlite to-xlsx; do normalise $side $name; done
    done
    # the file's path is the same on both sides; the work folders differ
    for name in $(ls "$WORK/old"); do
        compared=$((compared + 1))
        if ! diff -r "$WORK/old/$name" "$WORK/new/$name" > "$WORK/diff" 2>&1; then
            differences=$((differences + 1))
            echo "DIFFERS: $base: $name"
            sed -n '1,10p' "$WORK/diff" | sed 's/^/    /'
        fi
    done
    echo "$base: compared" >&2
done
echo "compare_outputs: $# files, $compared outputs compared, $differences differ"
[ "$differences" -eq 0 ]
