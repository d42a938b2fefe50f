/*
 * quarn export into PostgreSQL, against a real throw-away server
 * (support/postgres.h): the typed fixture and a fixture of repeating,
 * numeric and container fields loaded both ways (straight through a URI or
 * a key=value string, and as a script run by psql -v ON_ERROR_STOP=1 -f),
 * read back through libpq: column types from information_schema.columns,
 * values, arrays with their NULLs, bytea bytes; the two ways give the same
 * rows. Then --schema, --force and an existing schema, long and clashing
 * names, a value the server refuses and an interrupt (nothing left behind),
 * the password kept out of messages, and the real files: book_list's three
 * JPEGs byte for byte from every generation, repeating's five repetitions as
 * arrays. Skipped, saying why, where no server can be run.
 */
#include "export.h"
#include "format_postgres.h"
#include "postgres.h"
#include "quarn_support.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace qq;

using Value = std::optional<std::string>;
using Rows = std::vector<std::vector<Value>>;

/* A connection to one database of the test server. */
class Db {
  public:
    explicit Db(const std::string &conninfo) : connection_(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(connection_) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(connection_);
    }
    ~Db() { PQfinish(connection_); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    /* The rows of a query; binary: every value as the server's binary
     * form (a bytea's raw bytes). */
    Rows query(const std::string &sql, bool binary = false) {
        Rows rows;
        PGresult *result = PQexecParams(connection_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, binary ? 1 : 0);
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
        } else {
            for (int r = 0; r < PQntuples(result); r++) {
                std::vector<Value> row;
                for (int c = 0; c < PQnfields(result); c++)
                    row.push_back(PQgetisnull(result, r, c)
                                      ? Value()
                                      : Value(std::string(PQgetvalue(result, r, c),
                                                          static_cast<size_t>(PQgetlength(result, r, c)))));
                rows.push_back(row);
            }
        }
        PQclear(result);
        return rows;
    }

    /* "name type" of each column of a table, type as information_schema
     * gives it (arrays by their element: "_text"). */
    std::vector<std::string> columns(const std::string &schema, const std::string &table) {
        std::vector<std::string> out;
        for (const auto &row : query("SELECT column_name, CASE WHEN data_type = 'ARRAY' THEN udt_name ELSE data_type END "
                                     "FROM information_schema.columns WHERE table_schema = '" + schema +
                                     "' AND table_name = '" + table + "' ORDER BY ordinal_position"))
            out.push_back(*row[0] + " " + *row[1]);
        return out;
    }

    void exec(const std::string &sql) {
        PGresult *result = PQexec(connection_, sql.c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK) ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
        PQclear(result);
    }

    bool schema_exists(const std::string &schema) {
        return !query("SELECT 1 FROM pg_namespace WHERE nspname = '" + schema + "'").empty();
    }

  private:
    PGconn *connection_;
};

