/*
 * The design's SQL (design_sql.h) on a writer-built file and a design built
 * by hand for it: which constraints the stored values allow and what the
 * comments say when they do not, the SQLite schema loaded into SQLite and
 * filled with the export's own rows under its constraints, the PostgreSQL
 * schema loaded into the test server, and export --to postgres with the
 * constraints added to the live load (read back from the server's
 * catalogue). Then quarn schema --sql's command line and, on the shared
 * files, that every form of it loads.
 */
#include "design_sql.h"
#include "export.h"
#include "postgres.h"
#include "quarn_support.h"
#include "source.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <deque>

namespace {

using namespace qq;
using qdesign::SqlDialect;

/* Customers (id number, name text, code text, ref text) and Invoices (id
 * number, customer_id number, customer_name text). One customer has no
 * name and two share code "A"; one invoice names a customer that is not
 * there by name. */
qw::Database shop_database() {
    qw::Database db;
    // Generation v12 here matches the generation 12 that HandDesign::done writes into the
    // hand-made design.
    db.header.generation = Generation::v12;
    qw::Table customers;
    customers.name = "Customers";
    customers.columns = {typed_column("id", QUARN_TYPE_NUMBER), typed_column("name", QUARN_TYPE_TEXT),
                         typed_column("code", QUARN_TYPE_TEXT), typed_column("ref", QUARN_TYPE_TEXT)};
    const auto customer = [](const char *id, const char *name, const char *code, const char *ref) {
        qw::Record r;
        r.values = {value(1, id)};
        // Customer 2 gets no value for column 2 at all, rather than an empty text, which is what
        // makes Customers.name break its not-empty validation.
        if (*name) r.values.push_back(value(2, name));
        r.values.push_back(value(3, code));
        r.values.push_back(value(4, ref));
        return r;
    };
    // Customers 1 and 3 share code "A", so UNIQUE on code is dropped. The refs OBJ01 to OBJ03 sit
    // below the serial's next value OBJ04.
    customers.records = {customer("1", "Ann", "A", "OBJ01"), customer("2", "", "B", "OBJ02"),
                         customer("3", "Cy", "A", "OBJ03")};
    qw::Table invoices;
    invoices.name = "Invoices";
    // The column name "customer id" has a space; the tests expect it in the SQL as customer_id,
    // beside a separate customer_name column.
    invoices.columns = {typed_column("id", QUARN_TYPE_NUMBER), typed_column("customer id", QUARN_TYPE_NUMBER),
                        typed_column("customer_name", QUARN_TYPE_TEXT)};
    const auto invoice = [](const char *id, const char *customer_id, const char *name) {
        qw::Record r;
        r.values = {value(1, id), value(2, customer_id), value(3, name)};
        return r;
    };
    // The customer ids 1, 1 and 2 all exist in Customers, so this foreign key holds. The repeated
    // 1 is what the reversed relationship trips over. Invoice ids 10 to 12 match no customer id,
    // and "Zed" names no customer.
    invoices.records = {invoice("10", "1", "Ann"), invoice("11", "1", "Zed"), invoice("12", "2", "Cy")};
    db.tables = {customers, invoices};
    return db;
}

/* A design for the planned tables, built by hand: every array lives in a
 * deque so that the pointers into it stay put. */
struct HandDesign {
    // Filled with pointers and counts only by done().
    quarn_design_t design{};
    // A plain vector is enough here and for occurrences, relationships and sources, because done()
    // takes their data pointers only after every push. Relationships point into predicates as each
    // one is added, so predicates need a deque; its push_back keeps earlier elements in place.
    std::vector<quarn_table_design_t> tables;
    std::deque<std::vector<quarn_field_design_t>> fields;
    std::vector<quarn_table_occurrence_t> occurrences;
    std::vector<quarn_relationship_t> relationships;
    std::deque<std::vector<quarn_predicate_t>> predicates;
    std::vector<quarn_data_source_t> sources;

