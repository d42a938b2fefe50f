/*
 * format_sqlite.h: the SQL that the SQLite format of quarn export runs, for
 * quarn schema --sql to print.
 */
#ifndef QUARN_EXPORT_FORMAT_SQLITE_H
#define QUARN_EXPORT_FORMAT_SQLITE_H

#include "format.h"

#include <string>
#include <vector>

namespace qexport {

/* Names of the SQL tables of the plans, in order: each table's name, made
 * unique regardless of case, with names SQLite keeps for itself
 * ("sqlite_...") prefixed by "_". */
std::vector<std::string> sqlite_table_names(const std::vector<TablePlan> &plans);

/* What a schema adds to a CREATE TABLE statement: per column (in the
 * order of columns) the text after its type (" NOT NULL UNIQUE"; empty
 * for none), and table constraints after the columns ("FOREIGN KEY ..."). */
struct SqliteTableExtras {
    std::vector<std::string> column;
    std::vector<std::string> table;
};

/* The CREATE TABLE statement of a planned table under its SQL name, and
 * its columns as SQL names: a field's name, "Name_2", "Name_3", ... for
 * its further repetitions, "Name_K_on" for an overflow column from
 * repetition K, the record id's name (an INTEGER PRIMARY KEY); spaces
 * turned into "_", made unique regardless of case. *sql is empty when the
 * table has no column at all (no fields, no record id): SQLite cannot
 * create such a table. Fails (false, *failure set) when the table has more
 * fields than SQLite's column limit. extras, when given, are added as
 * SqliteTableExtras says. */
bool sqlite_create_table(const TablePlan &plan, const std::string &table_name, std::string *sql,
                         std::vector<FlatColumn> *columns, std::vector<std::string> *column_names,
                         std::vector<std::string> *overflowed, Failure *failure,
                         const SqliteTableExtras *extras = nullptr);

} // namespace qexport

#endif
