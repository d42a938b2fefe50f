"""The interface of the quarn package on files the test writer makes:
opening, header facts, tables and fields, typed and stored values,
repetitions, global values, long-form names, containers, errors, the
streaming walk, to_pandas and the in-process export."""
import datetime
import decimal
import gc
import io
import json
import os
import sqlite3

import pytest

import quarn
from conftest import assert_same_records, export_json

PICTURE = bytes([0xFF, 0xD8, 0xFF, 0xE0]) + bytes((i * 31 + 7) % 256 for i in range(2500))


def test_open_from_path_bytes_and_file_object(fixtures):
    path = fixtures["typed.fmp12"]
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "rb") as f:
        sources = [path, os.fsencode(path).decode(), data, io.BytesIO(data), f]
        for source in sources:
            with quarn.open(source) as db:
                assert [t.name for t in db.tables] == ["Things"]
                assert [r["Name"] for r in db["Things"].records()] == ["Ada, \"the\" first\nsecond line",
                                                                      "Björn", "Chloé", "Dmitri"]
            assert db.closed


def test_info_is_the_header(fixtures):
    cases = [("typed.fmp12", 12, ".fmp12"), ("typed.fp7", 7, ".fp7"), ("typed.fp5", 0, ".fp5")]
    for name, generation, _ in cases:
        with quarn.open(fixtures[name]) as db:
            info = db.info
            assert info.generation == generation
            assert info.size == os.path.getsize(fixtures[name])
            assert info.name == name
            assert isinstance(info.version, str)
            assert info.release_date is None or isinstance(info.release_date, datetime.date)


def test_fields_and_count(fixtures):
    with quarn.open(fixtures["typed.fmp12"]) as db:
        table = db["Things"]
        assert table.count() == 4
        fields = {f.name: f for f in table.fields}
        assert [(f.type, f.kind, f.is_global, f.repetitions) for f in fields.values()] == [
            ("text", "normal", False, 1), ("number", "normal", False, 1), ("date", "normal", False, 1),
            ("time", "normal", False, 1), ("text", "normal", False, 4), ("container", "normal", False, 1),
            ("timestamp", "normal", False, 1), ("text", "normal", False, 1)]
        assert list(fields) == ["Name", "Amount", "Day", "Clock", "Tags", "Picture", "Stamp", "Note"]


def test_typed_records_of_every_type(fixtures):
    with quarn.open(fixtures["typed.fmp12"]) as db:
        r1, r2, r3, r4 = db["Things"].records()
    assert r1["Amount"] == 12.5 and isinstance(r1["Amount"], float)
    assert r2["Amount"] == 7 and isinstance(r2["Amount"], int)
    assert r3["Amount"] == -3
    assert r4["Amount"] == "n/a"  # a value of a number field that is no number stays text
    assert r1["Day"] == datetime.date(1999, 10, 14)  # the file's day/month order
    assert r2["Day"] == datetime.date(2003, 7, 5)
    assert r3["Day"] is None
    assert r1["Clock"] == datetime.time(10, 45, 6)
    assert r2["Clock"] == datetime.time(0, 0, 0)
    assert r3["Clock"] == datetime.time(23, 59, 59)
    assert r1["Stamp"] == datetime.datetime(1999, 10, 14, 12, 55)
    assert r2["Stamp"] == datetime.datetime(2000, 2, 1, 15, 4, 5)
    # a repeating field: its used repetitions, None where one is empty
    assert r1["Tags"] == ["a", None, "c"]
    assert r3["Tags"] == [None, None, None]
    assert r4["Note"] == "n4" and r3["Note"] is None


def test_numbers_as_int_float_or_decimal(fixtures):
    with quarn.open(fixtures["values.fmp12"]) as db:
        values = {r["Label"]: r["Value"] for r in db["Numbers"].records()}
    expected = {
        "integer": (int, 42),
        "negative": (int, -7),
        "leading zeros": (int, 7),
        "big integer": (int, 123456789012345678901234567890),
        "fraction": (float, 0.1),
        "exponent": (float, 2.5e-4),
        "seventeen digits": (decimal.Decimal, decimal.Decimal("0.12345678901234567")),
        "beyond a float": (decimal.Decimal, decimal.Decimal("1e400")),
        "not a number": (str, "12 kg"),
        "empty": (type(None), None),
    }
    for label, (kind, value) in expected.items():
        assert type(values[label]) is kind, label
        assert values[label] == value, label