    /* The tables and fields as planned (their indexes and names). */
    explicit HandDesign(const std::vector<qexport::TablePlan> &plans) {
        for (const qexport::TablePlan &plan : plans) {
            std::vector<quarn_field_design_t> list;
            for (const qexport::FieldPlan &field : plan.fields) {
                quarn_field_design_t f{};
                f.field = field.field;
                f.name = field.field.name;
                f.stored = 1;
                list.push_back(f);
            }
            fields.push_back(list);
            quarn_table_design_t t{};
            t.index = plan.table.index;
            t.name = plan.table.name;
            tables.push_back(t);
        }
    }
    // Positions are into the plan order, not file field indexes. The returned reference stays
    // valid across later pushes to the fields deque.
    quarn_field_design_t &field(size_t table, size_t field) { return fields[table][field]; }
    /* an occurrence of planned table t (or of data source `source`) */
    int32_t occurrence(const char *name, int32_t table, int32_t source = 0) {
        quarn_table_occurrence_t o{};
        // Ids count from 1 in order of addition: the first occurrence is 1, the third is 3.
        o.id = static_cast<int32_t>(occurrences.size() + 1);
        o.name = name;
        o.table = table;
        o.data_source = source;
        // Layout only: occurrences are spaced 200 apart, so the first is at 50, the second at 250
        // and the third at 450.
        o.left = 50.0f + 200.0f * static_cast<float>(occurrences.size());
        o.top = 40;
        o.width = 150;
        o.height = 90;
        o.red = 0x20, o.green = 0x40, o.blue = 0x90;
        occurrences.push_back(o);
        return o.id;
    }
    // The predicates are moved into the deque first, so the relationship can point at their final
    // home. Relationship ids also count from 1.
    void relate(int32_t left, int32_t right, std::vector<quarn_predicate_t> list) {
        predicates.push_back(std::move(list));
        quarn_relationship_t r{};
        r.id = static_cast<int32_t>(relationships.size() + 1);
        r.left = left;
        r.right = right;
        r.predicate_count = static_cast<uint32_t>(predicates.back().size());
        r.predicates = predicates.back().data();
        relationships.push_back(r);
    }
    // Must come after the last occurrence(), relate() or sources push, since a later push can move
    // the vectors' storage. It returns the member design, so anything built from it must not
    // outlive this HandDesign.
    const quarn_design_t &done() {
        for (size_t t = 0; t < tables.size(); t++) {
            tables[t].fields = fields[t].data();
            tables[t].field_count = static_cast<uint32_t>(fields[t].size());
        }
        design.generation = 12;
        design.table_count = static_cast<uint32_t>(tables.size());
        design.tables = tables.data();
        design.table_occurrence_count = static_cast<uint32_t>(occurrences.size());
        design.table_occurrences = occurrences.data();
        design.relationship_count = static_cast<uint32_t>(relationships.size());
        design.relationships = relationships.data();
        design.data_source_count = static_cast<uint32_t>(sources.size());
        design.data_sources = sources.data();
        return design;
    }
};

/* The shop's design: Customers.id validated not empty and unique and a
 * serial number (next 4); name validated not empty (one is empty), with a
 * comment; code validated unique (A repeats); ref a prefixed serial;
 * Invoices.id validated unique and given a formula. Relationships, as
 * FileMaker keeps them (left, right): Invoices::customer id =
 * Customers::id (a foreign key); the same the other way round (the right
 * side repeats); Invoices::customer_name = Customers::name (the right side
 * has an empty value); a "<" one; Invoices::id = Customers::id (no invoice
 * id is a customer's); one to another file's table. */
void shop_design(HandDesign &d, const std::vector<qexport::TablePlan> &plans) {
    // Position (0, 0) is Customers.id, because the plans keep the file's table and column order.
    quarn_field_design_t &id = d.field(0, 0);
    id.validation = QUARN_VALIDATE_NOT_EMPTY | QUARN_VALIDATE_UNIQUE;
    id.auto_enter = QUARN_AUTO_ENTER_SERIAL;
    id.serial_next = "4";
    d.field(0, 1).validation = QUARN_VALIDATE_NOT_EMPTY;
    d.field(0, 1).comment = "the customer's name,\nas on the letter";
    d.field(0, 2).validation = QUARN_VALIDATE_UNIQUE;
    d.field(0, 3).auto_enter = QUARN_AUTO_ENTER_SERIAL;
    d.field(0, 3).serial_next = "OBJ04";
    d.field(1, 0).validation = QUARN_VALIDATE_UNIQUE;
    d.field(1, 0).formula = "Get ( RecordID ) // 'n'";
    // c and i are the tables' indexes in the file. Occurrences name tables by these, not by plan
    // position.
    const int32_t c = plans[0].table.index, i = plans[1].table.index;
    const int32_t customers = d.occurrence("Customers", c), invoices = d.occurrence("Invoices", i);
    // A second data source with id 1. The occurrence below uses its table 1, so one side of the
    // last relationship lies outside this file.
    d.sources.push_back({1, "Other", 0, nullptr});
    const int32_t other = d.occurrence("Elsewhere", 1, 1);
    // Predicates name fields by their index in the file, so plan positions are turned into those
    // indexes here.
    const auto f = [&](size_t table, size_t field) { return plans[table].fields[field].field.index; };
    // The one relationship expected to become a FOREIGN KEY. The later ones produce kShopNotes[2]
    // onward, in this same order.
    d.relate(invoices, customers, {{QUARN_OPERATOR_EQUAL, f(1, 1), f(0, 0)}});
    // Reversed, Invoices.customer id is the right side, and its value 1 appears twice: one repeat.
    d.relate(customers, invoices, {{QUARN_OPERATOR_EQUAL, f(0, 0), f(1, 1)}});
    d.relate(invoices, customers, {{QUARN_OPERATOR_EQUAL, f(1, 2), f(0, 1)}});
    d.relate(invoices, customers, {{QUARN_OPERATOR_LESS, f(1, 1), f(0, 0)}});
    d.relate(invoices, customers, {{QUARN_OPERATOR_EQUAL, f(1, 0), f(0, 0)}});
    // Right field 1 belongs to the other file's table, which this file cannot check.
    d.relate(invoices, other, {{QUARN_OPERATOR_EQUAL, f(1, 1), 1}});
}

/* The notes that every dialect writes for the shop. */
const std::vector<std::string> kShopNotes = {
    "\"name\": validated not empty, but 1 record has no value: NOT NULL left out",
    "\"code\": validated unique, but 1 stored value repeats: UNIQUE left out",
    "Customers::id = Invoices::customer id: the right side's values repeat (1 time): no FOREIGN KEY",
    "Invoices::customer_name = Customers::name: 1 record of Customers has no value on the right side: no FOREIGN KEY",
    "Invoices::customer id < Customers::id: compares by other than =: no FOREIGN KEY",
    "Invoices::id = Customers::id: 3 values of Invoices match no record of Customers: no FOREIGN KEY",
    "Invoices::customer id = Elsewhere::field 1: a side is not a table of this file: no FOREIGN KEY",
};

// Members are declared in the order load builds them, so they are destroyed in the reverse order:
// check before index, and index before hand.
class DesignSql : public ::testing::Test {
  protected:
    /* Opens the shop, plans it for the dialect, checks its values against
     * the hand-made design and decides. */
    void load(SqlDialect dialect) {
        // Writes the shop database into the temporary directory and keeps its path for later
        // export runs.
        path = write_input(dir, "shop", shop_database());
        std::string error;
        ASSERT_TRUE(source.open(path, &error)) << error;
        std::vector<const quarn_table_t *> tables;
        // Plans every table the opened file has, in the source's own order.
        for (uint64_t t = 0; t < source.tables().count; t++) tables.push_back(&source.tables().tables[t]);
        qexport::SourceOptions options;
        // Set only for the PostgreSQL dialect, so the plans depend on the dialect that load is
        // given.
        options.numbers_by_field = dialect == SqlDialect::postgres;
        qexport::Reporter reporter;
        // Warnings are ignored here; the checks look at rules and notes instead.
        reporter.warn = [](const std::string &) {};
        qexport::Failure failure;
        ASSERT_TRUE(source.plan(tables, options, reporter, &plans, &failure)) << failure.message;
        ASSERT_EQ(plans.size(), 2u);
        // The hand design is built from the plans just made, so its field indexes are the file's.
        hand = std::make_unique<HandDesign>(plans);
        shop_design(*hand, plans);
        index = std::make_unique<qdesign::DesignIndex>(hand->done());
        check = std::make_unique<qdesign::DataCheck>(*index);
        // Reads every stored value into check. decide_rules then weighs the design's validations
        // against what the data holds.
        ASSERT_TRUE(qdesign::check_data(source, plans, *check, &failure)) << failure.message;
        rules = qdesign::decide_rules(*index, plans, *check, dialect);
    }

