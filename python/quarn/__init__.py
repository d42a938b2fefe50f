"""Read the tables, records and containers of FileMaker Pro database files.

The files of generation 7 and later (.fp7, .fmp12) and of the earlier one
(.fp5, .fp3) are read; nothing is ever written to them.

    import quarn
    with quarn.open("books.fp7") as db:
        print(db.info.generation, [t.name for t in db.tables])
        books = db["Books"]
        for record in books.records():
            print(record["Title"], record["Published"])
        frame = books.to_pandas()
        db.export("books.sqlite")

Records come with the names, repetitions, types and global values that
``quarn export --to json`` writes for them:

* text: ``str`` (line breaks as LF);
* number: ``int`` for an integer; ``float`` for a number whose digits a
  float keeps (its shortest text is the same number: "0.1", "2.5e-4");
  ``decimal.Decimal`` for one a float would change ("0.12345678901234567",
  "1e400"); ``str`` for a value of a number field that is no number
  ("12 kg");
* date, time, timestamp: ``datetime.date``, ``datetime.time``,
  ``datetime.datetime`` (without time zone) where the value reads in the
  file's date order; the stored ``str`` for the whole field where a value
  does not (no order known, or a text that is no date); a time whose
  seconds have more than six decimal digits stays its ISO 8601 ``str``;
* container: a ``Container``;
* an empty value: ``None``; a repeating field: a ``list`` of its used
  repetitions (``None`` where one is empty).

Errors are exceptions derived from ``quarn.Error``, with the words of the
``quarn`` command's messages.
"""
import io
import os
import tempfile
from typing import NamedTuple, Optional

from . import _quarn
from ._quarn import __version__

__all__ = [
    "open", "Database", "Table", "Field", "Info", "Container",
    "Error", "NotADatabase", "Damaged", "Truncated", "Unsupported", "OpenError",
    "UnknownTable", "ClosedError", "__version__",
]


class Error(Exception):
    """Any failure reading a database file; str() is the message the quarn
    command prints after "quarn: "."""


class NotADatabase(Error):
    """The input is no FileMaker database file (or too short to be one)."""


class Damaged(Error):
    """The file is damaged: a block that does not decode, a block count that
    disagrees with its size. The message names the block where known."""


class Truncated(Damaged):
    """The file is shorter than its header declares: a copy or download that
    stopped. Opening it with salvage=True reads what it has."""


class Unsupported(Error):
    """The file holds something this version cannot read (a record keyed in
    an unknown form)."""


class OpenError(Error, OSError):
    """The input cannot be opened or read: missing, a folder, no permission."""