def test_moments_with_fractions_and_out_of_range(fixtures):
    with quarn.open(fixtures["values.fmp12"]) as db:
        rows = list(db["Moments"].records())
    assert rows[1]["Clock"] == datetime.time(23, 59, 59, 250000)
    assert rows[1]["Stamp"] == datetime.datetime(2000, 2, 1, 15, 4, 5, 123456)
    assert rows[2]["Day"] == datetime.date(2024, 2, 29)
    # seven digits of seconds: more than a time holds, so its ISO text
    assert rows[2]["Clock"] == "12:00:00.1234567"
    assert rows[2]["Stamp"] == datetime.datetime(1600, 12, 31, 0, 0)
    assert rows[3] == {"Day": None, "Clock": None, "Stamp": None}


def test_date_order_given_and_unknown(fixtures):
    """Without evidence of the order a date like 5/7/2003 stays text; an
    order given decides."""
    with quarn.open(fixtures["typed.fmp12"], date_order="mdy") as db:
        rows = list(db["Things"].records())
        # 14/10/1999 has no month 14: the whole field keeps its texts
        assert rows[1]["Day"] == "5/7/2003"
    with quarn.open(fixtures["typed.fmp12"], date_order="dmy") as db:
        assert list(db["Things"].records())[1]["Day"] == datetime.date(2003, 7, 5)
    with pytest.raises(ValueError):
        quarn.open(fixtures["typed.fmp12"], date_order="ymd")


def test_texts_and_record_ids(fixtures):
    with quarn.open(fixtures["typed.fmp12"]) as db:
        rows = list(db["Things"].records(typed=False, record_id=True))
    assert [r["record_id"] for r in rows] == [1, 2, 3, 4]
    assert list(rows[0])[0] == "record_id"
    assert rows[0]["Amount"] == "12.5" and rows[1]["Amount"] == "007"
    assert rows[0]["Day"] == "14/10/1999" and rows[0]["Clock"] == "10:45:06 AM"
    assert isinstance(rows[0]["Picture"], quarn.Container)


def test_globals_and_long_form_names(fixtures):
    with quarn.open(fixtures["values.fmp12"]) as db:
        assert "Bücher und Zeitschriften" in db
        table = db["Bücher und Zeitschriften"]
        assert [f.name for f in table.fields] == ["Titel der Veröffentlichung", "Seiten"]
        assert list(table.records()) == [{"Titel der Veröffentlichung": "Faust", "Seiten": 512}]
        g = db["Globals"]
        globals_ = g.globals
        assert list(globals_) == ["Rate", "Logo", "Code"]
        assert globals_["Rate"] == 0.5
        assert globals_["Code"] == ["c1", "c2"]
        logo = globals_["Logo"]
        assert (logo.stream, logo.media_type, logo.name, logo.size) == ("GIFf", "image/gif", "logo.gif", len(PICTURE))
        assert logo.read() == PICTURE
        # every record holds the global values too
        for record in g.records():
            assert record["Rate"] == 0.5 and record["Code"] == ["c1", "c2"] and record["Logo"] == logo
        assert db["Numbers"].globals == {}


def test_containers_read_save_and_stream(fixtures, tmp_path):
    with quarn.open(fixtures["typed.fmp12"]) as db:
        rows = list(db["Things"].records())
        jpeg, named = rows[0]["Picture"], rows[1]["Picture"]
        assert rows[2]["Picture"] == jpeg  # one container shared by two records
        assert rows[3]["Picture"] is None  # the damaged one is left out, as the export does
        assert (jpeg.stream, jpeg.media_type, jpeg.size, jpeg.name) == ("JPEG", "image/jpeg", len(PICTURE), None)
        assert (named.stream, named.media_type, named.name) == ("FILE", "text/plain", "notes.txt")
        assert jpeg.read() == PICTURE
        assert named.read() == bytes([0x3C]) * 300
        jpeg.save(tmp_path / "picture.jpg")
        assert (tmp_path / "picture.jpg").read_bytes() == PICTURE
        with jpeg.open() as stream:
            assert not stream.seekable()
            pieces = []
            while piece := stream.read(700):
                pieces.append(piece)
                assert stream.tell() == sum(map(len, pieces))
        assert len(pieces) > 1 and b"".join(pieces) == PICTURE
        # a stream left open and dropped ends its reading
        stream = jpeg.open()
        assert stream.read(10) == PICTURE[:10]
        del stream
        gc.collect()
    with pytest.raises(quarn.ClosedError):
        jpeg.read()


