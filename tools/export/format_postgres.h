/*
 * format_postgres.h: what quarn export needs to know of the PostgreSQL
 * format beyond its entry points: which OUTPUT names a server rather than a
 * script file, the schema an input goes into by default, and a connection
 * as messages may show it.
 */
#ifndef QUARN_EXPORT_FORMAT_POSTGRES_H
#define QUARN_EXPORT_FORMAT_POSTGRES_H

#include "format.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qexport {

/* True for a postgresql:// or postgres:// URI. */
bool postgres_uri(std::string_view output);

/* True when output is a connection to a server: a URI, or a libpq
 * key=value connection string ("host=/run/x dbname=books"); false for a
 * path of a script file. */
bool postgres_connection(const std::string &output);

/* The schema named after an input file: the name without its extension,
 * lower case, every character outside a-z, 0-9 and "_" turned into "_",
 * "_" in front of a leading digit or of the reserved prefix "pg_", at most
 * 63 bytes; "quarn" when nothing is left. */
std::string postgres_schema_name(std::string_view file_name);

/* A connection for messages, its password left out: the password of a
 * URI's user part or its password= parameter, or a key=value string's
 * password key. */
std::string postgres_display(const std::string &connection);

/* The longest identifier PostgreSQL keeps (NAMEDATALEN - 1 bytes); longer
 * ones it cuts. */
constexpr size_t kPostgresIdentifierBytes = 63;

/* Identifiers unique regardless of ASCII case and at most 63 bytes: a
 * longer name is cut at a character boundary, and a name taken already
 * (cut or not) gets "_2", "_3", ... within the 63 bytes, so that two long
 * names never become one. Tables and sequences of one schema share one
 * such set, since PostgreSQL keeps them under one namespace. */
class PostgresNames {
  public:
    std::string take(const std::string &name);

  private:
    std::set<std::string> taken_;
};

/* The name a planned table asks for before it is made unique: its name in
 * the file, or "table N" for a table without one. */
std::string postgres_table_name(const TablePlan &plan);

/* One column of a PostgreSQL table. */
struct PostgresColumn {
    std::string name;  /* the SQL name */
    int field = -1;    /* index into TablePlan::fields; -1: the record id */
    bool array = false; /* a repeating field: one array of its repetitions */
    CellType type = CellType::text;
};

/* The columns the PostgreSQL format gives a planned table: the record id
 * (with --record-id), then one per field, its name with spaces turned into
 * "_", unique as PostgresNames makes it. */
std::vector<PostgresColumn> postgres_columns(const TablePlan &plan);

/* "numeric", "text[]", ...; "bigint" for the record id. */
std::string postgres_column_type(const PostgresColumn &column);

/* CREATE TABLE target (...) for the columns, without the ";"; target is
 * quoted already ("schema"."table"). */
std::string postgres_create_table(const std::string &target, const std::vector<PostgresColumn> &columns);

} // namespace qexport

#endif