class Postgres : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!server().available()) GTEST_SKIP() << "no PostgreSQL server for the tests: " << server().why();
        for (const char *name : {"direct", "script"}) ASSERT_TRUE(server().create_database(name)) << server().why();
    }
    static qt::PostgresServer &server() { return qt::postgres_server(); }

    /* Exports input into database "direct" through its URI. */
    qt::RunResult direct(const std::string &input, std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"export", input, server().uri("direct")};
        args.insert(args.end(), options.begin(), options.end());
        return quarn(args);
    }
    /* Writes input's script and runs it with psql into database "script";
     * the export's result (its status, its messages), then psql's when the
     * export succeeded. */
    qt::RunResult script(const std::string &input, std::vector<std::string> options = {},
                         qt::RunResult *psql = nullptr) {
        const std::string file = dir.file("load-" + std::to_string(++scripts) + ".sql");
        std::vector<std::string> args = {"export", input, file};
        args.insert(args.end(), options.begin(), options.end());
        const qt::RunResult r = quarn(args);
        if (r.status == 0) {
            const qt::RunResult loaded = load_script(file);
            if (psql) *psql = loaded;
            else EXPECT_EQ(loaded.status, 0) << loaded.err;
        }
        return r;
    }
    qt::RunResult load_script(const std::string &file) {
        return qt::run(server().psql(), {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", server().conninfo("script"), "-f", file});
    }

    qt::TempDir dir;
    int scripts = 0;
};

/* Every row of a table as the server's text of the whole row. */
std::vector<std::string> row_texts(Db &db, const std::string &relation, const std::string &order) {
    std::vector<std::string> out;
    for (const auto &row : db.query("SELECT t::text FROM " + relation + " t ORDER BY " + order)) out.push_back(*row[0]);
    return out;
}

const char kDamaged[] = ": table \"Things\", field \"Picture\", row 4: the container is damaged and was skipped\n";

TEST_F(Postgres, TypedFixtureBothWays) {
    const std::string in = write_input(dir, "Things", typed_database(Generation::v7));
    const std::string amount = "quarn: " + in + ": table \"Things\", field \"Amount\" kept its text: \"n/a\" is not a "
                                                "number\n";
    const qt::RunResult a = direct(in, {"--record-id"});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, amount + "quarn: " + in + kDamaged) << "one warning for the field, one for the container";
    const qt::RunResult b = script(in, {"--record-id"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, a.err);

    Db direct_db(server().conninfo("direct")), script_db(server().conninfo("script"));
    for (Db *db : {&direct_db, &script_db}) {
        SCOPED_TRACE(db == &direct_db ? "direct" : "script");
        EXPECT_EQ(db->columns("things", "Things"),
                  (std::vector<std::string>{"record_id bigint", "Name text", "Amount text", "Day date",
                                            "Clock time without time zone", "Tags _text", "Picture bytea",
                                            "Stamp timestamp without time zone", "Note text"}))
            << "the schema is named after the file; Amount holds n/a, so it stays text";
        EXPECT_EQ(db->query("SELECT kcu.column_name FROM information_schema.table_constraints tc JOIN "
                            "information_schema.key_column_usage kcu USING (constraint_schema, constraint_name) "
                            "WHERE tc.table_schema = 'things' AND tc.constraint_type = 'PRIMARY KEY'"),
                  (Rows{{"record_id"}}));
        EXPECT_EQ(db->query("SELECT record_id, \"Name\", \"Amount\", \"Day\"::text, \"Clock\"::text, \"Tags\"::text, "
                            "\"Stamp\"::text, \"Note\" FROM things.\"Things\" ORDER BY record_id"),
                  (Rows{{"1", "Ada, \"the\" first\nsecond line", "12.5", "1999-10-14", "10:45:06", "{a,NULL,c}",
                         "1999-10-14 12:55:00", "n1"},
                        {"2", "Björn", "007", "2003-07-05", "00:00:00", "{x,NULL,NULL}", "2000-02-01 15:04:05", {}},
                        {"3", "Chloé", "-3", {}, "23:59:59", "{NULL,NULL,NULL}", {}, {}},
                        {"4", "Dmitri", "n/a", {}, {}, "{NULL,NULL,NULL}", {}, "n4"}}));
        const Rows pictures = db->query("SELECT \"Picture\" FROM things.\"Things\" ORDER BY record_id", true);
        EXPECT_TRUE(pictures == (Rows{{bytes_text(picture_bytes())}, {bytes_text(document_bytes())},
                                      {bytes_text(picture_bytes())}, {{}}}))
            << "rows 1 and 3 share one container; the damaged one is NULL";
        EXPECT_TRUE(db->query("SELECT 1 FROM pg_tables WHERE tablename LIKE 'quarn_%'").empty())
            << "no temporary table outlives the load";
    }
    EXPECT_EQ(row_texts(direct_db, "things.\"Things\"", "record_id"),
              row_texts(script_db, "things.\"Things\"", "record_id"));
}

/* Repeating fields of every kind (the writer puts a container reference
 * in the first repetition only), plain numbers, text that COPY escapes. */
qw::Database kinds_database() {
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "Kinds";
    t.columns = {typed_column("Price", QUARN_TYPE_NUMBER), typed_column("Counts", QUARN_TYPE_NUMBER, 2, 3),
                 typed_column("Days", QUARN_TYPE_DATE, 3, 2), typed_column("Shots", QUARN_TYPE_CONTAINER, 4, 2),
                 typed_column("Odd text", QUARN_TYPE_TEXT, 5, 3), typed_column("One", QUARN_TYPE_TEXT, 6, 4)};
    qw::Record r1, r2;
    r1.values = {value(1, "12.5"), value(2, "1"), value(2, "3", 3), value(3, "2001-02-03", 2), container(4, 1),
                 value(5, "tab\there"), value(5, "back\\slash \"quoted\" {braces}, NULL", 2),
                 value(5, "cr\rlf\nend", 3), value(6, "only")};
    r2.values = {value(1, "-1000000000000000000000.000001"), value(2, "-7", 2), value(3, "1999-12-31"), container(4, 2),
                 value(5, "NULL"), value(5, "\\N", 3)};
    t.records = {r1, r2};
    qw::Container one, two;
    one.key = {0x01};
    two.key = {0x02};
    qw::Stream a, b;
    a.tag = "JPEG";
    a.data = picture_bytes();
    b.tag = "PNGf";
    for (int i = 0; i < 70000; i++) b.data.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
    one.streams = {a};
    two.streams = {b};
    t.containers = {one, two};
    db.tables.push_back(t);
    return db;
}

TEST_F(Postgres, StrictLoadsNothingAtTheFirstLoss) {
    const std::string in = write_input(dir, "Things", typed_database(Generation::v7));
    const qt::RunResult r = direct(in, {"--strict"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarn: " + in + ": table \"Things\", field \"Amount\" kept its text: \"n/a\" is not a number\n");
    Db db(server().conninfo("direct"));
    EXPECT_FALSE(db.schema_exists("things")) << "the transaction was rolled back";
}

TEST_F(Postgres, GlobalValuesInEveryRowAndOnceInGlobals) {
    const std::string in = globals_file(dir);
    const qt::RunResult a = direct(in);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    ASSERT_EQ(script(in).status, 0);
    Db direct_db(server().conninfo("direct")), script_db(server().conninfo("script"));
    for (Db *d : {&direct_db, &script_db}) {
        SCOPED_TRACE(d == &direct_db ? "direct" : "script");
        EXPECT_EQ(d->query("SELECT \"Name\", \"Rate\"::text, \"Logo\" IS NULL, \"Code\"::text FROM globals.\"G\" "
                           "ORDER BY \"Name\""),
                  (Rows{{"one", "0.5", "t", "{c1,c2}"}, {"two", "0.5", "t", "{c1,c2}"}}))
            << "a global container's bytes are kept once, in _globals";
        EXPECT_EQ(d->columns("globals", "_globals"),
                  (std::vector<std::string>{"table text", "field text", "repetition integer", "value text",
                                            "data bytea"}));
        EXPECT_EQ(d->query("SELECT \"table\", field, repetition::text, value, length(data)::text FROM "
                           "globals.\"_globals\" ORDER BY \"table\" DESC, field DESC, repetition"),
                  (Rows{{"G", "Rate", "1", "0.5", {}},
                        {"G", "Logo", "1", {}, std::to_string(picture_bytes().size())},
                        {"G", "Code", "1", "c1", {}},
                        {"G", "Code", "2", "c2", {}},
                        {"Empty", "Note", "1", "n\nline", {}}}));
        const Rows data = d->query("SELECT data FROM globals.\"_globals\" WHERE field = 'Logo'", true);
        ASSERT_EQ(data.size(), 1u);
        ASSERT_TRUE(data[0][0]);
        EXPECT_TRUE(*data[0][0] == bytes_text(picture_bytes()));
    }
}

TEST_F(Postgres, NumbersInEveryNotationAreNumeric) {
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "Numbers";
    t.columns = {typed_column("N", QUARN_TYPE_NUMBER)};
    for (const char *text : {".3", "5.", "-.25", "+5", "007", "1E3", "2.5E-04", "0.10"})
        t.records.push_back({0, {value(1, text)}});
    db.tables.push_back(t);
    const std::string in = write_input(dir, "numbers", db);
    const qt::RunResult a = direct(in, {"--record-id"});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    ASSERT_EQ(script(in, {"--record-id"}).status, 0);
    Db direct_db(server().conninfo("direct")), script_db(server().conninfo("script"));
    for (Db *d : {&direct_db, &script_db}) {
        SCOPED_TRACE(d == &direct_db ? "direct" : "script");
        EXPECT_EQ(d->columns("numbers", "Numbers"), (std::vector<std::string>{"record_id bigint", "N numeric"}));
        EXPECT_EQ(d->query("SELECT \"N\"::text FROM numbers.\"Numbers\" ORDER BY record_id"),
                  (Rows{{"0.3"}, {"5"}, {"-0.25"}, {"5"}, {"7"}, {"1000"}, {"0.00025"}, {"0.10"}}))
            << "the same numbers as FileMaker reads, the fraction's digits as stored";
    }
}

TEST_F(Postgres, ArraysNumbersEscapesAndContainersByRepetition) {
    const std::string in = write_input(dir, "Kinds", kinds_database());
    ASSERT_EQ(direct(in).status, 0);
    const qt::RunResult r = script(in);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "every value of a number field is a number";
    Db direct_db(server().conninfo("direct")), script_db(server().conninfo("script"));
    for (Db *db : {&direct_db, &script_db}) {
        SCOPED_TRACE(db == &direct_db ? "direct" : "script");
        EXPECT_EQ(db->columns("kinds", "Kinds"),
                  (std::vector<std::string>{"Price numeric", "Counts _numeric", "Days _date", "Shots _bytea",
                                            "Odd_text _text", "One _text"}))
            << "a field declared with repetitions is an array even where one is used";
        EXPECT_EQ(db->query("SELECT \"Price\"::text, \"Counts\"::text, \"Days\"::text, \"Odd_text\"[1], "
                            "\"Odd_text\"[2], \"Odd_text\"[3], \"One\"::text, array_length(\"Shots\", 1) "
                            "FROM kinds.\"Kinds\" ORDER BY \"Price\" DESC"),
                  (Rows{{"12.5", "{1,NULL,3}", "{NULL,2001-02-03}", "tab\there",
                         "back\\slash \"quoted\" {braces}, NULL", "cr\nlf\nend", "{only}", "1"},
                        {"-1000000000000000000000.000001", "{NULL,-7,NULL}", "{1999-12-31,NULL}", "NULL", {}, "\\N",
                         "{NULL}", "1"}}))
            << "the text NULL and a backslash-N stay texts; only absent values are NULL";
        const Rows shots = db->query("SELECT \"Shots\"[1] FROM kinds.\"Kinds\" ORDER BY \"Price\" DESC", true);
        ASSERT_EQ(shots.size(), 2u);
        ASSERT_TRUE(shots[0][0] && shots[1][0]);
        EXPECT_TRUE(*shots[0][0] == bytes_text(picture_bytes())) << shots[0][0]->size() << " bytes";
        const std::string png = bytes_text(kinds_database().tables[0].containers[1].streams[0].data);
        EXPECT_TRUE(*shots[1][0] == png) << shots[1][0]->size() << " bytes, not " << png.size();
    }
    EXPECT_EQ(row_texts(direct_db, "kinds.\"Kinds\"", "\"Price\""), row_texts(script_db, "kinds.\"Kinds\"", "\"Price\""));
}

TEST_F(Postgres, SchemaOptionsAndAnExistingSchema) {
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    /* the key=value form with --to, and --schema */
    const qt::RunResult named = quarn({"export", in, server().conninfo("direct"), "--to", "postgres", "--schema",
                                       "Old \"Data\""});
    ASSERT_EQ(named.status, 0) << named.err;
    Db db(server().conninfo("direct"));
    EXPECT_EQ(db.query("SELECT count(*) FROM \"Old \"\"Data\"\"\".\"Things\""), (Rows{{"4"}}));
    db.exec("CREATE TABLE \"Old \"\"Data\"\"\".marker (x int)");

    const qt::RunResult again = quarn({"export", in, server().uri("direct"), "--schema", "Old \"Data\""});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "quarn: " + server().uri("direct") +
                             ": schema \"Old \"Data\"\" already exists (--force replaces it)\n");
    EXPECT_EQ(db.query("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'Old \"Data\"'"),
              (Rows{{"2"}})) << "nothing changed";

    const qt::RunResult forced = quarn({"export", in, server().uri("direct"), "--schema", "Old \"Data\"", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(db.query("SELECT table_name FROM information_schema.tables WHERE table_schema = 'Old \"Data\"'"),
              (Rows{{"Things"}})) << "the schema was made afresh";

    /* the script: without --force it refuses an existing schema, leaving it */
    qt::RunResult psql;
    ASSERT_EQ(script(in).status, 0);
    ASSERT_EQ(script(in, {}, &psql).status, 0);
    EXPECT_NE(psql.status, 0);
    EXPECT_NE(psql.err.find("schema \"things\" already exists"), std::string::npos) << psql.err;
    ASSERT_EQ(script(in, {"--force"}, &psql).status, 0);
    EXPECT_EQ(psql.status, 0) << psql.err;

    /* --schema belongs to PostgreSQL output */
    const qt::RunResult wrong = quarn({"export", in, dir.file("x.sqlite"), "--schema", "s"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("--schema goes with PostgreSQL output"), std::string::npos) << wrong.err;
    EXPECT_EQ(quarn({"export", in, server().uri("direct"), "--schema", std::string(64, 's')}).status, 2);
}

TEST_F(Postgres, LongAndClashingNamesStayApart) {
    qw::Database db;
    db.header.generation = Generation::v12;
    const std::string long_name(70, 'L');
    for (const std::string &name : {long_name, long_name + "x", std::string("things"), std::string("THINGS")}) {
        qw::Table t;
        t.name = name;
        t.columns = {{"a b"}, {"a_b"}, {std::string(64, 'c') + "1"}, {std::string(64, 'c') + "2"}};
        t.records = {{0, {value(1, "1"), value(2, "2"), value(3, "3"), value(4, "4")}}};
        db.tables.push_back(t);
    }
    const std::string in = write_input(dir, "2024 Sales-Report", db);
    const qt::RunResult r = direct(in);
    ASSERT_EQ(r.status, 0) << r.err;
    Db check(server().conninfo("direct"));
    EXPECT_EQ(check.query("SELECT table_name FROM information_schema.tables WHERE table_schema = '_2024_sales_report' "
                          "ORDER BY table_name"),
              (Rows{{std::string(63, 'L')}, {std::string(61, 'L') + "_2"}, {"THINGS_2"}, {"things"}}));
    EXPECT_EQ(check.columns("_2024_sales_report", "things"),
              (std::vector<std::string>{"a_b text", "a_b_2 text", std::string(63, 'c') + " text",
                                        std::string(61, 'c') + "_2 text"}));
    EXPECT_EQ(check.query("SELECT * FROM _2024_sales_report.\"" + std::string(61, 'L') + "_2\""),
              (Rows{{"1", "2", "3", "4"}}));
}

TEST(PostgresNames, SchemaNamesFromFileNames) {
    const struct {
        const char *file, *schema;
    } cases[] = {{"book_list.fmp12", "book_list"},   {"/data/My Books-2024.fp7", "my_books_2024"},
                 {"2024.fmp12", "_2024"},            {"Kundenübersicht.fp5", "kunden_bersicht"},
                 {"pg_catalog.fmp12", "_pg_catalog"}, {".fmp12", "_fmp12"},
                 {"archive.tar.fmp12", "archive_tar"}, {"noextension", "noextension"}};
    for (const auto &c : cases) EXPECT_EQ(qexport::postgres_schema_name(c.file), c.schema) << c.file;
    EXPECT_EQ(qexport::postgres_schema_name(std::string(80, 'a') + ".fmp12"), std::string(63, 'a'));
}

TEST(PostgresNames, PasswordsNeverShow) {
    const struct {
        const char *target, *shown;
    } cases[] = {{"postgresql://ann:s3cret@db.example:5433/books", "postgresql://ann@db.example:5433/books"},
                 {"postgres://ann@db/books?password=s3cret&sslmode=require", "postgres://ann@db/books?sslmode=require"},
                 {"postgresql://db/books?password=s3cret", "postgresql://db/books"},
                 {"host=db dbname=books password=s3cret user=ann", "user=ann dbname=books host=db"}};
    for (const auto &c : cases) {
        EXPECT_EQ(qexport::postgres_display(c.target), c.shown) << c.target;
        EXPECT_TRUE(qexport::postgres_connection(c.target)) << c.target;
    }
    for (const char *path : {"out.sql", "dump=1.sql", "a/b=c"})
        EXPECT_FALSE(qexport::postgres_connection(path)) << path << " is a script's path";
}

TEST_F(Postgres, ConnectionFailureNamesTheTargetWithoutItsPassword) {
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const std::string target = "postgresql://quarn:s3cret@" + std::string("%2Fnowhere%2Fat%2Fall") + ":5432/direct";
    const qt::RunResult r = quarn({"export", in, target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("quarn: cannot connect to postgresql://quarn@%2Fnowhere%2Fat%2Fall:5432/direct: ", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
}

/* Two tables; the second's second record holds a number of more digits
 * than numeric takes, which the server refuses. */
qw::Database refused_database() {
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table first, second;
    first.name = "First";
    first.columns = {typed_column("Name", QUARN_TYPE_TEXT)};
    first.records = {{0, {value(1, "fine")}}};
    second.name = "Second";
    second.columns = {typed_column("Amount", QUARN_TYPE_NUMBER)};
    qw::Value huge = value(1, "1" + std::string(140000, '0'));
    huge.long_value = true;
    second.records = {{0, {value(1, "1")}}, {0, {huge}}, {0, {value(1, "3")}}};
    db.tables = {first, second};
    return db;
}

TEST_F(Postgres, ARefusedValueLeavesNothingBehind) {
    const std::string in = write_input(dir, "Refused", refused_database());
    const qt::RunResult r = direct(in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarn: cannot load into " + server().uri("direct") +
                         ": table \"Second\", row 2: value overflows numeric format; nothing was loaded\n");
    Db db(server().conninfo("direct"));
    EXPECT_FALSE(db.schema_exists("refused")) << "the first table went with the rest";

    qt::RunResult psql;
    ASSERT_EQ(script(in, {}, &psql).status, 0);
    EXPECT_NE(psql.status, 0);
    EXPECT_NE(psql.err.find("value overflows numeric format"), std::string::npos) << psql.err;
    Db script_db(server().conninfo("script"));
    EXPECT_FALSE(script_db.schema_exists("refused"));
}

TEST_F(Postgres, AnInterruptRollsBack) {
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    for (const bool to_server : {true, false}) {
        qexport::ExportOptions options;
        options.input = in;
        options.output = to_server ? server().uri("direct") : dir.file("stopped.sql");
        options.to = "postgres";
        qexport::request_stop();
        testing::internal::CaptureStderr();
        const int status = qexport::run_export(options);
        const std::string err = testing::internal::GetCapturedStderr();
        qexport::clear_stop_request();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, "quarn: " + in + ": interrupted\n");
    }
    Db db(server().conninfo("direct"));
    EXPECT_FALSE(db.schema_exists("things")) << "the schema made before the stop was rolled back";
    EXPECT_FALSE(fs::exists(dir.file("stopped.sql")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "only the input";
}

/* ---- the shared real files ------------------------------------------ */

TEST_F(Postgres, BookListCoversByteForByteBothWays) {
    const std::string corpus = qt::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus folder at " << QUARN_CORPUS_DIR;
    const std::vector<std::pair<int, size_t>> sizes = {{1, 4262}, {2, 3803}, {7, 10656}};
    std::vector<std::string> reference;
    for (const char *name : {"book_list.fp5", "book_list.fp7", "book_list.fmp12"}) {
        const std::string input = corpus + "/" + name;
        if (!fs::exists(input)) GTEST_SKIP() << input << " is absent";
        const std::string schema = std::string("b_") + (strchr(name, '.') + 1);
        ASSERT_EQ(direct(input, {"--schema", schema}).status, 0) << name;
        ASSERT_EQ(script(input, {"--schema", schema}).status, 0) << name;
        const std::string table = std::string(name) == "book_list.fp5" ? "book_list" : "Book_List";
        for (const char *database : {"direct", "script"}) {
            SCOPED_TRACE(std::string(name) + " " + database);
            Db db(server().conninfo(database));
            const auto columns = db.columns(schema, table);
            EXPECT_NE(std::find(columns.begin(), columns.end(), "cover_art bytea"), columns.end());
            /* rows keep the file's order, so the row numbers of the other
             * formats count here too */
            const Rows covers = db.query("SELECT cover_art FROM (SELECT cover_art, row_number() OVER () AS n FROM " +
                                             schema + ".\"" + table + "\") t WHERE cover_art IS NOT NULL ORDER BY n",
                                         true);
            ASSERT_EQ(covers.size(), 3u);
            const Rows rows = db.query("SELECT n FROM (SELECT cover_art, row_number() OVER () AS n FROM " + schema +
                                       ".\"" + table + "\") t WHERE cover_art IS NOT NULL ORDER BY n");
            for (size_t i = 0; i < 3; i++) {
                EXPECT_EQ(rows[i][0], std::to_string(sizes[i].first));
                EXPECT_EQ(covers[i][0]->size(), sizes[i].second);
                EXPECT_EQ(covers[i][0]->compare(0, 2, "\xFF\xD8"), 0) << "a JPEG starts FF D8";
                if (reference.size() < 3) reference.push_back(*covers[i][0]);
                EXPECT_TRUE(*covers[i][0] == reference[i]) << "the same bytes from every generation";
            }
        }
    }
}

TEST_F(Postgres, RepeatingFieldsAreArraysOfFive) {
    const std::string input = qt::corpus_dir() + "/repeating.fmp12";
    if (qt::corpus_dir().empty() || !fs::exists(input)) GTEST_SKIP() << "repeating.fmp12 is absent";
    ASSERT_EQ(direct(input).status, 0);
    ASSERT_EQ(script(input).status, 0);
    for (const char *database : {"direct", "script"}) {
        SCOPED_TRACE(database);
        Db db(server().conninfo(database));
        const auto columns = db.columns("repeating", "repeating");
        ASSERT_GE(columns.size(), 2u);
        EXPECT_EQ(columns[0], "repeating _text");
        EXPECT_EQ(columns[1], "repeatingOut _text");
        EXPECT_EQ(db.query("SELECT array_length(repeating, 1), repeating[1], repeating[5], \"repeatingOut\"[4] "
                           "FROM repeating.repeating"),
                  (Rows{{"5", "1. line 1\nline 2\nline 3", "5. 2017-06-18 8:56 PM",
                         "4. line 1\npqr,stu,uvv\n<value>end</value>"}}));
    }
}

} // namespace
