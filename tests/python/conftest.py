"""Shared fixtures of the Python module's tests: the quarn program, the
fixture writer, the shared corpus, and the comparison of records with the
JSON export."""
import datetime
import decimal
import json
import os
import subprocess

import pytest

import quarn

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.environ.get("QUARN_CORPUS", os.path.join(HERE, "..", "..", "..", "shared", "corpus"))


def tool(name):
    """The path of a program the build made, given by the environment."""
    path = os.environ.get(name)
    if not path:
        pytest.skip(f"{name} is not set (ctest sets it)")
    return path


@pytest.fixture(scope="session")
def quarn_program():
    return tool("QUARN_PROGRAM")


@pytest.fixture(scope="session")
def fixtures(tmp_path_factory):
    """A folder of database files the test writer makes (see
    make_python_fixtures.cpp): name -> path."""
    folder = tmp_path_factory.mktemp("fixtures")
    subprocess.run([tool("QUARN_PY_FIXTURES"), str(folder)], check=True)
    return {name: str(folder / name) for name in os.listdir(folder)}


def corpus_files():
    if not os.path.isdir(CORPUS):
        return []
    return sorted(os.path.join(CORPUS, f) for f in os.listdir(CORPUS)
                  if f.lower().endswith((".fp7", ".fmp12", ".fp5", ".fp3")))


def export_json(quarn_program, path, folder, *extra):
    """The document `quarn export --to json` writes for path, its numbers
    parsed as Decimal (no float rounding on this side)."""
    out = os.path.join(folder, "out.json")
    subprocess.run([quarn_program, "export", "--quiet", "--to", "json", *extra, path, out], check=True)
    with open(out, "rb") as f:
        return json.loads(f.read(), parse_float=decimal.Decimal, parse_int=decimal.Decimal)


def same_value(ours, theirs):
    """Whether a value of records() is the JSON export's value of the same
    cell. Normalisation: numbers compare as exact decimals (the JSON text
    read as Decimal; a float by its shortest repr); dates and times by
    reading the export's ISO text with the same type's fromisoformat;
    a container by its stream, media type, size and name (the export's
    path is where its file went)."""
    if isinstance(ours, list):
        return isinstance(theirs, list) and len(ours) == len(theirs) and all(
            same_value(a, b) for a, b in zip(ours, theirs))
    if ours is None:
        return theirs is None
    if isinstance(ours, bool):
        return False
    if isinstance(ours, int):
        return isinstance(theirs, decimal.Decimal) and decimal.Decimal(ours) == theirs
    if isinstance(ours, float):
        return isinstance(theirs, decimal.Decimal) and decimal.Decimal(repr(ours)) == theirs
    if isinstance(ours, decimal.Decimal):
        return isinstance(theirs, decimal.Decimal) and ours == theirs
    if isinstance(ours, (datetime.datetime, datetime.date, datetime.time)):
        return isinstance(theirs, str) and type(ours).fromisoformat(theirs) == ours
    if isinstance(ours, quarn.Container):
        return (isinstance(theirs, dict) and theirs.get("stream") == ours.stream
                and theirs.get("media_type") == ours.media_type and theirs.get("size") == ours.size
                and theirs.get("name") == ours.name)
    return isinstance(ours, str) and ours == theirs


def assert_same_records(table, records, exported, record_id=False):
    """Every record of the table equals the export's, in order."""
    assert len(records) == len(exported["records"]), table.name
    for i, (ours, theirs) in enumerate(zip(records, exported["records"])):
        assert list(ours) == list(theirs), (table.name, i)
        for key in ours:
            assert same_value(ours[key], theirs[key]), (table.name, i, key, ours[key], theirs[key])
