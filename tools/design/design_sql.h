/*
 * design_sql.h: the SQL of a file's design. What the exports create
 * (SQLite's CREATE TABLE of export --to sqlite, PostgreSQL's of export --to
 * postgres) gains what the design says and the stored values allow:
 * NOT NULL and UNIQUE where a field is validated so and every stored value
 * complies, a PostgreSQL sequence as the default of a serial number field
 * (from its next value), each field's comment and formulas as a comment,
 * and relationships as FOREIGN KEY where SQL can hold them. Whatever is
 * left out is said in an SQL comment with the reason.
 *
 * The data side is DataCheck: it sees every record of the tables that a
 * constraint concerns and keeps, per field or set of fields, the count of
 * records with no value and a 64-bit hash per value. Memory is 8 bytes per
 * record and key; two values that share a hash count as a repeat, which
 * only leaves a UNIQUE out: the safe side.
 */
#ifndef QUARN_DESIGN_SQL_H
#define QUARN_DESIGN_SQL_H

#include "design_index.h"
#include "format.h"
#include "format_postgres.h"
#include "quarn.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qexport {
class Source;
}

namespace qdesign {

enum class SqlDialect { sqlite, postgres };

/* The stored values that decide the constraints. Fed like a format:
 * begin_table, record per record, end_table. */
class DataCheck {
  public:
    explicit DataCheck(const DesignIndex &index) : index_(index) {}

    /* What was seen of one field or set of fields (positions in the
     * table's plan): records seen, records where one of them has no value,
     * and the distinct hashes of the others' values. */
    struct Key {
        std::vector<size_t> fields;
        bool hashed = false;  /* false: only empty values are counted */
        uint64_t records = 0, empty = 0;
        uint64_t repeats = 0; /* values beyond the first of an equal hash */
        uint64_t longest = 0; /* bytes of the longest value (all fields') */
        std::vector<uint64_t> hashes; /* sorted and distinct after end_table */
    };

    /* Whether any field of the table needs its values looked at. */
    bool wants(const qexport::TablePlan &plan) const;
    void begin_table(const qexport::TablePlan &plan);
    void record(const qexport::Record &record);
    void end_table();

    /* The key of a table (by its index) for these plan positions; null when
     * its values were not looked at. */
    const Key *key(int32_t table, const std::vector<size_t> &fields) const;

    /* The hash of the values of fields in a record; false when one of them
     * has no value. */
    static bool hash_values(const qexport::Record &record, const std::vector<size_t> &fields, uint64_t *hash,
                            uint64_t *bytes = nullptr);

  private:
    std::vector<Key> wanted(const qexport::TablePlan &plan) const;

    const DesignIndex &index_;
    std::map<int32_t, std::vector<Key>> tables_;
    int32_t current_ = -1;
};

/* The longest value a UNIQUE is written for: PostgreSQL's index refuses an
 * entry past about a third of its 8 kB page, failing the whole load. */
constexpr uint64_t kLongestUniqueBytes = 2000;

/* A FOREIGN KEY of a table: its fields reference the parent's, positions
 * in their plans. */
struct ForeignKey {
    size_t parent = 0; /* the parent table's position among the plans */
    std::vector<size_t> fields, parent_fields;
    std::string relationship; /* "Invoices::customer_id = Customers::id" */
};

/* What the design and the data give one field. */
struct FieldRule {
    bool not_null = false, unique = false;
    /* PostgreSQL: the sequence's first value (a serial number's next);
     * empty: none */
    std::string sequence_start;
    bool sequence_text = false; /* the column is text: nextval cast to text */
    /* what was left out, and why; a serial number SQL cannot hold */
    std::vector<std::string> notes;
    /* the field's comment and formulas, one line or more */
    std::string comment;
};

struct TableRules {
    std::vector<FieldRule> fields; /* per field of the plan */
    /* UNIQUE sets that a FOREIGN KEY of another table needs */
    std::vector<std::vector<size_t>> unique_sets;
    std::vector<ForeignKey> keys;
};

struct Rules {
    std::vector<TableRules> tables; /* per plan */
    /* relationships that did not become a FOREIGN KEY, each with why */
    std::vector<std::string> relationship_notes;
};

/* Decides every constraint for the planned tables of the dialect from the
 * design and the values check saw. */
Rules decide_rules(const DesignIndex &index, const std::vector<qexport::TablePlan> &plans, const DataCheck &check,
                   SqlDialect dialect);

/* The SQLite schema: per table its comment lines and CREATE TABLE with
 * the constraints, then the relationships left out as comments; a table
 * without columns as a comment. Table names as export --to sqlite gives
 * them. Fails (false, *failure) as sqlite_create_table does. */
bool sqlite_schema_text(const DesignIndex &index, const std::vector<qexport::TablePlan> &plans, const Rules &rules,
                        std::string *text, qexport::Failure *failure);

/* One statement of PostgreSQL with the comment lines that go before it in
 * a script; sql is empty for a comment alone. */
struct SqlStatement {
    std::vector<std::string> comment;
    std::string sql; /* without ";" */
};

/* A table as the PostgreSQL format made it. */
struct PostgresTable {
    std::string target; /* "schema"."table", quoted */
    std::string name;   /* the table's SQL name (unquoted) */
    std::vector<qexport::PostgresColumn> columns;
};

/* The statements that add the rules to loaded PostgreSQL tables (one per
 * plan): SET NOT NULL, ADD UNIQUE, sequences (their names taken from
 * names, the schema's), COMMENT ON COLUMN, the FOREIGN KEYs last, and a
 * COMMENT ON SCHEMA that lists the relationships left out. schema is
 * quoted. */
std::vector<SqlStatement> postgres_constraints(const std::string &schema, const std::vector<qexport::TablePlan> &plans,
                                               const std::vector<PostgresTable> &tables, const Rules &rules,
                                               qexport::PostgresNames &names);

/* The PostgreSQL schema for a script: CREATE SCHEMA, each table's CREATE
 * TABLE as export --to postgres makes it, then postgres_constraints; every
 * statement ends in ";" and a line break. schema unquoted. */
std::string postgres_schema_text(const std::vector<qexport::TablePlan> &plans, const Rules &rules,
                                 const std::string &schema);

/* Walks the records of the planned tables that check wants into it. */
bool check_data(qexport::Source &source, const std::vector<qexport::TablePlan> &plans, DataCheck &check,
                qexport::Failure *failure);

/* The design of the source's file, for the constraints. A design read only
 * in part is used as far as it goes, with *warning saying so (else
 * empty); null only when memory ran out. */
quarn::DesignPtr read_design(qexport::Source &source, std::string *warning);

/* What quarn schema --sql prints: the design of the source's file read,
 * the values its constraints concern checked, and the dialect's schema
 * (PostgreSQL's under schema). *warning as read_design gives it. */
bool schema_sql(qexport::Source &source, const std::vector<qexport::TablePlan> &plans, SqlDialect dialect,
                const std::string &schema, std::string *text, std::string *warning, qexport::Failure *failure);

/* A text as one line of an SQL comment: control characters (line breaks)
 * become spaces. */
std::string comment_line(std::string_view text);

} // namespace qdesign

#endif /* QUARN_DESIGN_SQL_H */
