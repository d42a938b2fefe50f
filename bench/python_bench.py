"""python_bench.py: one reading of the python job of the benchmark
(bench/run.sh), which runs each mode in its own process under the runner:

    python3 python_bench.py csv       CSV_DIR    csv.reader over every CSV file
    python3 python_bench.py read_csv  CSV_DIR    pandas.read_csv of every CSV file
    python3 python_bench.py records   DATABASE   Table.records() of every table
    python3 python_bench.py to_pandas DATABASE   Table.to_pandas() of every table

CSV_DIR holds what `quarn export DATABASE CSV_DIR --to csv` wrote, one file
a table with a header line, and _globals.csv (the global values, no table's
rows), which the CSV modes leave aside. Every row or record is touched (its length is
added up), so that no mode gains by leaving values unmade. Prints one line,
tables=T rows=R cells=C; run.sh checks that every mode found the same
tables and rows (cells differ where a repeating field is one list in a
record and several columns in the CSV).
"""
import os
import sys


def csv_files(folder):
    return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                  if name.endswith(".csv") and name != "_globals.csv")


def with_csv_reader(folder):
    import csv
    tables = rows = cells = 0
    for path in csv_files(folder):
        tables += 1
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            next(reader, None)  # the header
            for row in reader:
                rows += 1
                cells += len(row)
    return tables, rows, cells


def with_read_csv(folder):
    import pandas
    tables = rows = cells = 0
    for path in csv_files(folder):
        tables += 1
        frame = pandas.read_csv(path)
        rows += len(frame)
        cells += frame.size
    return tables, rows, cells


def with_records(database):
    import quarn
    tables = rows = cells = 0
    with quarn.open(database) as db:
        for table in db.tables:
            tables += 1
            for record in table.records():
                rows += 1
                cells += len(record)
    return tables, rows, cells


def with_to_pandas(database):
    import quarn
    tables = rows = cells = 0
    with quarn.open(database) as db:
        for table in db.tables:
            tables += 1
            frame = table.to_pandas()
            rows += len(frame)
            cells += frame.size
    return tables, rows, cells


MODES = {
    "csv": with_csv_reader,
    "read_csv": with_read_csv,
    "records": with_records,
    "to_pandas": with_to_pandas,
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in MODES:
        print("usage: python_bench.py {%s} CSV_DIR|DATABASE" % "|".join(MODES), file=sys.stderr)
        return 2
    tables, rows, cells = MODES[sys.argv[1]](sys.argv[2])
    print("tables=%d rows=%d cells=%d" % (tables, rows, cells))
    return 0


sys.exit(main())
