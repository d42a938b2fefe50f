/*
 * quarn export's values and names as the outputs give them: SQL-safe
 * repetition columns in SQLite (Phone_2) while the other flat formats keep
 * Phone[2], and quarn schema --sql printing what the export runs; the
 * record id as SQLite's primary key, no record_id anywhere without
 * --record-id (a table without fields included), and a record id met twice
 * failing the export in every format (RecordIdSet's runs, ids in and out
 * of order); container objects of JSON and JSON Lines with their stream
 * tag and media type; the date order given by --date-order or told by
 * dotted dates.
 */
#include "export.h"
#include "json_values.h"
#include "quarn_support.h"
#include "source.h"
#include "values.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace qq;

/* The built quarn program (quarn alone would also name the library's C++
 * namespace here). */
qt::RunResult run(const std::vector<std::string> &args) { return qq::quarn(args); }

/* The SQL of the output's tables, in the order they were made. */
std::vector<std::string> sqlite_schema(const std::string &path) {
    // Selecting only type = 'table' leaves out the indexes' rows, and ordering by rowid gives the
    // tables in the order they were made, so index 0 is the first table.
    std::vector<std::string> out;
    for (const SqlRow &row : sql_query(path, "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid"))
        out.push_back(row[0].bytes);
    return out;
}

/* Table "People": Phone (3 repetitions, all used), "phone_2" (a field whose
 * name is what Phone's second repetition becomes, in another case), and
 * "Home Phone" (2 repetitions). */
std::string phones_file(const qt::TempDir &dir) {
    // One record with key 0 whose values name their field by number (1 Phone, 2 phone_2, 3 Home
    // Phone), with the repetition as the third argument; a value without one is the first
    // repetition.
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "People";
    // The third argument is the field number the values below refer to, the fourth the repetitions
    // the field holds.
    t.columns = {typed_column("Phone", QUARN_TYPE_TEXT, 1, 3), typed_column("phone_2", QUARN_TYPE_TEXT, 2),
                 typed_column("Home Phone", QUARN_TYPE_NUMBER, 3, 2)};
    t.records = {{0, {value(1, "p1"), value(1, "p2", 2), value(1, "p3", 3), value(2, "other"), value(3, "11"),
                      value(3, "12", 2)}}};
    db.tables.push_back(t);
    return write_input(dir, "phones", db);
}

