"""Read the tables, records and containers of FileMaker Pro database files.

    import quarn
    with quarn.open("books.fp7") as db:
        for record in db["Books"].records():
            ...
"""
from ._quarn import __version__
