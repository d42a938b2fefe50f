"""Every file of the shared corpus, read through the module, gives what
`quarn export --to json` writes for it: the same tables, records, values,
global values, and container bytes."""
import json
import os
import subprocess

import pytest

import quarn
from conftest import CORPUS, assert_same_records, corpus_files, export_json, same_value

FILES = corpus_files()

pytestmark = pytest.mark.skipif(not FILES, reason=f"the shared corpus is absent ({CORPUS})")


@pytest.mark.parametrize("path", FILES, ids=os.path.basename)
def test_values_equal_the_json_export(path, quarn_program, tmp_path):
    exported = export_json(quarn_program, path, str(tmp_path))
    with quarn.open(path) as db:
        assert db.info.generation == exported["file"]["generation"]
        assert db.info.version == exported["file"]["version"]
        assert db.info.size == exported["file"]["size"]
        assert [t.name for t in db.tables] == [t["name"] for t in exported["tables"]]
        for table, theirs in zip(db.tables, exported["tables"]):
            assert [f.name for f in table.fields] == [f["name"] for f in theirs["fields"]]
            assert [(f.type, f.kind, f.is_global, f.repetitions) for f in table.fields] == [
                (f["type"], f["kind"], f["global"], f["repetitions"]) for f in theirs["fields"]]
            records = list(table.records())
            assert table.count() == len(records)
            assert_same_records(table, records, theirs)
            globals_ = table.globals
            assert list(globals_) == list(theirs.get("globals", {}))
            for key, value in globals_.items():
                assert same_value(value, theirs["globals"][key]), (table.name, key)


@pytest.mark.parametrize("path", FILES, ids=os.path.basename)
def test_texts_and_record_ids_equal_the_export(path, quarn_program, tmp_path):
    exported = export_json(quarn_program, path, str(tmp_path), "--text", "--record-id")
    with quarn.open(path) as db:
        for table, theirs in zip(db.tables, exported["tables"]):
            assert_same_records(table, list(table.records(typed=False, record_id=True)), theirs)


@pytest.mark.parametrize("path", FILES, ids=os.path.basename)
def test_containers_are_the_exported_files(path, quarn_program, tmp_path):
    """read(), save() and open() give the bytes of the file the export
    writes for the same cell."""
    exported = export_json(quarn_program, path, str(tmp_path))
    files = tmp_path
    seen = 0
    with quarn.open(path) as db:
        for table, theirs in zip(db.tables, exported["tables"]):
            for ours, record in zip(table.records(), theirs["records"]):
                for key, value in ours.items():
                    values = value if isinstance(value, list) else [value]
                    cells = record[key] if isinstance(record[key], list) else [record[key]]
                    for container, cell in zip(values, cells):
                        if not isinstance(container, quarn.Container):
                            continue
                        with open(os.path.join(files, cell["path"]), "rb") as f:
                            expected = f.read()
                        data = container.read()
                        assert data == expected
                        assert len(data) == container.size
                        if seen < 3:
                            container.save(tmp_path / "saved")
                            assert (tmp_path / "saved").read_bytes() == expected
                            with container.open() as stream:
                                pieces = []
                                while True:
                                    piece = stream.read(1000)
                                    if not piece:
                                        break
                                    pieces.append(piece)
                            assert b"".join(pieces) == expected
                        seen += 1
    if seen == 0:
        pytest.skip(f"{os.path.basename(path)} has no containers")