@pytest.mark.parametrize("name", ["typed.fmp12", "typed.fp7", "typed.fp5", "values.fmp12"])
def test_records_equal_the_json_export(name, fixtures, quarn_program, tmp_path):
    exported = export_json(quarn_program, fixtures[name], str(tmp_path))
    with quarn.open(fixtures[name]) as db:
        assert [t.name for t in db.tables] == [t["name"] for t in exported["tables"]]
        for table, theirs in zip(db.tables, exported["tables"]):
            assert [f.name for f in table.fields] == [f["name"] for f in theirs["fields"]]
            assert_same_records(table, list(table.records()), theirs)


def test_fields_named_alike_are_told_apart(fixtures):
    with quarn.open(fixtures["values.fmp12"]) as db:
        table = db["Twins"]
        names = [f.name for f in table.fields]
        assert names[0] == "Note" and names[1] != "note" and names[1].lower() != "note"
        assert list(table.records()) == [{names[0]: "upper", names[1]: "lower"}]


def threads():
    return len(os.listdir("/proc/self/task"))


def test_leaving_the_loop_early_stops_the_walk(fixtures):
    with quarn.open(fixtures["big.fmp12"]) as db:
        table = db["Big"]
        before = threads()
        records = table.records()
        assert next(records)["Name"] == "name 0"
        walk = records.gi_frame.f_locals["walk"]
        records.close()
        # the producer ended after a few batches, far from 100,000 records
        assert walk.produced() < 10000
        assert threads() == before
        for i, record in enumerate(table.records()):
            if i == 5:
                break
        gc.collect()
        assert threads() == before
        # a walk dropped without being started leaves nothing either
        table.records()
        gc.collect()
        assert threads() == before
        assert sum(1 for _ in table.records()) == 100000 == table.count()


def test_closing_the_database(fixtures):
    db = quarn.open(fixtures["typed.fmp12"])
    table = db["Things"]
    records = table.records()
    db.close()
    with pytest.raises(quarn.ClosedError):
        table.count()
    with pytest.raises(quarn.ClosedError):
        db.tables
    with pytest.raises(quarn.ClosedError):
        next(records)


def test_errors_carry_the_commands_words(fixtures, tmp_path):
    damaged, counted, junk = fixtures["damaged.fmp12"], fixtures["counted.fp7"], fixtures["junk.fp7"]
    cases = [
        (junk, quarn.NotADatabase, f"{junk}: not a FileMaker database file"),
        (counted, quarn.Truncated, f"{counted} is truncated: it has "),
        (str(tmp_path / "absent.fp7"), quarn.OpenError, f"{tmp_path / 'absent.fp7'}: No such file or directory"),
        (str(tmp_path), quarn.OpenError, f"{tmp_path}: is a folder, not a database file"),
        (b"short", quarn.NotADatabase, "(bytes): too short to be a FileMaker database file"),
    ]
    for source, kind, words in cases:
        with pytest.raises(kind) as raised:
            quarn.open(source)
        assert str(raised.value).startswith(words), str(raised.value)
        assert isinstance(raised.value, quarn.Error)
    assert issubclass(quarn.Truncated, quarn.Damaged)
    assert issubclass(quarn.OpenError, OSError)
    # the open lists the tables, walking every block
    with pytest.raises(quarn.Damaged, match=r" is damaged: block \d+ ends inside a chunk$"):
        quarn.open(damaged)
    # what a walk meets comes after the records before it (the record
    # being read when it failed, which may lack values, is not one of them)
    odd = fixtures["oddkey.fmp12"]
    with quarn.open(odd) as db:
        got = []
        with pytest.raises(quarn.Unsupported) as raised:
            for record in db["T"].records():
                got.append(record["f"])
        assert got == [f"v{n}" for n in range(1, 300)]
        assert str(raised.value) == f"{odd}: block 2 holds a record keyed in a form this version cannot read"
        with pytest.raises(quarn.Unsupported):
            db["T"].count()
    with quarn.open(fixtures["typed.fmp12"]) as db:
        with pytest.raises(KeyError) as raised:
            db["Books"]
        assert isinstance(raised.value, quarn.UnknownTable)
        assert str(raised.value) == f'{fixtures["typed.fmp12"]}: no table named "Books"'