class UnknownTable(Error, KeyError):
    """No table of that name: raised by db["name"]."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class ClosedError(Error, ValueError):
    """The database was closed."""


_quarn._set_errors({
    "Error": Error, "NotADatabase": NotADatabase, "Damaged": Damaged,
    "Truncated": Truncated, "Unsupported": Unsupported, "OpenError": OpenError,
    "UnknownTable": UnknownTable, "ClosedError": ClosedError,
})


class Info(NamedTuple):
    """What the file's header says.

    name: the file's name; generation: 0 for the earlier files (.fp5, .fp3),
    7 or 12; version: the writer's version text ("Pro 12.0"); release_date:
    the format's stamp as a datetime.date (None when its text does not read
    as a date); release_date_text: the stamp as stored ("25Jan11"); size:
    the file's size in bytes.
    """
    name: str
    generation: int
    version: str
    release_date: Optional[object]
    release_date_text: str
    size: int


class Field(NamedTuple):
    """A field of a table.

    name: as records name it (made unique within the table, as the export
    does); type: "text", "number", "date", "time", "timestamp", "container"
    or "unknown"; kind: "normal", "calculation", "summary" or "unknown";
    is_global: one value for the whole table (see Table.globals);
    repetitions: the repetitions declared (1: not repeating).
    """
    name: str
    type: str
    kind: str
    is_global: bool
    repetitions: int


def open(source, *, date_order=None, salvage=False):
    """Open a database file and return a Database (a context manager).

    source: a path (str or os.PathLike), the file's contents as bytes (or
    bytearray, memoryview), or a binary file object (read whole into memory).
    date_order: "mdy" or "dmy" to read every date of the file in that order;
    None (default): the order the file's values show.
    salvage: open a damaged file as far as it can be read and read past its
    damage (as quarn export --salvage).

    Raises OpenError, NotADatabase, Damaged (Truncated), Unsupported or
    Error with the quarn command's words.
    """
    if isinstance(source, (bytes, bytearray, memoryview)):
        data, display = bytes(source), "(bytes)"
    elif hasattr(source, "read"):
        data = source.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("quarn.open needs a binary file object")
        data = bytes(data)
        name = getattr(source, "name", None)
        display = name if isinstance(name, str) else "(stream)"
    else:
        data, display = None, os.fsdecode(os.fspath(source))
    native = _quarn.NativeDatabase(data if data is not None else display, display,
                                   date_order, salvage)
    return Database(native, display, data, date_order, salvage)


class Database:
    """An open database file: its header facts, tables, and the export.

    Use as a context manager, or call close(). Tables, records and
    containers read from the file while it is open.
    """

    def __init__(self, native, display, data, date_order, salvage):
        self._native = native
        self._display = display
        self._data = data
        self._date_order = date_order
        self._salvage = salvage
        self._tables = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<quarn.Database {self._display!r} ({state})>"

    @property
    def name(self):
        """The file as messages name it: the path given, "(bytes)" or the
        file object's name."""
        return self._display

    @property
    def closed(self):
        """True once close() was called."""
        return self._native.closed

    def close(self):
        """Release the file. Walks already running go on with handles of
        their own; new questions raise ClosedError."""
        self._native.close()

    @property
    def info(self):
        """The header's facts as an Info: generation, version, release_date
        (the format's stamp), size..."""
        return Info(**self._native.info())

    @property
    def tables(self):
        """The tables as a list of Table, in the file's order. A table that
        holds records but has no name in the file is listed as
        "table_" and its key ("table_131"), as the export names it."""
        if self._tables is None:
            self._tables = [Table(self, index, name) for index, name in self._native.tables()]
        else:
            self._native.tables()  # raises ClosedError once closed
        return list(self._tables)

    def __getitem__(self, name):
        for table in self.tables:
            if table.name == name:
                return table
        raise UnknownTable(f'{self._display}: no table named "{name}"')

    def __contains__(self, name):
        return any(table.name == name for table in self.tables)

    def __iter__(self):
        return iter(self.tables)

    def export(self, output, to=None, tables=None, **options):
        """Export the file as `quarn export` does, in this process.

        output: the file, folder or connection to write (as OUTPUT);
        to: "sqlite", "csv", "json", "jsonl", "xlsx" or "postgres" (None:
        by the output's extension); tables: names of the tables (None:
        every table). options, as the command's: containers (a folder),
        text, record_id, date_order ("mdy"/"dmy"; default: the order given
        to open), strict, force, schema, summary (a path), salvage
        (default: as opened), constraints.

        Returns a dict: status (0, or 3 when salvage wrote with losses),
        written (the paths put in place), warnings, losses, tables (name,
        records, values). Raises Error (or a subclass) with the export's
        message on failure; nothing is left behind then.
        """
        known = {"containers", "text", "record_id", "date_order", "strict", "force",
                 "schema", "summary", "salvage", "constraints"}
        unknown = set(options) - known
        if unknown:
            raise TypeError("export() got unknown options: " + ", ".join(sorted(unknown)))
        options.setdefault("date_order", self._date_order)
        options.setdefault("salvage", self._salvage)
        for key in ("containers", "summary"):
            if options.get(key) is not None:
                options[key] = os.fsdecode(os.fspath(options[key]))
        tables = [tables] if isinstance(tables, str) else list(tables or [])
        output = os.fsdecode(os.fspath(output))
        if self.closed:
            raise ClosedError(f"{self._display}: the database is closed")
        if self._data is None:
            return _quarn.run_export(self._display, output, to, tables, **options)
        # the export reads a path: the contents go to a temporary file,
        # which messages call by the name the database has
        suffix = {0: ".fp5", 7: ".fp7"}.get(self.info.generation, ".fmp12")
        with tempfile.TemporaryDirectory(prefix="quarn-") as folder:
            path = os.path.join(folder, "input" + suffix)
            with io.open(path, "wb") as f:
                f.write(self._data)
            try:
                return _quarn.run_export(path, output, to, tables, **options)
            except Error as error:
                raise type(error)(str(error).replace(path, self._display)) from None


