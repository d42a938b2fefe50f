"""import_quarn.py: imports an installed copy of the Python package quarn
and reads a file made by quarn-test-make-database with it, for the install
tests (consumer.sh and package.sh):

    python3 import_quarn.py PACKAGE_DIR LIBRARY_DIR VERSION DATABASE TABLE...

PACKAGE_DIR is the folder that must hold the package imported (the
installed one, not the build's), LIBRARY_DIR the folder that must hold any
libquarntools its native part loads, VERSION the project's version. The
file's tables must be TABLE... in that order, each with the three records
the program writes. Says what differs and exits 1 on the first fault.
"""
import os
import sys


def fail(message):
    print("FAIL: python: " + message, file=sys.stderr)
    sys.exit(1)


def same_folder(path, folder):
    return os.path.realpath(path) == os.path.realpath(folder)


def main():
    if len(sys.argv) < 5:
        fail("usage: import_quarn.py PACKAGE_DIR LIBRARY_DIR VERSION DATABASE TABLE...")
    package_dir, library_dir, version, database = sys.argv[1:5]
    tables = sys.argv[5:]

    import quarn

    where = os.path.dirname(quarn.__file__)
    if not same_folder(where, package_dir):
        fail("imported quarn from %s, not from %s" % (where, package_dir))
    native = quarn._quarn.__file__
    if not same_folder(os.path.dirname(native), package_dir):
        fail("the native part %s lies outside %s" % (native, package_dir))
    if quarn.__version__ != version:
        fail("quarn.__version__ is %r, not %r" % (quarn.__version__, version))

    # The dynamic loader's map of this process: the libquarntools that the
    # native part brought in.
    with open("/proc/self/maps") as maps:
        loaded = sorted({line.split()[-1] for line in maps if "/libquarntools.so" in line})
    if not loaded:
        fail("the native part did not load libquarntools")
    if any(not same_folder(os.path.dirname(path), library_dir) for path in loaded):
        fail("libquarntools loaded from %s, not from %s" % (loaded, library_dir))

    with quarn.open(database) as db:
        names = [table.name for table in db.tables]
        if names != tables:
            fail("tables %r, expected %r" % (names, tables))
        for name in tables:
            table = db[name]
            if table.count() != 3:
                fail("%s: count() is %d, not 3" % (name, table.count()))
            records = list(table.records())
            expected = [{"Name": "%s %d" % (name, n), "Note": "note %d" % n} for n in (1, 2, 3)]
            if records != expected:
                fail("%s: records %r, expected %r" % (name, records, expected))
    print("ok: quarn %s from %s read %d tables" % (version, where, len(tables)))


main()