def test_to_pandas_types_and_columns(fixtures):
    pandas = pytest.importorskip("pandas")
    with quarn.open(fixtures["typed.fmp12"]) as db:
        frame = db["Things"].to_pandas(record_id=True)
    assert list(frame.columns) == ["record_id", "Name", "Amount", "Day", "Clock", "Tags", "Tags[2]", "Tags[3]",
                                   "Picture", "Stamp", "Note"]
    assert str(frame["record_id"].dtype) == "Int64"
    assert str(frame["Amount"].dtype) == "object"  # "n/a" among the numbers
    assert str(frame["Day"].dtype) == "datetime64[ns]"
    assert str(frame["Stamp"].dtype) == "datetime64[ns]"
    assert str(frame["Name"].dtype) == "object"
    assert frame["Day"][0] == pandas.Timestamp(1999, 10, 14) and pandas.isna(frame["Day"][2])
    assert frame["Amount"].tolist() == [12.5, 7, -3, "n/a"]
    assert frame["Tags[3]"].tolist() == ["c", None, None, None]
    assert isinstance(frame["Picture"][0], quarn.Container)
    with quarn.open(fixtures["values.fmp12"]) as db:
        seiten = db["Bücher und Zeitschriften"].to_pandas()
        assert str(seiten["Seiten"].dtype) == "Int64" and seiten["Seiten"].tolist() == [512]
        big = db["Numbers"].to_pandas()
        assert len(big) == 10
    with quarn.open(fixtures["big.fmp12"]) as db:
        frame = db["Big"].to_pandas()
    assert len(frame) == 100000
    assert str(frame["Amount"].dtype) == "Int64" and frame["Amount"].sum() == 3 * sum(range(100000))
    assert str(frame["Day"].dtype) == "datetime64[ns]"


def test_to_pandas_without_pandas(fixtures, monkeypatch):
    import builtins
    real_import = builtins.__import__

    def no_pandas(name, *args, **kwargs):
        if name == "pandas":
            raise ImportError("No module named 'pandas'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_pandas)
    with quarn.open(fixtures["typed.fmp12"]) as db:
        with pytest.raises(ImportError, match="to_pandas needs pandas"):
            db["Things"].to_pandas()


def test_export_in_process(fixtures, tmp_path):
    for source in (fixtures["typed.fmp12"], open(fixtures["typed.fmp12"], "rb").read()):
        out = tmp_path / "out.sqlite"
        with quarn.open(source) as db:
            result = db.export(out, force=True)
        assert result["status"] == 0 and str(out) in result["written"]
        with sqlite3.connect(out) as connection:
            names = [row[0] for row in connection.execute("SELECT Name FROM Things ORDER BY rowid")]
        assert names[1] == "Björn"
    with quarn.open(fixtures["typed.fmp12"]) as db:
        db.export(tmp_path / "one.json", tables=["Things"], record_id=True, text=True)
        with open(tmp_path / "one.json", encoding="utf-8") as f:
            doc = json.load(f)
        assert doc["tables"][0]["records"][0]["record_id"] == 1
        assert doc["tables"][0]["records"][0]["Amount"] == "12.5"
        with pytest.raises(quarn.UnknownTable, match='no table named "Books"'):
            db.export(tmp_path / "x.json", tables=["Books"])
        with pytest.raises(quarn.Error, match="cannot tell the format from the extension"):
            db.export(tmp_path / "x.unknown")
        with pytest.raises(quarn.Error, match=r'field "Picture", row 4: the container is damaged and was skipped$'):
            db.export(tmp_path / "strict.json", strict=True)
        assert not (tmp_path / "strict.json").exists()
        with pytest.raises(TypeError):
            db.export(tmp_path / "y.json", colour=True)
    # a database from bytes is exported from a temporary copy, which the
    # message calls by the database's name
    with quarn.open(open(fixtures["oddkey.fmp12"], "rb").read()) as db:
        with pytest.raises(quarn.Unsupported) as raised:
            db.export(tmp_path / "d.json")
        assert str(raised.value) == "(bytes): block 2 holds a record keyed in a form this version cannot read"
        assert not (tmp_path / "d.json").exists()


def test_help_reads(fixtures):
    for item in (quarn, quarn.open, quarn.Database, quarn.Table.records, quarn.Table.to_pandas,
                 quarn.Container, quarn.Field, quarn.Database.export, quarn.Error):
        assert item.__doc__ and len(item.__doc__) > 40, item


def test_ctrl_c_ends_a_walk(fixtures):
    """SIGINT during a walk raises KeyboardInterrupt in the loop; the walk
    ends and the interpreter exits as after any uncaught exception."""
    import signal
    import subprocess
    import sys
    import time
    program = (
        "import sys, quarn\n"
        "db = quarn.open(sys.argv[1])\n"
        "print('ready', flush=True)\n"
        "try:\n"
        "    while True:\n"
        "        for record in db['Big'].records():\n"
        "            pass\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
    )
    child = subprocess.Popen([sys.executable, "-c", program, fixtures["big.fmp12"]],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ready\n"
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out == "interrupted\n"