    qt::TempDir dir;
    std::string path;
    qexport::Source source;
    std::vector<qexport::TablePlan> plans;
    std::unique_ptr<HandDesign> hand;
    std::unique_ptr<qdesign::DesignIndex> index;
    std::unique_ptr<qdesign::DataCheck> check;
    qdesign::Rules rules;
};

TEST_F(DesignSql, RulesFollowTheStoredValues) {
    // load uses ASSERTs, which return only from load itself; wrapping the call stops the test when
    // one of them fails.
    ASSERT_NO_FATAL_FAILURE(load(SqlDialect::postgres));
    const auto &customers = rules.tables[0].fields, &invoices = rules.tables[1].fields;
    struct Case {
        const char *what;
        const qdesign::FieldRule &rule;
        bool not_null, unique;
        const char *sequence;
    } cases[] = {
        {"Customers.id: complies", customers[0], true, true, "4"},
        {"Customers.name: one empty", customers[1], false, false, ""},
        {"Customers.code: A twice", customers[2], false, false, ""},
        {"Customers.ref: prefixed serial", customers[3], false, false, ""},
        {"Invoices.id: unique", invoices[0], false, true, ""},
        {"Invoices.customer id: no validation", invoices[1], false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rule.not_null, c.not_null);
        EXPECT_EQ(c.rule.unique, c.unique);
        EXPECT_EQ(c.rule.sequence_start, c.sequence);
    }
    EXPECT_EQ(customers[3].notes, (std::vector<std::string>{"\"ref\": serial number, next value OBJ04: no sequence "
                                                            "(not a plain number)"}));
    EXPECT_EQ(customers[1].comment, "the customer's name,\nas on the letter");
    // A field's formula becomes a comment of the form "Calculation: " plus the formula text, kept
    // as written even though it contains "//".
    EXPECT_EQ(invoices[0].comment, "Calculation: Get ( RecordID ) // 'n'");
    // Of the six relationships only the first survives. It lives on the child table, Invoices,
    // with field positions, not file indexes: customer id is position 1 and Customers.id is
    // position 0.
    ASSERT_EQ(rules.tables[1].keys.size(), 1u) << "one FOREIGN KEY: Invoices::customer id = Customers::id";
    EXPECT_EQ(rules.tables[1].keys[0].parent, 0u);
    EXPECT_EQ(rules.tables[1].keys[0].fields, (std::vector<size_t>{1}));
    EXPECT_EQ(rules.tables[1].keys[0].parent_fields, (std::vector<size_t>{0}));
    // The parent's key already has a UNIQUE column, so no extra unique set is needed for the
    // foreign key to reference.
    EXPECT_TRUE(rules.tables[0].unique_sets.empty()) << "Customers.id is UNIQUE already";
    // The two field notes stay on their field rules; only the five relationship notes are
    // collected here.
    EXPECT_EQ(rules.relationship_notes, std::vector<std::string>(kShopNotes.begin() + 2, kShopNotes.end()));
}

TEST_F(DesignSql, ValuesHashByFieldAndLength) {
    qexport::Record a, b, empty;
    // Each field holds a single cell. An empty text stands for a null cell, which has no value.
    const auto cell = [](const char *text) {
        qexport::Cell c;
        c.type = *text ? qexport::CellType::text : qexport::CellType::null;
        c.text = text;
        return std::vector<qexport::Cell>{c};
    };
    a.fields = {cell("ab"), cell("c")};
    b.fields = {cell("a"), cell("bc")};
    empty.fields = {cell("ab"), cell("")};
    uint64_t ha = 0, hb = 0, h = 0;
    ASSERT_TRUE(qdesign::DataCheck::hash_values(a, {0, 1}, &ha));
    ASSERT_TRUE(qdesign::DataCheck::hash_values(b, {0, 1}, &hb));
    // Both records concatenate to "abc", so the hash must also take each value's length into
    // account to tell them apart.
    EXPECT_NE(ha, hb) << "the same bytes cut differently are other values";
    // A null in any chosen field makes hash_values fail, so such a record never counts as a key.
    EXPECT_FALSE(qdesign::DataCheck::hash_values(empty, {0, 1}, &h)) << "one field without a value";
    ASSERT_TRUE(qdesign::DataCheck::hash_values(empty, {0}, &h));
    uint64_t h2 = 0;
    ASSERT_TRUE(qdesign::DataCheck::hash_values(a, {0}, &h2));
    // Fields outside the list are not hashed: both records hash the same "ab" in field 0.
    EXPECT_EQ(h, h2);
}

/* One text field validated unique, fed values straight: what each set of
 * values allows. */
TEST(DesignSqlRules, UniqueByTheValues) {
    // A one-table plan with one plain, unrepeated field, built without a file. Both indexes are 1.
    qexport::TablePlan plan;
    plan.table.index = 1;
    plan.fields.resize(1);
    plan.fields[0].field.index = 1;
    plan.fields[0].field.kind = QUARN_KIND_NORMAL;
    plan.fields[0].field.repetitions = 1;
    plan.fields[0].name = "code";
    struct Case {
        const char *what;
        std::vector<std::string> values; /* "" for no value */
        bool unique;
        std::string note;
    } cases[] = {
        {"distinct", {"a", "b", "A"}, true, ""},
        {"no records", {}, true, ""},
        {"empty values are not repeats", {"a", "", ""}, true, ""},
        {"a repeat", {"a", "b", "a", "a"}, false, "\"code\": validated unique, but 2 stored values repeat: UNIQUE left out"},
        {"too long for an index", {std::string(2001, 'x'), "b"}, false,
         "\"code\": validated unique, but a stored value is 2001 bytes long, too long for an index: UNIQUE left out"},
        {"as long as an index takes", {std::string(2000, 'x')}, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh design, index and check for every case, so no values carry over between cases.
        HandDesign hand({plan});
        hand.field(0, 0).validation = QUARN_VALIDATE_UNIQUE;
        const qdesign::DesignIndex index(hand.done());
        qdesign::DataCheck check(index);
        // The required call order is begin_table, then one record() per row, then end_table,
        // before decide_rules reads the check.
        check.begin_table(plan);
        for (const std::string &text : c.values) {
            qexport::Record record;
            qexport::Cell cell;
            cell.type = text.empty() ? qexport::CellType::null : qexport::CellType::text;
            cell.text = text;
            record.fields = {{cell}};
            check.record(record);
        }
        check.end_table();
        const qdesign::Rules rules = qdesign::decide_rules(index, {plan}, check, SqlDialect::postgres);
        EXPECT_EQ(rules.tables[0].fields[0].unique, c.unique);
        EXPECT_EQ(rules.tables[0].fields[0].notes,
                  c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
    }
}

/* The SQLite schema loads, and the export's own rows go into it with
 * foreign keys enforced: every constraint written holds for the data. */
TEST_F(DesignSql, SqliteSchemaHoldsTheExportedRows) {
    ASSERT_NO_FATAL_FAILURE(load(SqlDialect::sqlite));
    std::string text;
    qexport::Failure failure;
    ASSERT_TRUE(qdesign::sqlite_schema_text(*index, plans, rules, &text, &failure)) << failure.message;
    // Every note, field or relationship, appears as its own "-- " line in the SQLite text.
    for (const std::string &note : kShopNotes) EXPECT_NE(text.find("-- " + note + "\n"), std::string::npos) << note;
    EXPECT_NE(text.find("-- \"id\": serial number, next value 4\n"), std::string::npos) << text;
    // A comment with a newline goes on over several lines; each following line starts with "--"
    // and five spaces.
    EXPECT_NE(text.find("-- \"name\": the customer's name,\n--     as on the letter\n"), std::string::npos) << text;
    EXPECT_NE(text.find("-- \"id\": Calculation: Get ( RecordID ) // 'n'\n"), std::string::npos) << text;

    const std::string exported = dir.file("shop.sqlite");
    // The real export of the same file supplies the rows that must fit the schema.
    const qt::RunResult r = qq::quarn({"export", path, exported});
    ASSERT_EQ(r.status, 0) << r.err;
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    // The in-memory database is closed with sqlite3_close when the test returns, whichever way it
    // returns.
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close);
    char *message = nullptr;
    ASSERT_EQ(sqlite3_exec(db.get(), text.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message << "\n" << text;
    // foreign_keys is switched on before the inserts so that SQLite enforces the key row by row.
    // SELECT * relies on the export and the schema having the same column order.
    const std::string fill = "PRAGMA foreign_keys = ON; ATTACH '" + exported +
                             "' AS d; INSERT INTO main.\"Customers\" SELECT * FROM d.\"Customers\"; "
                             "INSERT INTO main.\"Invoices\" SELECT * FROM d.\"Invoices\";";
    ASSERT_EQ(sqlite3_exec(db.get(), fill.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
    // Joins each row's columns with "|" and shows NULL as "NULL". A failed prepare leaves
    // statement null, so the loop is skipped and no rows are returned.
    const auto rows = [&](const std::string &sql) {
        std::vector<std::string> out;
        sqlite3_stmt *statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        while (statement && sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(statement); c++) {
                const unsigned char *v = sqlite3_column_text(statement, c);
                row += (c ? "|" : "") + std::string(v ? reinterpret_cast<const char *>(v) : "NULL");
            }
            out.push_back(row);
        }
        sqlite3_finalize(statement);
        return out;
    };
    // Only id is NOT NULL; name lost NOT NULL to customer 2's missing value.
    EXPECT_EQ(rows("SELECT name, \"notnull\" FROM pragma_table_info('Customers')"),
              (std::vector<std::string>{"id|1", "name|0", "code|0", "ref|0"}));
    // The only index on Customers is the unique one on id, since code's UNIQUE was dropped.
    EXPECT_EQ(rows("SELECT l.\"unique\", i.name FROM pragma_index_list('Customers') l, pragma_index_info(l.name) i"),
              (std::vector<std::string>{"1|id"}));
    EXPECT_EQ(rows("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('Invoices')"),
              (std::vector<std::string>{"Customers|customer_id|id"}));
    EXPECT_EQ(rows("SELECT count(*) FROM \"Invoices\""), (std::vector<std::string>{"3"}));
    // An empty foreign_key_check means no inserted invoice points at a missing customer.
    EXPECT_TRUE(rows("PRAGMA foreign_key_check").empty());
}

/* A connection to the test server. */
class Pg {
  public:
    // A failed connection marks the test failed but still builds the object, so later queries fail
    // too instead of crashing the test.
    explicit Pg(const std::string &conninfo) : connection_(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(connection_) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(connection_);
    }
    ~Pg() { PQfinish(connection_); }
    // Each object owns its connection and finishes it once, so copying is forbidden.
    Pg(const Pg &) = delete;
    Pg &operator=(const Pg &) = delete;
    /* Each row's values joined by "|"; a failure fails the test. */
    std::vector<std::string> rows(const std::string &sql) {
        std::vector<std::string> out;
        // With several statements in one string, PQexec returns the result of the last. COMMAND_OK
        // covers statements that return no rows.
        PGresult *result = PQexec(connection_, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            ADD_FAILURE() << sql.substr(0, 400) << ": " << PQresultErrorMessage(result);
        // Only a result with rows contributes; on an error or a command the list stays empty.
        for (int r = 0; status == PGRES_TUPLES_OK && r < PQntuples(result); r++) {
            std::string row;
            for (int c = 0; c < PQnfields(result); c++)
                row += (c ? "|" : "") + std::string(PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c));
            out.push_back(row);
        }
        PQclear(result);
        return out;
    }

  private:
    PGconn *connection_;
};

/* What the catalogue shows of the shop's schema's constraints. */
void expect_shop_constraints(Pg &db, const std::string &schema) {
    // Sorted by table and then by definition. Neither code's UNIQUE nor any key from the other
    // five relationships is present.
    EXPECT_EQ(db.rows("SELECT c.relname, pg_get_constraintdef(k.oid) FROM pg_constraint k JOIN pg_class c ON "
                      "c.oid = k.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '" +
                      schema + "' ORDER BY 1, 2"),
              (std::vector<std::string>{"Customers|UNIQUE (id)",
                                        "Invoices|FOREIGN KEY (customer_id) REFERENCES " + schema +
                                            ".\"Customers\"(id)",
                                        "Invoices|UNIQUE (id)"}));
    // Only Customers.id is declared NOT NULL.
    EXPECT_EQ(db.rows("SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = '" +
                      schema + "' AND is_nullable = 'NO'"),
              (std::vector<std::string>{"Customers|id"}));
    // The sequence starts at 4, the serial's next value.
    EXPECT_EQ(db.rows("SELECT sequencename, start_value FROM pg_sequences WHERE schemaname = '" + schema + "'"),
              (std::vector<std::string>{"Customers_id_seq|4"}));
    // Column 2 of Customers is name. Its comment is the design's comment followed by the field's
    // note, on a new line.
    EXPECT_EQ(db.rows("SELECT col_description('" + schema + ".\"Customers\"'::regclass, 2)"),
              (std::vector<std::string>{"the customer's name,\nas on the letter\n\"name\": validated not empty, but 1 "
                                        "record has no value: NOT NULL left out"}));
    EXPECT_EQ(db.rows("SELECT col_description('" + schema + ".\"Invoices\"'::regclass, 1)"),
              (std::vector<std::string>{"Calculation: Get ( RecordID ) // 'n'"}));
    // The relationship notes have no single column to sit on, so they go into the schema's
    // comment.
    const std::vector<std::string> schema_comment =
        db.rows("SELECT obj_description('" + schema + "'::regnamespace, 'pg_namespace')");
    ASSERT_EQ(schema_comment.size(), 1u);
    for (size_t n = 2; n < kShopNotes.size(); n++)
        EXPECT_NE(schema_comment[0].find(kShopNotes[n]), std::string::npos) << kShopNotes[n];
    /* the sequence is the default: a new customer gets the next number */
    EXPECT_EQ(db.rows("INSERT INTO " + schema + ".\"Customers\" (name) VALUES ('New') RETURNING id"),
              (std::vector<std::string>{"4"}));
}

class DesignSqlPostgres : public DesignSql {
  protected:
    void SetUp() override {
        // Without a server the tests are skipped rather than failed.
        if (!qt::postgres_server().available())
            GTEST_SKIP() << "no PostgreSQL server for the tests: " << qt::postgres_server().why();
        ASSERT_TRUE(qt::postgres_server().create_database("design")) << qt::postgres_server().why();
    }
};

TEST_F(DesignSqlPostgres, SchemaTextLoads) {
    ASSERT_NO_FATAL_FAILURE(load(SqlDialect::postgres));
    // The schema name "shop" is given here directly; the command line takes it from the input
    // file's name.
    const std::string text = qdesign::postgres_schema_text(plans, rules, "shop");
    for (const std::string &note : kShopNotes) EXPECT_NE(text.find("-- " + note + "\n"), std::string::npos) << note;
    Pg db(qt::postgres_server().conninfo("design"));
    // The whole schema text goes in as one PQexec call; any failing statement fails the test.
    db.rows(text);
    expect_shop_constraints(db, "shop");
}

/* The export's own load with the constraints, straight into the server and
 * as a script, from the format's entry points as quarn export drives them
 * (the design is the hand-made one). */
TEST_F(DesignSqlPostgres, LiveLoadGetsTheConstraints) {
    ASSERT_NO_FATAL_FAILURE(load(SqlDialect::postgres));
    // The server load and the script load use different schemas in the same database, so the
    // second load does not meet the first one's tables.
    for (const bool to_server : {true, false}) {
        SCOPED_TRACE(to_server ? "server" : "script");
        const std::string schema = to_server ? "live" : "scripted";
        const std::string script = dir.file("load.sql");
        qexport::FormatSettings settings;
        settings.output_path = to_server ? qt::postgres_server().conninfo("design") : script;
        settings.work_path = script;
        settings.to_server = to_server;
        settings.schema = schema;
        settings.input_name = path;
        // Any warning from the format counts as a test failure.
        settings.warn = [](const std::string &text) { ADD_FAILURE() << text; };
        // The format reads its constraints from the hand-made design rather than from the file's
        // own design.
        settings.design = &hand->design;
        std::unique_ptr<qexport::Format> format = qexport::create_postgres_format(settings);
        qexport::Failure failure;
        qexport::Reporter reporter;
        reporter.warn = settings.warn;
        // The order is prepare, then each table in plan order, then finish.
        ASSERT_TRUE(format->prepare(&failure)) << failure.message;
        for (const qexport::TablePlan &plan : plans)
            ASSERT_TRUE(source.export_table(plan, *format, nullptr, reporter, &failure)) << failure.message;
        ASSERT_TRUE(format->finish(&failure)) << failure.message;
        if (!to_server) {
            // ON_ERROR_STOP makes psql exit nonzero at the first failing statement; -X skips any
            // psqlrc.
            const qt::RunResult r = qt::run(qt::postgres_server().psql(),
                                            {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                                             qt::postgres_server().conninfo("design"), "-f", script});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        Pg db(qt::postgres_server().conninfo("design"));
        // Counted before expect_shop_constraints, whose insert adds a customer (not an invoice).
        EXPECT_EQ(db.rows("SELECT count(*) FROM " + schema + ".\"Invoices\""), (std::vector<std::string>{"3"}));
        expect_shop_constraints(db, schema);
    }
}

/* quarn export --constraints of a file whose design the writer laid out:
 * Customers.id validated not empty and unique, a serial number (next 4),
 * and Invoices::customer id = Customers::id. Straight into the server and
 * as a script run by psql, the same constraints; without the option none. */
TEST_F(DesignSqlPostgres, ExportConstraintsFromTheFilesDesign) {
    qw::Database db = shop_database();
    // These writer settings are the file's own design for Customers.id, in place of a hand-made
    // one.
    qw::Column &id = db.tables[0].columns[0];
    id.definition->option_bytes = {{15, 0x18}, {11, 0x02}};
    id.options = qw::field_option_entries({.serial_next = "4"});
    qw::Design design;
    design.occurrences = {{.id = 1, .name = "Customers", .table = 1}, {.id = 2, .name = "Invoices", .table = 2}};
    // The relationship runs from occurrence 2 (Invoices) to occurrence 1 (Customers), comparing
    // field 2 with field 1: by column order, customer id and id.
    design.relationships = {{.id = 1, .left = 2, .right = 1, .predicates = {{.op = 0, .left_field = 2, .right_field = 1}}}};
    db.structure = qw::design_entries(design, Generation::v12);
    const std::string in = write_input(dir, "laid", db);
    Pg pg(qt::postgres_server().conninfo("design"));
    const std::string constraints =
        "SELECT c.relname, pg_get_constraintdef(k.oid) FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid "
        "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'laid' ORDER BY 1, 2";
    // Unlike the hand-made design, this design validates no Invoices field, so Invoices has no
    // UNIQUE.
    const std::vector<std::string> expected = {"Customers|UNIQUE (id)",
                                               "Invoices|FOREIGN KEY (customer_id) REFERENCES laid.\"Customers\"(id)"};
    const qt::RunResult direct = qq::quarn({"export", in, qt::postgres_server().uri("design"), "--constraints"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    // An empty error stream: the export with constraints produces no warnings.
    EXPECT_EQ(direct.err, "");
    EXPECT_EQ(pg.rows(constraints), expected);
    // The sequence becomes the column's default, and only id is NOT NULL.
    EXPECT_EQ(pg.rows("SELECT column_name, column_default FROM information_schema.columns WHERE table_schema = "
                      "'laid' AND is_nullable = 'NO'"),
              (std::vector<std::string>{"id|nextval('laid.\"Customers_id_seq\"'::regclass)"}));
    EXPECT_EQ(pg.rows("SELECT count(*) FROM laid.\"Invoices\""), (std::vector<std::string>{"3"}));

    const std::string script = dir.file("laid.sql");
    const qt::RunResult written = qq::quarn({"export", in, script, "--constraints", "--force"});
    ASSERT_EQ(written.status, 0) << written.err;
    // In the script, the relationship's comment line comes right before the ALTER TABLE that adds
    // its key.
    EXPECT_NE(qt::read_file(script).find("-- Invoices::customer id = Customers::id\nALTER TABLE"), std::string::npos);
    const qt::RunResult psql = qt::run(qt::postgres_server().psql(), {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                                                                      qt::postgres_server().conninfo("design"), "-f",
                                                                      script});
    ASSERT_EQ(psql.status, 0) << psql.err;
    // Running the script into the same database leaves the same constraints as the direct load.
    EXPECT_EQ(pg.rows(constraints), expected);

    const qt::RunResult plain = qq::quarn({"export", in, qt::postgres_server().uri("design"), "--force"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The same export into the server without --constraints leaves no constraints on the schema.
    EXPECT_TRUE(pg.rows(constraints).empty()) << "constraints only when asked";
}

TEST(DesignSqlCommandLine, DialectWordAndErrors) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "shop", shop_database());
    // With no dialect word, --sql writes SQLite.
    const qt::RunResult sqlite = qq::quarn({"schema", in, "--sql"});
    ASSERT_EQ(sqlite.status, 0) << sqlite.err;
    EXPECT_EQ(sqlite.out.rfind("CREATE TABLE \"Customers\" (\"id\" NUMERIC", 0), 0u) << sqlite.out;
    EXPECT_EQ(qq::quarn({"schema", in, "--sql=sqlite"}).out, sqlite.out);
    const qt::RunResult postgres = qq::quarn({"schema", "--sql", "postgres", in});
    ASSERT_EQ(postgres.status, 0) << postgres.err;
    // PostgreSQL output starts by creating a schema named after the input file, "shop". The option
    // also works before the input.
    EXPECT_EQ(postgres.out.rfind("CREATE SCHEMA \"shop\";\nCREATE TABLE \"shop\".\"Customers\" (\"id\" numeric", 0), 0u)
        << postgres.out;
    // Each form must match the output above byte for byte, including the alias "postgresql".
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"schema", in, "--sql=postgres"}, {"schema", in, "-s", "postgresql"},
          {"schema", in, "--sql", "postgres"}})
        EXPECT_EQ(qq::quarn(args).out, postgres.out) << args[2];
    struct Wrong {
        std::vector<std::string> args;
        const char *message;
    } wrongs[] = {
        {{"schema", in, "--sql=mysql"}, "quarn schema: --sql takes sqlite or postgres: mysql\n"},
        {{"schema", "--sql", "postgres"}, "quarn schema: missing INPUT\n"},
        {{"schema", in, "--graph", dir.file("g.jpg")}, "quarn schema: --graph writes .svg, .png or .dot: "},
        {{"export", in, dir.file("x.sqlite"), "--constraints"}, "quarn export: --constraints goes with PostgreSQL output\n"},
    };
    // Usage errors exit with status 2, start with the expected message and print nothing on
    // standard output. For --graph only the start of the message is checked.
    for (const Wrong &w : wrongs) {
        const qt::RunResult r = qq::quarn(w.args);
        EXPECT_EQ(r.status, 2) << w.message;
        EXPECT_EQ(r.err.rfind(w.message, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    /* a file named like a dialect, not right after --sql, is the input */
    const qt::RunResult named = qt::run(qt::tool_path("quarn"), {"schema", "postgres", "--sql"});
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.err.find("postgres"), std::string::npos) << named.err;
}

/* Every shared file: both dialects load, into SQLite and into the server. */
TEST(DesignSqlCorpus, EverySchemaLoads) {
    const std::string corpus = QUARN_CORPUS_DIR;
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "the shared files are not at " << corpus;
    const bool server = qt::postgres_server().available();
    if (server) {
        ASSERT_TRUE(qt::postgres_server().create_database("corpus")) << qt::postgres_server().why();
    }
    for (const auto &entry : std::filesystem::directory_iterator(corpus)) {
        const std::string file = entry.path().string();
        // .md files in the corpus are not inputs and are skipped.
        if (entry.path().extension() == ".md") continue;
        SCOPED_TRACE(file);
        const qt::RunResult sqlite = qq::quarn({"schema", file, "--sql"});
        ASSERT_EQ(sqlite.status, 0) << sqlite.err;
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close);
        char *message = nullptr;
        EXPECT_EQ(sqlite3_exec(db.get(), sqlite.out.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << (message ? message : "") << "\n" << sqlite.out;
        // sqlite3_free on a null message does nothing, so it is called whether or not the load
        // failed.
        sqlite3_free(message);
        if (!server) continue;
        const qt::RunResult postgres = qq::quarn({"schema", file, "--sql", "postgres"});
        ASSERT_EQ(postgres.status, 0) << postgres.err;
        Pg pg(qt::postgres_server().conninfo("corpus"));
        // Wrapped in a transaction that is rolled back, so nothing a file creates stays behind for
        // the next file's schema.
        pg.rows("BEGIN; " + postgres.out + " ROLLBACK;");
    }
    // Reached only after the SQLite loads have passed; the test is marked skipped because the
    // PostgreSQL half did not run.
    if (!server) GTEST_SKIP() << "SQLite only: no PostgreSQL server for the tests: " << qt::postgres_server().why();
}

} // namespace