class Table:
    """A table of an open Database: its fields, global values, records."""

    def __init__(self, database, index, name):
        self._db = database
        self.index = index
        """The table's number in the file (1-based)."""
        self.name = name
        """The table's name, as the export names it."""

    def __repr__(self):
        return f"<quarn.Table {self.name!r}>"

    @property
    def fields(self):
        """The fields as a list of Field, in the file's order."""
        return [Field(*f) for f in self._db._native.fields(self.index)]

    def count(self):
        """The number of records the table holds (every one the file holds,
        also those without values), counted without reading values."""
        return self._db._native.count(self.index)

    @property
    def globals(self):
        """The global fields' values: a dict field name -> value (typed as
        records are), for the fields that hold one. Every record holds them
        too."""
        walk = self._db._native.walk(self._db, self.index, True, False, True)
        try:
            batch = walk.next_batch()
        finally:
            walk.close()
        if not batch:
            return {}
        return {name: value for name, value in batch[0].items()
                if value is not None and not (isinstance(value, list) and all(v is None for v in value))}

    def records(self, typed=True, record_id=False):
        """Iterate over the records as dicts, field name -> value.

        typed=True: values typed as the module's help says (int, float,
        Decimal, date, time, datetime, Container, lists for repeating
        fields); typed=False: the texts as stored (containers still come as
        Container). record_id=True: a first key "record_id" (renamed when a
        field has that name) with the record's id in the file.

        The walk streams: a few hundred records are read ahead, whatever
        the table's size. Leaving the loop (break, close(), the iterator
        collected) stops it. An error of the file is raised at the record
        where the walk met it, after the records before it.
        """
        walk = self._db._native.walk(self._db, self.index, bool(typed), bool(record_id), False)
        try:
            while True:
                batch = walk.next_batch()
                if batch is None:
                    return
                yield from batch
        finally:
            walk.close()

    def to_pandas(self, typed=True, record_id=False):
        """The records as a pandas DataFrame, one column per used
        repetition as the CSV export has them ("Name", "Name[2]", ...).

        Columns are typed: Int64 for integers (nullable), float64 for
        numbers with a fraction, datetime64[ns] for dates and timestamps
        (from 1678 to 2261), object otherwise (texts, times, Decimal,
        Container, and any column whose values mix those). Raises
        ImportError when pandas cannot be imported.
        """
        try:
            import numpy as np
            import pandas as pd
        except ImportError as error:
            raise ImportError("Table.to_pandas needs pandas (Debian: python3-pandas): " + str(error)) from error
        walk = self._db._native.walk(self._db, self.index, bool(typed), bool(record_id), False)
        try:
            columns = walk.columns()
        finally:
            walk.close()
        data = {}
        for name, dtype, values, mask in columns:
            if dtype == "Int64":
                data[name] = pd.arrays.IntegerArray(np.frombuffer(values, dtype=np.int64),
                                                    np.frombuffer(mask, dtype=np.bool_))
            elif dtype == "float64":
                data[name] = np.frombuffer(values, dtype=np.float64)
            elif dtype == "datetime64[ns]":
                data[name] = np.frombuffer(values, dtype=np.int64).view("datetime64[ns]")
            else:
                array = np.empty(len(values), dtype=object)
                array[:] = values
                data[name] = array
        return pd.DataFrame(data, columns=[c[0] for c in columns], copy=False)


class Container:
    """A container value: the file or picture a container field holds.

    media_type: "image/jpeg", "application/pdf", ... (by the stream's tag,
    else the stored name's extension); stream: the main stream's tag
    ("JPEG", "PDF", "FILE"); name: the stored file name or None; size: the
    main stream's length in bytes. read() returns the bytes, save(path)
    writes them to a file, open() gives a file object that reads them in
    pieces. The bytes are read from the file when asked for, while its
    Database is open.
    """
    __slots__ = ("_db", "_table", "_key", "stream", "media_type", "size", "name")

    def __init__(self, database, table, key, stream, media_type, size, name):
        self._db = database
        self._table = table
        self._key = key
        self.stream = stream
        self.media_type = media_type
        self.size = size
        self.name = name

    def __repr__(self):
        name = f" {self.name!r}" if self.name else ""
        return f"<quarn.Container{name} {self.media_type} {self.size} bytes>"

    def __eq__(self, other):
        if not isinstance(other, Container):
            return NotImplemented
        return (self._db is other._db and self._table == other._table and self._key == other._key)

    def __hash__(self):
        return hash((id(self._db), self._table, self._key))

    def _missing(self):
        return Error(f"{self._db.name}: the container is not in the file's store")

    def read(self):
        """The main stream's bytes."""
        data = self._db._native.read_container(self._table, self._key)
        if data is None:
            raise self._missing()
        return data

    def save(self, path):
        """Write the main stream's bytes to path (replaced when it exists),
        without holding them in memory."""
        if not self._db._native.save_container(self._table, self._key, os.fsdecode(os.fspath(path))):
            raise self._missing()

    def open(self):
        """A binary file object (io.BufferedReader) reading the main stream
        in pieces as it is read. Close it (or use it with `with`)."""
        return io.BufferedReader(_ContainerRaw(self._db._native.open_container(self._table, self._key)))


class _ContainerRaw(io.RawIOBase):
    """The pieces of a container's stream as a raw file object."""

    def __init__(self, stream):
        self._stream = stream
        self._pending = memoryview(b"")
        self._end = False
        self._position = 0

    def readable(self):
        return True

    def tell(self):
        """Bytes of the stream read so far (the stream cannot seek)."""
        return self._position

    def readinto(self, buffer):
        if not self._pending and not self._end:
            self._pending = memoryview(self._stream.read_piece())
            if not self._pending:
                self._end = True
        n = min(len(buffer), len(self._pending))
        buffer[:n] = self._pending[:n]
        self._pending = self._pending[n:]
        self._position += n
        return n

    def close(self):
        if not self.closed:
            self._stream.close()
        super().close()