// Both repetition names and field names are folded to SQL names: the space of "Home Phone" becomes
// an underscore, and the field phone_2 clashes with Phone's second repetition, so it takes the
// suffix _2 and becomes phone_2_2.
TEST(ExportSqlNames, SqliteRepetitionColumnsAreSqlNamesAndTheOtherFlatFormatsKeepBrackets) {
    qt::TempDir dir;
    const std::string in = phones_file(dir);
    const std::string out = dir.file("p.sqlite");
    const qt::RunResult r = run({"export", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> schema = sqlite_schema(out);
    ASSERT_EQ(schema.size(), 1u);
    // The number field's columns come out NUMERIC, the text fields' TEXT.
    EXPECT_EQ(schema[0], "CREATE TABLE \"People\" (\"Phone\" TEXT, \"Phone_2\" TEXT, \"Phone_3\" TEXT, "
                         "\"phone_2_2\" TEXT, \"Home_Phone\" NUMERIC, \"Home_Phone_2\" NUMERIC)")
        << "the field phone_2 gives way to the repetition column, regardless of case";
    /* unquoted, as a sqlite3 user types them */
    EXPECT_EQ(sql_query(out, "SELECT Phone, Phone_2, Phone_3, phone_2_2, Home_Phone_2 FROM People"),
              (std::vector<SqlRow>{
                  {text_cell("p1"), text_cell("p2"), text_cell("p3"), text_cell("other"), int_cell("12")}}));

    /* quarn schema --sql prints what the export ran, with and without the
     * record id */
    for (const bool record_id : {false, true}) {
        // The trace names the pass in a failure message, since both passes run the same
        // assertions.
        SCOPED_TRACE(record_id ? "--record-id" : "no record id");
        std::vector<std::string> args = {"export", in, dir.file(record_id ? "id.sqlite" : "plain.sqlite")};
        std::vector<std::string> schema_args = {"schema", in, "--sql"};
        // The comma operator adds the flag to both argument lists in one statement, so the export
        // and the printed schema are asked for the same tables.
        if (record_id) args.push_back("--record-id"), schema_args.push_back("--record-id");
        ASSERT_EQ(run(args).status, 0);
        const qt::RunResult printed = run(schema_args);
        ASSERT_EQ(printed.status, 0) << printed.err;
        // The printed schema is the stored CREATE statement with a semicolon and newline, so a
        // user can run it as it stands.
        EXPECT_EQ(printed.out, sqlite_schema(args[2])[0] + ";\n");
    }

    // An output path with no extension ends up as a directory holding one CSV per table, as the
    // read of csv/People.csv expects; its header row keeps the bracketed repetition names.
    ASSERT_EQ(run({"export", in, dir.file("csv")}).status, 0);
    EXPECT_EQ((*read_csv(qt::read_file(dir.file("csv/People.csv"))))[0],
              (std::vector<std::string>{"Phone", "Phone[2]", "Phone[3]", "phone_2", "Home Phone", "Home Phone[2]"}));
    ASSERT_EQ(run({"export", in, dir.file("p.xlsx")}).status, 0);
    // B1 and F1 are the second and sixth header cells, matching the CSV's Phone[2] and Home
    // Phone[2].
    const auto cells = sheet_cells(*zip_part(dir.file("p.xlsx"), "xl/worksheets/sheet1.xml"));
    EXPECT_EQ(cells.at("B1").value, "Phone[2]");
    EXPECT_EQ(cells.at("F1").value, "Home Phone[2]");
    /* JSON Lines and JSON: an array under the field's name */
    ASSERT_EQ(run({"export", in, dir.file("lines"), "--to", "jsonl"}).status, 0);
    // People has one record, so the whole .jsonl file is a single JSON line and parses as one
    // object.
    const Json line = parse_json(qt::read_file(dir.file("lines/People.jsonl")));
    // Three keys for six columns: each field's repetitions sit in one array under its own name, so
    // Phone's array holds 3 items.
    EXPECT_EQ(keys(line.get()), (std::vector<std::string>{"Phone", "phone_2", "Home Phone"}));
    EXPECT_EQ(length(member(line.get(), "Phone")), 3u);
}

/* Table "Keyed": a text field, records with the row keys given; table
 * "Bare": no fields, two records without values. */
std::string keyed_file(const qt::TempDir &dir, const std::string &stem, const std::vector<uint64_t> &keys) {
    // Each Keyed record's text is "r" plus its key, so key 3 gives "r3", which lets the tests find
    // or order records by id.
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "Keyed";
    t.columns = {typed_column("Name", QUARN_TYPE_TEXT)};
    for (const uint64_t key : keys) t.records.push_back({key, {value(1, "r" + std::to_string(key))}});
    db.tables.push_back(t);
    qw::Table bare;
    bare.name = "Bare";
    // Both Bare records carry key 0 and no values, since Bare has no columns for them.
    bare.records = {{0, {}}, {0, {}}};
    db.tables.push_back(bare);
    return write_input(dir, stem, db);
}

/* Every format, by the OUTPUT name it is chosen with. */
const std::vector<std::vector<std::string>> kOutputs = {
    {"o.sqlite"}, {"o.csv.d", "--to", "csv"}, {"o.json"}, {"o.jsonl.d", "--to", "jsonl"}, {"o.xlsx"}, {"o.sql"}};

// Exports every format without --record-id and checks that no output mentions record_id while the
// records' text still shows up.
TEST(ExportKeys, NoRecordIdColumnWithoutTheOption) {
    qt::TempDir dir;
    const std::string in = keyed_file(dir, "keyed", {1, 2, 3});
    for (const auto &output : kOutputs) {
        SCOPED_TRACE(output[0]);
        std::vector<std::string> args = {"export", in, dir.file(output[0])};
        args.insert(args.end(), output.begin() + 1, output.end());
        const qt::RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = dir.file(output[0]);
        std::string everything;
        // Directory formats are read as the concatenation of every regular file beneath them, so a
        // record_id anywhere in any file is caught.
        if (fs::is_directory(out)) {
            for (const auto &entry : fs::recursive_directory_iterator(out))
                if (entry.is_regular_file()) everything += qt::read_file(entry.path().string());
        } else if (output[0] == "o.xlsx") {
            // The xlsx archive is searched in its shared strings and both sheets; value_or("")
            // lets a missing part count as empty text.
            for (const char *part : {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"})
                everything += zip_part(out, part).value_or("");
        } else {
            everything = qt::read_file(out);
        }
        EXPECT_NE(everything.find("r3"), std::string::npos) << "the records are there";
        EXPECT_EQ(everything.find("record_id"), std::string::npos);
        // Only SQLite and the SQL script tell the user that Bare's records were dropped; the other
        // formats can hold a table without fields and stay silent.
        if (output[0] == "o.sqlite") {
            EXPECT_EQ(r.err, "quarn: " + in + ": table \"Bare\" has no fields and 2 records, which SQLite cannot "
                                              "hold without a column (--record-id keeps their ids)\n");
            EXPECT_EQ(sqlite_schema(out), (std::vector<std::string>{"CREATE TABLE \"Keyed\" (\"Name\" TEXT)"}));
        } else if (output[0] == "o.sql") {
            EXPECT_EQ(r.err, "quarn: " + in + ": table \"Bare\" has no fields and 2 records, which were not loaded "
                                              "(--record-id keeps their ids)\n");
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
    // With --strict the same dropped records fail the run with status 1 and leave no output file
    // behind.
    const qt::RunResult strict = run({"export", in, dir.file("strict.sqlite"), "--strict"});
    EXPECT_EQ(strict.status, 1) << "records left out are a loss";
    EXPECT_FALSE(fs::exists(dir.file("strict.sqlite")));
    // The schema printer marks Bare with an SQL comment line instead of a CREATE statement,
    // matching the table the export leaves out.
    const qt::RunResult schema = run({"schema", in, "--sql"});
    EXPECT_EQ(schema.out, "CREATE TABLE \"Keyed\" (\"Name\" TEXT);\n"
                          "-- table \"Bare\" has no fields: SQLite has no table without columns\n");
}

// With --record-id the id becomes an INTEGER PRIMARY KEY column, both for Keyed and for Bare,
// which then has a column to hold its records.
TEST(ExportKeys, RecordIdIsSqlitesPrimaryKey) {
    qt::TempDir dir;
    /* ids with a gap and out of their order: each still one row */
    const std::string in = keyed_file(dir, "keyed", {7, 3, 200, 4});
    const std::string out = dir.file("k.sqlite");
    const qt::RunResult r = run({"export", in, out, "--record-id"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sqlite_schema(out), (std::vector<std::string>{"CREATE TABLE \"Keyed\" (\"record_id\" INTEGER PRIMARY KEY, "
                                                            "\"Name\" TEXT)",
                                                            "CREATE TABLE \"Bare\" (\"record_id\" INTEGER PRIMARY KEY)"}));
    // Ordering by record_id gives 3, 4, 7, 200, each with its own text, so every id became its own
    // row whatever order it arrived in.
    EXPECT_EQ(sql_query(out, "SELECT record_id, Name FROM Keyed ORDER BY record_id"),
              (std::vector<SqlRow>{{int_cell("3"), text_cell("r3")},
                                   {int_cell("4"), text_cell("r4")},
                                   {int_cell("7"), text_cell("r7")},
                                   {int_cell("200"), text_cell("r200")}}));
    // Bare's two records were written with key 0, yet the query expects ids 1 and 2.
    EXPECT_EQ(sql_query(out, "SELECT record_id FROM Bare"), (std::vector<SqlRow>{{int_cell("1")}, {int_cell("2")}}));
    EXPECT_EQ(sql_query(out, "SELECT count(*) FROM pragma_index_list('Keyed')")[0][0], int_cell("0"))
        << "the rowid itself, no index beside the table";
}

TEST(ExportKeys, ContainersLandInTheirRowsWhenRecordIdIsTheRowid) {
    qt::TempDir dir;
    /* the typed fixture's ids start at 1 as rowids would, so give them
     * others: row 1 and row 3 share one container */
    qw::Database db = typed_database(Generation::v12);
    // Record i gets ids[i]: the records at index 0 and 2 (ids 40 and 30) share the picture
    // container, index 1 (id 10) holds the document and index 3 (id 20) none.
    const uint64_t ids[] = {40, 10, 30, 20};
    for (size_t i = 0; i < 4; i++) db.tables[0].records[i].key = ids[i];
    const std::string in = write_input(dir, "things", db);
    const std::string out = dir.file("t.sqlite");
    const qt::RunResult r = run({"export", in, out, "--record-id"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Ordered by id, the containers must follow their records: 10 the document, 20 null, 30 and 40
    // the picture, not the order the rows were written in.
    EXPECT_EQ(sql_query(out, "SELECT record_id, Picture FROM Things ORDER BY record_id"),
              (std::vector<SqlRow>{{int_cell("10"), blob_cell(document_bytes())},
                                   {int_cell("20"), null_cell()},
                                   {int_cell("30"), blob_cell(picture_bytes())},
                                   {int_cell("40"), blob_cell(picture_bytes())}}));
}

// Every format is run with and without --record-id; each run must fail with status 1, name id 5
// and table Keyed, and leave neither the output nor its "_files" directory.
TEST(ExportKeys, ARecordIdMetTwiceFailsEveryFormat) {
    qt::TempDir dir;
    /* 5 again after 6: a record of its own to the reader (the same key
     * right after would continue the record) */
    const std::string in = keyed_file(dir, "twice", {4, 5, 6, 5});
    for (const bool record_id : {false, true})
        for (const auto &output : kOutputs) {
            SCOPED_TRACE(output[0] + (record_id ? " --record-id" : ""));
            std::vector<std::string> args = {"export", in, dir.file(output[0])};
            args.insert(args.end(), output.begin() + 1, output.end());
            if (record_id) args.push_back("--record-id");
            const qt::RunResult r = run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "quarn: " + in + ": table \"Keyed\" holds record id 5 twice\n");
            EXPECT_FALSE(fs::exists(dir.file(output[0]))) << "nothing written";
            EXPECT_FALSE(fs::exists(dir.file(output[0] + "_files")));
        }
}

// Each case feeds ids to a fresh set until insert first returns false, then checks where that
// happened and how many runs of consecutive ids the set holds.
TEST(RecordIdSet, TellsAnIdMetBeforeInRunsOfConsecutiveIds) {
    const struct {
        const char *name;
        std::vector<uint64_t> ids;
        // For "an earlier one again", {1, 2, 3, 10, 2}: runs [1-3] and [10], then 2 is refused at
        // index 4, so first_repeat 4 and 2 runs.
        size_t first_repeat; /* index of the first id met before; ids.size(): none */
        // For "fills a gap", {1, 2, 4, 5, 3}: runs [1-2] and [4-5] until 3 arrives and joins them
        // into [1-5], so no repeat (index 5) and one run.
        size_t runs;         /* runs kept after the ids up to the repeat */
    } cases[] = {
        {"ascending, no gap", {1, 2, 3, 4, 5}, 5, 1},
        {"ascending with gaps", {1, 2, 5, 6, 9}, 5, 3},
        {"the last again", {1, 2, 3, 3}, 3, 1},
        {"an earlier one again", {1, 2, 3, 10, 2}, 4, 2},
        {"descending", {9, 8, 7, 5}, 4, 2},
        {"fills a gap, joining two runs", {1, 2, 4, 5, 3}, 5, 1},
        {"joins the run after", {5, 6, 4}, 3, 1},
        {"joins the run before", {1, 2, 7, 3}, 4, 2},
        {"alone between runs", {1, 10, 5, 5}, 3, 3},
        {"below every run", {10, 11, 0, 0}, 3, 2},
        {"the ends of the range", {UINT64_MAX, 0, UINT64_MAX - 1, UINT64_MAX}, 3, 2},
    };
    for (const auto &c : cases) {
        qexport::RecordIdSet set;
        // Starting at ids.size() means "no repeat" when every insert succeeds.
        size_t first_repeat = c.ids.size();
        // The loop breaks at the first refusal, so the runs checked afterwards count only the ids
        // before the repeat; "the last again" shows a refused id leaves them unchanged.
        for (size_t i = 0; i < c.ids.size(); i++)
            if (!set.insert(c.ids[i])) {
                first_repeat = i;
                break;
            }
        EXPECT_EQ(first_repeat, c.first_repeat) << c.name;
        EXPECT_EQ(set.runs(), c.runs) << c.name;
    }
    /* a table of a million ascending ids with a deleted record every
     * thousand: a run per gap */
    qexport::RecordIdSet big;
    bool all_new = true;
    for (uint64_t id = 1; id <= 1000000; id++)
        if (id % 1000 != 0) all_new = big.insert(id) && all_new;
    EXPECT_TRUE(all_new);
    EXPECT_EQ(big.runs(), 1000u);
    // 123456 is not a multiple of 1000, so it was inserted and is refused.
    EXPECT_FALSE(big.insert(123456));
    // 5000 was skipped; inserting it joins 4001-4999 and 5001-5999 into one run, so 1000 runs
    // become 999.
    EXPECT_TRUE(big.insert(5000));
    EXPECT_EQ(big.runs(), 999u);
}

// The tag decides first; tags the mapping does not name fall back to the stored name's last
// extension, compared without case (report.PDF, archive.tar.gz), and anything without a known
// extension gets application/octet-stream.
TEST(ExportMediaTypes, ByTagThenByTheStoredNamesExtension) {
    const struct {
        const char *tag, *name, *type;
    } cases[] = {
        {"PNGf", "", "image/png"},
        {"JPEG", "", "image/jpeg"},
        {"GIFf", "", "image/gif"},
        {"BMPf", "", "image/bmp"},
        {"SVG ", "", "image/svg+xml"},
        {"PDF ", "", "application/pdf"},
        {"PICT", "", "image/x-pict"},
        /* the tag names the bytes, whatever the file was called */
        {"JPEG", "scan.png", "image/jpeg"},
        {"FILE", "", "application/octet-stream"},
        {"FILE", "report.PDF", "application/pdf"},
        {"FILE", "archive.tar.gz", "application/gzip"},
        {"FILE", "scan.tiff", "image/tiff"},
        {"FILE", "scan.tif", "image/tiff"},
        {"FILE", "letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"FILE", "sheet.xls", "application/vnd.ms-excel"},
        {"FILE", "notes.txt", "text/plain"},
        {"FILE", "data.csv", "text/csv"},
        {"FILE", "song.mp3", "audio/mpeg"},
        {"FILE", "clip.mov", "video/quicktime"},
        {"FILE", "README", "application/octet-stream"},
        {"FILE", "trailing.", "application/octet-stream"},
        {"FILE", "odd.xyz", "application/octet-stream"},
        {"MAIN", "picture.gif", "image/gif"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qexport::media_type(c.tag, c.name), c.type) << c.tag << " " << c.name;
}

/* Table "Media": a container field and a global container; the records'
 * containers: a PNG, a PDF (its tag "PDF " padded), a FILE named
 * "scan.TIFF", a FILE without a name. */
std::string media_file(const qt::TempDir &dir) {
    // Field 1 is the container field Doc and field 2 the global Logo; the records point at
    // containers 1 to 4 and the global at container 9, each stream 100 bytes of one repeated byte.
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "Media";
    t.columns = {typed_column("Doc", QUARN_TYPE_CONTAINER), global_column("Logo", QUARN_TYPE_CONTAINER)};
    t.globals = {container(2, 9)};
    for (uint8_t key = 1; key <= 4; key++) t.records.push_back({0, {container(1, key)}});
    auto stream = [](const char *tag, uint8_t fill) {
        qw::Stream s;
        s.tag = tag;
        s.data = Bytes(100, fill);
        return s;
    };
    qw::Container png, pdf, tiff, unnamed, logo;
    png.key = {1};
    png.streams = {stream("PNGf", 1)};
    pdf.key = {2};
    pdf.streams = {stream("PDF ", 2)};
    tiff.key = {3};
    // The tiff container holds a name stream before its FILE stream, which is where the name
    // scan.TIFF comes from.
    tiff.streams = {qw::name_stream("scan.TIFF", Generation::v12), stream("FILE", 3)};
    unnamed.key = {4};
    unnamed.streams = {stream("FILE", 4)};
    logo.key = {9};
    logo.streams = {stream("GIFf", 9)};
    t.containers = {png, pdf, tiff, unnamed, logo};
    db.tables.push_back(t);
    return write_input(dir, "media", db);
}

// Record order follows the containers: the padded tag "PDF " appears trimmed as "PDF", scan.TIFF's
// extension gives image/tiff, and the unnamed FILE falls back to application/octet-stream.
TEST(ExportMediaTypes, JsonAndJsonLinesContainersCarryStreamAndMediaType) {
    qt::TempDir dir;
    const std::string in = media_file(dir);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"PNGf", "image/png"}, {"PDF", "application/pdf"}, {"FILE", "image/tiff"}, {"FILE", "application/octet-stream"}};

    ASSERT_EQ(run({"export", in, dir.file("m.json")}).status, 0);
    const Json doc = parse_json(qt::read_file(dir.file("m.json")));
    ASSERT_TRUE(doc);
    // The first and only table, Media, whose four records are checked one by one below.
    const yajl_val table = item(member(doc.get(), "tables"), 0);
    const yajl_val records = member(table, "records");
    ASSERT_EQ(length(records), 4u);
    for (size_t i = 0; i < expected.size(); i++) {
        const yajl_val doc_cell = member(item(records, i), "Doc");
        EXPECT_EQ(string_of(member(doc_cell, "stream")), expected[i].first) << i;
        EXPECT_EQ(string_of(member(doc_cell, "media_type")), expected[i].second) << i;
        // Each container object has stream and media_type but no type member, and its size is the
        // 100 bytes of the stream.
        EXPECT_EQ(member(doc_cell, "type"), nullptr) << "the stream's tag is no media type";
        EXPECT_EQ(YAJL_GET_INTEGER(member(doc_cell, "size")), 100);
    }
    EXPECT_EQ(string_of(member(member(member(table, "globals"), "Logo"), "media_type")), "image/gif");

    ASSERT_EQ(run({"export", in, dir.file("lines"), "--to", "jsonl"}).status, 0);
    const std::string lines = qt::read_file(dir.file("lines/Media.jsonl"));
    size_t start = 0;
    // The lines are split at each newline by hand, so each record's line is parsed on its own; an
    // absent newline fails the test.
    for (size_t i = 0; i < expected.size(); i++) {
        const size_t end = lines.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const Json line = parse_json(lines.substr(start, end - start));
        const yajl_val doc_cell = member(line.get(), "Doc");
        // The member order is path, stream, media_type, size; name is added only for the third
        // container, the only one with a name stream.
        EXPECT_EQ(keys(doc_cell), i == 2 ? (std::vector<std::string>{"path", "stream", "media_type", "size", "name"})
                                         : (std::vector<std::string>{"path", "stream", "media_type", "size"}));
        EXPECT_EQ(string_of(member(doc_cell, "stream")), expected[i].first) << i;
        EXPECT_EQ(string_of(member(doc_cell, "media_type")), expected[i].second) << i;
        start = end + 1;
    }
    /* the global container: the same object in _globals.jsonl */
    const Json global = parse_json(qt::read_file(dir.file("lines/_globals.jsonl")));
    // The global's object sits under "value", with a path under the table and field directory
    // whose extension comes from its GIF tag.
    const yajl_val logo = member(global.get(), "value");
    EXPECT_EQ(string_of(member(logo, "path")), "files/Media/Logo/globals.gif");
    EXPECT_EQ(string_of(member(logo, "stream")), "GIFf");
    EXPECT_EQ(string_of(member(logo, "media_type")), "image/gif");
}

/* Table "Dates": a date field and a timestamp field, one record per pair. */
std::string dates_file(const qt::TempDir &dir, const std::string &stem,
                       const std::vector<std::pair<std::string, std::string>> &values) {
    // An empty string leaves that value out of the record, so a pair like {"04.10.2024", ""} gives
    // a record without a Stamp.
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "Dates";
    t.columns = {typed_column("Day", QUARN_TYPE_DATE), typed_column("Stamp", QUARN_TYPE_TIMESTAMP)};
    for (const auto &[day, stamp] : values) {
        qw::Record record;
        if (!day.empty()) record.values.push_back(value(1, day));
        if (!stamp.empty()) record.values.push_back(value(2, stamp));
        t.records.push_back(record);
    }
    db.tables.push_back(t);
    return write_input(dir, stem, db);
}

// Each case writes its own input and output, runs the export with the case's options, then
// compares warnings and the CSV rows after the header.
TEST(ExportDates, DateOrderOptionAndDottedDates) {
    qt::TempDir dir;
    const std::string undecided_day = "could be month/day or day/month, and no date of the file tells which "
                                      "(--date-order mdy or dmy decides)";
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> values;
        std::vector<std::string> options;
        std::vector<std::vector<std::string>> csv; /* Day, Stamp per record */
        // Warnings for several fields are joined with '|'; the loop below splits them and adds the
        // prefix and newline to each.
        std::string warnings;                       /* after "quarn: IN: table "Dates", field " */
    } cases[] = {
        {"undecided",
         {{"04/10/2024", "04/10/2024 10:00"}},
         {},
         {{"04/10/2024", "04/10/2024 10:00"}},
         "\"Day\" kept its text: \"04/10/2024\" " + undecided_day + "|\"Stamp\" kept its text: \"04/10/2024 10:00\" " +
             undecided_day},
        {"mdy decides dates and timestamps", {{"04/10/2024", "04/10/2024 10:00"}}, {"--date-order", "mdy"},
         {{"2024-04-10", "2024-04-10T10:00:00"}}, ""},
        {"dmy decides dates and timestamps", {{"04/10/2024", "04/10/2024 10:00"}}, {"--date-order", "dmy"},
         {{"2024-10-04", "2024-10-04T10:00:00"}}, ""},
        {"a dotted date is day first", {{"04.10.2024", ""}}, {}, {{"2024-10-04", ""}}, ""},
        {"and tells the order of the others",
         {{"04.10.2024", "02/03/2004 1:00 PM"}, {"05/06/2001", ""}},
         {},
         {{"2024-10-04", "2004-03-02T13:00:00"}, {"2001-06-05", ""}},
         ""},
        {"a dotted date with a day above 12 says the same", {{"31.12.2001", "01/02/2003 0:00"}}, {},
         {{"2001-12-31", "2003-02-01T00:00:00"}}, ""},
        /* 12/31/2001 reads one way only, so it converts all the same */
        {"dotted dates beside month/day evidence: both ways",
         {{"04.10.2024", "12/31/2001 0:00"}},
         {},
         {{"04.10.2024", "2001-12-31T00:00:00"}},
         "\"Day\" kept its text: \"04.10.2024\" could be month/day or day/month, and the file's dates are written "
         "both ways (--date-order mdy or dmy decides)"},
        {"the option decides what the values dispute", {{"04.10.2024", "12/31/2001 0:00"}}, {"--date-order", "mdy"},
         {{"2024-04-10", "2001-12-31T00:00:00"}}, ""},
        {"the option over the values' evidence",
         {{"31/12/2001", ""}, {"01/09/2018", ""}},
         {"--date-order", "mdy"},
         {{"31/12/2001", ""}, {"01/09/2018", ""}},
         "\"Day\" kept its text: \"31/12/2001\" has a month above 12 in the file's month/day order"},
    };
    // n numbers both the inputs and outputs, so the cases never read each other's files.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dates_file(dir, "dates" + std::to_string(++n), c.values);
        const std::string out = dir.file("out" + std::to_string(n));
        std::vector<std::string> args = {"export", in, out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const qt::RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string warnings;
        size_t start = 0;
        // find returns npos when no bar is left, and min clamps it to the size, so the last piece
        // runs to the end and start then passes the size to end the loop. For "A|B" this gives two
        // lines; an empty string gives none, so stderr must be empty.
        while (!c.warnings.empty() && start <= c.warnings.size()) {
            const size_t bar = std::min(c.warnings.find('|', start), c.warnings.size());
            warnings += "quarn: " + in + ": table \"Dates\", field " + c.warnings.substr(start, bar - start) + "\n";
            start = bar + 1;
        }
        EXPECT_EQ(r.err, warnings);
        // The CSV's first row holds the headers Day and Stamp, prepended to the expected rows
        // before comparing.
        const auto rows = read_csv(qt::read_file(out + "/Dates.csv"));
        ASSERT_TRUE(rows);
        std::vector<std::vector<std::string>> expected = {{"Day", "Stamp"}};
        expected.insert(expected.end(), c.csv.begin(), c.csv.end());
        EXPECT_EQ(*rows, expected);
    }
}

// Values outside lowercase mdy and dmy, upper case and empty included, are a usage error: status
// 2, a hint to --help, and no output file.
TEST(ExportDates, DateOrderTakesMdyOrDmyOnly) {
    qt::TempDir dir;
    const std::string in = dates_file(dir, "dates", {{"04/10/2024", ""}});
    for (const char *wrong : {"ymd", "MDY", ""}) {
        const qt::RunResult r = run({"export", in, dir.file("out.json"), "--date-order", wrong});
        EXPECT_EQ(r.status, 2) << wrong;
        EXPECT_EQ(r.err, std::string("quarn export: --date-order is mdy or dmy: ") + wrong +
                             "\nTry 'quarn export --help'.\n");
        EXPECT_FALSE(fs::exists(dir.file("out.json")));
    }
}

// Texts are added one by one and order() reports what they show together: a dotted date with both
// parts up to 12 counts as day first, a second part above 12 as month first, and both kinds
// together as conflicting.
TEST(DateOrderEvidence, DottedDatesCountAsDayFirst) {
    const struct {
        std::vector<const char *> texts;
        qexport::DateOrder order;
    } cases[] = {
        {{"04.10.2024"}, qexport::DateOrder::day_month},
        {{"04.10.2024 10:00"}, qexport::DateOrder::day_month},
        {{"04/10/2024", "4-10-2024"}, qexport::DateOrder::unknown},
        {{"04.13.2024"}, qexport::DateOrder::month_day},
        {{"04.10.2024", "04.13.2024"}, qexport::DateOrder::conflicting},
        {{"2024.10.04"}, qexport::DateOrder::unknown},
    };
    for (const auto &c : cases) {
        // A fresh evidence object for each case, so nothing is carried over between cases.
        qexport::DateOrderEvidence evidence;
        for (const char *text : c.texts) evidence.add(text);
        // The first text names the case in a failure; "2024.10.04" starts with the year, and slash
        // and dash dates up to 12 give no order.
        EXPECT_EQ(evidence.order(), c.order) << c.texts.front();
    }
}

} // namespace
