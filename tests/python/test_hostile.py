"""Hostile input: damaged files and the fuzz corpus's regressions, and
fixtures mutated byte by byte, read through records(). Each file is read
in a child interpreter, so that a crash is a failure of its case rather
than the end of the run; a quarn.Error is a fine outcome, anything else
is not."""
import os
import random
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REGRESSIONS = os.path.join(HERE, "..", "..", "fuzz", "regressions")

READER = r"""
import sys, quarn
ok = errors = 0
for path in sys.argv[1:]:
    try:
        with quarn.open(path) as db:
            db.info
            for table in db.tables:
                table.fields
                table.count()
                table.globals
                for record in table.records(record_id=True):
                    for value in record.values():
                        if isinstance(value, quarn.Container):
                            value.read()
                for record in table.records(typed=False):
                    pass
                table.to_pandas()
        ok += 1
    except quarn.Error:
        errors += 1
print(ok, errors)
"""


def read_in_child(paths):
    """Runs the reader over paths in a child; returns (status, output)."""
    result = subprocess.run([sys.executable, "-c", READER, *paths], capture_output=True, text=True, timeout=600)
    return result.returncode, result.stdout + result.stderr


def regression_files():
    files = []
    if os.path.isdir(REGRESSIONS):
        for folder, _, names in os.walk(REGRESSIONS):
            files += [os.path.join(folder, n) for n in sorted(names)]
    return files


def test_damaged_fixtures_raise_errors(fixtures):
    paths = [fixtures[n] for n in ("damaged.fmp12", "counted.fp7", "junk.fp7")]
    status, output = read_in_child(paths)
    assert status == 0, output
    assert output.split() == ["0", "3"], output


def test_fuzz_regressions_never_crash():
    files = regression_files()
    if not files:
        pytest.skip("no fuzz regressions in " + REGRESSIONS)
    for start in range(0, len(files), 50):
        chunk = files[start:start + 50]
        status, output = read_in_child(chunk)
        assert status == 0, f"{chunk}: {output[-2000:]}"


def test_mutated_fixtures_never_crash(fixtures, tmp_path):
    """Bytes of the typed fixtures flipped at random (a fixed seed): each
    file read whole, an error or values, never a crash."""
    rng = random.Random(20261213)
    paths = []
    for name in ("typed.fmp12", "typed.fp7", "typed.fp5", "values.fmp12"):
        with open(fixtures[name], "rb") as f:
            original = f.read()
        for n in range(40):
            data = bytearray(original)
            for _ in range(rng.choice((1, 4, 16))):
                data[rng.randrange(len(data))] = rng.randrange(256)
            if n % 10 == 9:
                data = data[:rng.randrange(len(data))]
            path = tmp_path / f"{n}-{name}"
            path.write_bytes(bytes(data))
            paths.append(str(path))
    status, output = read_in_child(paths)
    assert status == 0, output[-3000:]
    ok, errors = map(int, output.split()[-2:])
    assert ok + errors == len(paths)
