/*
 * quarn export end to end: the typed fixture of every generation through
 * the built program into each of the five formats, each output read back by
 * a real reader (SQLite's API, YAJL, an RFC 4180 reader, the XLSX zip and
 * sheet XML): types, repetitions, containers byte for byte, the warnings
 * of damaged containers and of fields that keep their text, names made
 * safe, the column limit, --text, --record-id, --tables, --containers. Then
 * the shared real files: every one in every format, book_list's JPEGs the
 * same bytes from all three generations in every format, every record
 * the file holds a row or object of its table in every format,
 * repeating's five used repetitions as five columns and five-item arrays.
 */
#include "export.h"
#include "names.h"
#include "quarn_support.h"
#include "record_directories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace qq;

// Each test gets its own fixture object, so the temporary folder is new for every generation and
// the same output names can be reused from test to test. GetParam() picks the generation the typed
// fixture is written for.
class ExportGenerations : public ::testing::TestWithParam<Generation> {
  protected:
    /* The fixture written as Things.<ext>, so early files name their table
     * "Things" too. */
    std::string input() { return write_input(dir, "Things", typed_database(GetParam())); }
    bool v7() const { return qw::is_v7(GetParam()); }
    qt::TempDir dir;
};

// Each warning is matched as the text that follows "quarn: " plus the input path, so tests build
// the full line by prepending both. Row 4 is the record whose container is expected to come out
// empty, null or absent in every format below.
const char kDamaged[] = ": table \"Things\", field \"Picture\", row 4: the container is damaged and was skipped\n";
/* "n/a" in a number field: one warning at the end of the table */
const char kNotNumber[] = ": table \"Things\", field \"Amount\": 1 value is not a number and stayed text (first: \"n/a\")\n";

// SQLite output keeps containers as BLOBs inside the database, types Amount as NUMERIC and spreads
// repetitions over numbered columns.
TEST_P(ExportGenerations, Sqlite) {
    const std::string in = input(), out = dir.file("out.sqlite");
    // No --to is given, so the .sqlite extension alone selects the format.
    const qt::RunResult r = quarn({"export", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The order matters. The damaged container is reported when its record is reached, while the
    // not-a-number warning is collected and printed once at the end of the table, so it comes
    // second.
    EXPECT_EQ(r.err, "quarn: " + in + kDamaged + "quarn: " + in + kNotNumber)
        << "one line for the damaged container, one for the value that stayed text, nothing else";
    // The contents are only read after the written file passes its integrity check as "ok".
    EXPECT_EQ(integrity(out), "ok");

    // Exactly one schema row means the export creates only the Things table: no _globals table
    // (this fixture has no global fields) and no index.
    const auto schema = sql_query(out, "SELECT sql FROM sqlite_master");
    ASSERT_EQ(schema.size(), 1u);
    // Repetitions become Tags, Tags_2 and Tags_3. The count comes from the highest repetition any
    // record uses (3), not from the 4 the field declares. In the schema Stamp sits before Note,
    // where v7() adds it.
    EXPECT_EQ(schema[0][0].bytes, std::string("CREATE TABLE \"Things\" (\"Name\" TEXT, \"Amount\" NUMERIC, \"Day\" TEXT, "
                                              "\"Clock\" TEXT, \"Tags\" TEXT, \"Tags_2\" TEXT, \"Tags_3\" TEXT, "
                                              "\"Picture\" BLOB, ") +
                                      (v7() ? "\"Stamp\" TEXT, " : "") + "\"Note\" TEXT)");

    // Stamp is selected last, unlike in the schema, so the v7 expectations can simply be appended
    // to the end of each expected row.
    const auto rows = sql_query(out, std::string("SELECT Name, Amount, Day, Clock, Tags, Tags_2, Tags_3, "
                                                 "Picture, Note") + (v7() ? ", Stamp" : "") +
                                         " FROM Things ORDER BY rowid");
    // All four records come out, including the one whose container is damaged.
    ASSERT_EQ(rows.size(), 4u);
    // Each expected cell carries both its storage type and its bytes. A repetition that a record
    // leaves empty, such as Tags_2 in row 1, is NULL rather than an empty text.
    std::vector<SqlRow> expected = {
        {text_cell("Ada, \"the\" first\nsecond line"), real_cell("12.5"), text_cell("1999-10-14"), text_cell("10:45:06"),
         text_cell("a"), null_cell(), text_cell("c"), blob_cell(picture_bytes()), text_cell("n1")},
        /* a NUMERIC column reads "007" as the number it spells (SQLite's
         * affinity): only texts that are no number stay text there */
        {text_cell("Björn"), int_cell("7"), text_cell("2003-07-05"), text_cell("00:00:00"), text_cell("x"),
         null_cell(), null_cell(), blob_cell(document_bytes()), null_cell()},
        {text_cell("Chloé"), int_cell("-3"), null_cell(), text_cell("23:59:59"), null_cell(), null_cell(), null_cell(),
         blob_cell(picture_bytes()), null_cell()},
        {text_cell("Dmitri"), text_cell("n/a"), null_cell(), null_cell(), null_cell(), null_cell(), null_cell(),
         null_cell(), text_cell("n4")}};
    // These values are appended because the query above put Stamp at the end of each row.
    if (v7()) {
        expected[0].push_back(text_cell("1999-10-14T12:55:00"));
        expected[1].push_back(text_cell("2000-02-01T15:04:05"));
        expected[2].push_back(null_cell());
        expected[3].push_back(null_cell());
    }
    // Each cell is compared with its SQLite type, so a number stored as text fails. The failure
    // message cuts each value to 40 bytes so that BLOB contents do not flood the output.
    for (size_t i = 0; i < rows.size(); i++)
        for (size_t c = 0; c < rows[i].size(); c++)
            EXPECT_TRUE(rows[i][c] == expected[i][c])
                << "row " << i + 1 << " column " << c + 1 << ": type " << rows[i][c].type << " \""
                << rows[i][c].bytes.substr(0, 40) << "\", expected type " << expected[i][c].type << " \""
                << expected[i][c].bytes.substr(0, 40) << "\"";
    // No `_files` folder is written by default for SQLite.
    // ContainersOptionWithSqliteAlsoWritesFiles shows how --containers adds one.
    EXPECT_FALSE(fs::exists(dir.file("out.sqlite_files"))) << "SQLite keeps the containers inside";
}

/* The container files beside an output, with the bytes each must hold. */
void expect_container_files(const std::string &root) {
    // A file is named by its record number. A container with a stored name gets "_" plus that name
    // (2_notes.txt); the others get an extension from their stream (1.jpg). Each file's bytes must
    // match the fixture exactly.
    EXPECT_EQ(qt::read_file(root + "/Things/Picture/1.jpg"), bytes_text(picture_bytes()));
    EXPECT_EQ(qt::read_file(root + "/Things/Picture/2_notes.txt"), bytes_text(document_bytes()));
    EXPECT_EQ(qt::read_file(root + "/Things/Picture/3.jpg"), bytes_text(picture_bytes()));
    // The walk is recursive and counts only regular files. Exactly three files for four records
    // proves the damaged container in row 4 left nothing behind, not even an empty file.
    size_t files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(root)) files += entry.is_regular_file();
    EXPECT_EQ(files, 3u) << "no file for the damaged container";
}

// An output name without an extension selects CSV. The output is then a folder with one .csv file
// per table plus a files folder for containers.
TEST_P(ExportGenerations, Csv) {
    const std::string in = input(), out = dir.file("out");
    const qt::RunResult r = quarn({"export", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "quarn: " + in + kDamaged + "quarn: " + in + kNotNumber);
    // read_csv returns an empty optional when the text is not a well-formed RFC 4180 document, so
    // the ASSERT guards the dereference below.
    const auto rows = read_csv(qt::read_file(out + "/Things.csv"));
    ASSERT_TRUE(rows);
    // CSV names repetitions "Tags[2]" where SQLite used Tags_2, and writes empty strings where
    // SQLite wrote NULL. Container cells hold paths relative to the output folder, under files/.
    std::vector<std::vector<std::string>> expected = {
        {"Name", "Amount", "Day", "Clock", "Tags", "Tags[2]", "Tags[3]", "Picture", "Note"},
        {"Ada, \"the\" first\nsecond line", "12.5", "1999-10-14", "10:45:06", "a", "", "c", "files/Things/Picture/1.jpg",
         "n1"},
        {"Björn", "7", "2003-07-05", "00:00:00", "x", "", "", "files/Things/Picture/2_notes.txt", ""},
        {"Chloé", "-3", "", "23:59:59", "", "", "", "files/Things/Picture/3.jpg", ""},
        {"Dmitri", "n/a", "", "", "", "", "", "", "n4"}};
    if (v7()) {
        // stamps[0] is the header cell and the rest are one per record. Inserting at index 8 puts
        // Stamp before Note, which is where the schema has it.
        const std::string stamps[] = {"Stamp", "1999-10-14T12:55:00", "2000-02-01T15:04:05", "", ""};
        for (size_t i = 0; i < expected.size(); i++) expected[i].insert(expected[i].begin() + 8, stamps[i]);
    }
    EXPECT_EQ(*rows, expected);
    const std::string raw = qt::read_file(out + "/Things.csv");
    // This checks the raw bytes, not the parsed rows. The record is preceded by CRLF, the field
    // that holds a comma, quotes and a newline is quoted with its quotes doubled, the LF inside it
    // stays LF, and 12.5 is written bare.
    EXPECT_NE(raw.find("\r\n\"Ada, \"\"the\"\" first\nsecond line\",12.5,"), std::string::npos)
        << "quoted where needed, quotes doubled, others bare";
    expect_container_files(out + "/files");
}

// --record-id adds a record_id key as the first key of every record object.
TEST_P(ExportGenerations, Json) {
    const std::string in = input(), out = dir.file("out.json");
    const qt::RunResult r = quarn({"export", in, out, "--record-id"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json doc = parse_json(qt::read_file(out));
    ASSERT_TRUE(doc);
    // keys() returns the members in document order, so this pins both which top-level members
    // appear and their order.
    EXPECT_EQ(keys(doc.get()), (std::vector<std::string>{"file", "tables", "relationships", "value_lists"}));
    const yajl_val file = member(doc.get(), "file");
    // The stored file name is the input's own name: "Things" plus the extension of the generation
    // being tested.
    EXPECT_EQ(string_of(member(file, "name")), "Things" + extension(GetParam()));
    // The generation is written as the integer value of the Generation enumerator.
    EXPECT_EQ(YAJL_GET_INTEGER(member(file, "generation")), static_cast<int>(GetParam()));
    EXPECT_EQ(string_of(member(file, "release_date")), "2020-01-01");
    const yajl_val table = item(member(doc.get(), "tables"), 0);
    EXPECT_EQ(string_of(member(table, "name")), "Things");
    const yajl_val fields = member(table, "fields");
    // fields lists declared fields, not expanded repetitions: Name, Amount, Day, Clock, Tags,
    // Picture, Note, plus Stamp when v7() is true. So Tags is at index 4 and Picture at index 5.
    ASSERT_EQ(length(fields), v7() ? 8u : 7u);
    EXPECT_EQ(string_of(member(item(fields, 4), "name")), "Tags");
    EXPECT_EQ(YAJL_GET_INTEGER(member(item(fields, 4), "repetitions")), 4);
    EXPECT_EQ(string_of(member(item(fields, 5), "type")), "container");

    const yajl_val records = member(table, "records");
    ASSERT_EQ(length(records), 4u);
    const yajl_val first = item(records, 0);
    // A repeating field is one key holding an array, so a record has one key per field (plus
    // record_id), in declaration order.
    std::vector<std::string> names = {"record_id", "Name", "Amount", "Day", "Clock", "Tags", "Picture"};
    if (v7()) names.push_back("Stamp");
    names.push_back("Note");
    EXPECT_EQ(keys(first), names);
    EXPECT_TRUE(YAJL_IS_INTEGER(member(first, "record_id")));
    EXPECT_EQ(YAJL_GET_INTEGER(member(first, "record_id")), 1);
    // Numbers are JSON numbers. 12.5 parses as a double, and "007" and "-3" parse as integers.
    EXPECT_TRUE(YAJL_IS_DOUBLE(member(first, "Amount")));
    EXPECT_DOUBLE_EQ(YAJL_GET_DOUBLE(member(first, "Amount")), 12.5);
    EXPECT_TRUE(YAJL_IS_INTEGER(member(item(records, 1), "Amount"))) << "\"007\" is the number 7";
    EXPECT_EQ(YAJL_GET_INTEGER(member(item(records, 1), "Amount")), 7);
    EXPECT_EQ(YAJL_GET_INTEGER(member(item(records, 2), "Amount")), -3);
    EXPECT_EQ(string_of(member(first, "Day")), "1999-10-14");
    const yajl_val tags = member(first, "Tags");
    ASSERT_EQ(length(tags), 3u) << "as many items as the highest repetition used";
    EXPECT_EQ(string_of(item(tags, 0)), "a");
    EXPECT_TRUE(YAJL_IS_NULL(item(tags, 1)));
    EXPECT_EQ(string_of(item(tags, 2)), "c");
    // Record 4 uses no Tags repetition at all, yet it still gets three items. The array length is
    // fixed per field across the table, not per record.
    EXPECT_EQ(length(member(item(records, 3), "Tags")), 3u);

    const yajl_val picture = member(first, "Picture");
    // A container becomes an object. Its path is relative to the JSON file's folder, so it starts
    // with the output name plus "_files".
    EXPECT_EQ(keys(picture), (std::vector<std::string>{"path", "stream", "media_type", "size"}));
    EXPECT_EQ(string_of(member(picture, "path")), "out.json_files/Things/Picture/1.jpg");
    EXPECT_EQ(string_of(member(picture, "stream")), "JPEG");
    EXPECT_EQ(string_of(member(picture, "media_type")), "image/jpeg");
    EXPECT_EQ(YAJL_GET_INTEGER(member(picture, "size")), static_cast<long long>(picture_bytes().size()));
    // Record 2's container was stored with a name. Its object has a name member, its stream is
    // FILE rather than JPEG, and its media type is derived from that name.
    const yajl_val named = member(item(records, 1), "Picture");
    EXPECT_EQ(string_of(member(named, "name")), "notes.txt");
    EXPECT_EQ(string_of(member(named, "stream")), "FILE");
    EXPECT_EQ(string_of(member(named, "media_type")), "text/plain") << "from the stored name notes.txt";
    EXPECT_TRUE(YAJL_IS_NULL(member(item(records, 3), "Picture"))) << "the damaged container";
    expect_container_files(dir.file("out.json_files"));
}

// JSON Lines, like CSV, writes a folder with one file per table. Its container paths are relative
// to that folder (files/...), not to an "_files" sibling.
TEST_P(ExportGenerations, JsonLines) {
    const std::string in = input(), out = dir.file("lines");
    const qt::RunResult r = quarn({"export", in, out, "--to", "jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = qt::read_file(out + "/Things.jsonl");
    std::vector<std::string> lines;
    // The text is split on LF by hand. After the loop, start equals the text size only if the last
    // byte was LF, which shows that no record line lacks its terminator.
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "every line ends";
    ASSERT_EQ(lines.size(), 4u);
    const Json first = parse_json(lines[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(length(member(first.get(), "Tags")), 3u);
    EXPECT_EQ(string_of(member(member(first.get(), "Picture"), "path")), "files/Things/Picture/1.jpg");
    const Json last = parse_json(lines[3]);
    ASSERT_TRUE(last);
    // The value that is not a number stays a JSON string, here in the last record.
    EXPECT_EQ(string_of(member(last.get(), "Amount")), "n/a");
    expect_container_files(out + "/files");
}

// The workbook is opened as a zip and three of its parts are read as XML text: the sheet, the
// styles and the workbook.
TEST_P(ExportGenerations, Xlsx) {
    const std::string in = input(), out = dir.file("out.xlsx");
    const qt::RunResult r = quarn({"export", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // zip_part returns an empty optional when the part is missing, so the ASSERT below checks all
    // three before any of them is dereferenced.
    const auto sheet = zip_part(out, "xl/worksheets/sheet1.xml");
    const auto styles = zip_part(out, "xl/styles.xml");
    const auto workbook = zip_part(out, "xl/workbook.xml");
    ASSERT_TRUE(sheet && styles && workbook) << "a zip with a sheet, styles and a workbook";
    EXPECT_EQ(sheet_names(*workbook), std::vector<std::string>{"Things"});
    const auto cells = sheet_cells(*sheet);
    const std::string last_column = v7() ? "J" : "I";

    /* the header: bold, frozen, filtered */
    EXPECT_EQ(cells.at("A1").value, "Name");
    EXPECT_EQ(cells.at("F1").value, "Tags[2]");
    EXPECT_EQ(cells.at(last_column + "1").value, "Note") << "no empty column for the gap in the numbering";
    EXPECT_EQ(cells.count(std::string(1, static_cast<char>(last_column[0] + 1)) + "1"), 0u);
    // The header's style index must be non-empty, and the styles part must define a bold font for
    // it to refer to.
    const std::string header_style = cells.at("A1").style;
    EXPECT_FALSE(header_style.empty());
    EXPECT_NE(styles->find("<b/>"), std::string::npos) << "a bold font";
    // The frozen pane splits below row 1, so the header stays in view while scrolling.
    EXPECT_NE(sheet->find("<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"),
              std::string::npos);
    // The filter spans the header and the four records, e.g. A1:I5 when there are 9 columns.
    EXPECT_NE(sheet->find("<autoFilter ref=\"A1:" + last_column + "5\"/>"), std::string::npos);
    EXPECT_NE(sheet->find("<cols><col min=\"1\" max=\"1\" width=\""), std::string::npos) << "fitted widths";

    /* numbers as numbers, dates as date cells */
    EXPECT_EQ(cells.at("B2").type, "") << "a numeric cell";
    EXPECT_EQ(cells.at("B2").value, "12.5");
    EXPECT_EQ(cells.at("B3").type, "") << "\"007\" is the number 7";
    EXPECT_EQ(cells.at("B3").value, "7");
    EXPECT_EQ(cells.at("B5").type, "inlineStr");
    EXPECT_EQ(cells.at("B5").value, "n/a");
    // Dates are serial day numbers whose style carries the yyyy-mm-dd format. Times are fractions
    // of a day: 00:00:00 is 0, and 10:45:06 is 38706/86400, about 0.44799.
    EXPECT_EQ(cells.at("C3").value, "37807") << "2003-07-05 as a day number";
    EXPECT_EQ(cells.at("C3").type, "");
    EXPECT_NE(cells.at("C3").style, "");
    EXPECT_NE(styles->find("formatCode=\"yyyy-mm-dd\""), std::string::npos);
    EXPECT_EQ(cells.at("D3").value, "0") << "midnight";
    EXPECT_NEAR(std::stod(cells.at("D2").value), (10 * 3600 + 45 * 60 + 6) / 86400.0, 1e-9);
    if (v7()) {
        // A timestamp is a day number plus a time fraction. 1999-10-14 is 36447, and 12:55 adds
        // 775/1440, about 0.538.
        EXPECT_NEAR(std::stod(cells.at("I2").value), 36447 + (12 * 60 + 55) / 1440.0, 1e-9);
    }
    EXPECT_EQ(cells.at("A2").value, "Ada, \"the\" first\nsecond line");
    // In XLSX, the container path is relative to the workbook's folder and starts with
    // out.xlsx_files.
    EXPECT_EQ(cells.at("H2").value, "out.xlsx_files/Things/Picture/1.jpg");
    // The damaged container writes no cell element at all, so the cell is absent from the map
    // rather than present with an empty value.
    EXPECT_EQ(cells.count("H5"), 0u) << "the damaged container leaves its cell empty";
    expect_container_files(dir.file("out.xlsx_files"));
}

// Stored texts use lone CR, CRLF, LF and a CR by itself. Every format must write each break as a
// single LF, both with the default conversions and with --text.
TEST_P(ExportGenerations, LineBreaksAreLfInEveryFormat) {
    qw::Database db;
    db.header.generation = GetParam();
    qw::Table t;
    t.name = "Notes";
    t.columns = {typed_column("T", QUARN_TYPE_TEXT)};
    const std::vector<std::string> stored = {"one\rtwo", "three\r\nfour", "five\nsix", "\r"};
    const std::vector<std::string> lf = {"one\ntwo", "three\nfour", "five\nsix", "\n"};
    // Each stored text becomes one record that holds only a value for column 1.
    for (const std::string &text : stored) t.records.push_back({0, {value(1, text)}});
    db.tables.push_back(t);
    const std::string in = write_input(dir, "Notes", db);

    // The empty option runs the default conversions, and SCOPED_TRACE labels those failures
    // "converted".
    for (const char *option : {"", "--text"}) {
        SCOPED_TRACE(*option ? option : "converted");
        std::vector<std::string> extra;
        if (*option) extra.push_back(option);
        auto run = [&](const std::string &out, std::vector<std::string> args = {}) {
            // --force is needed because the second pass of the outer loop writes to the same
            // output names again.
            std::vector<std::string> all = {"export", in, dir.file(out), "--force"};
            all.insert(all.end(), args.begin(), args.end());
            all.insert(all.end(), extra.begin(), extra.end());
            const qt::RunResult r = quarn(all);
            EXPECT_EQ(r.status, 0) << r.err;
            // An empty stderr shows that changing line breaks is neither a loss nor a warning.
            EXPECT_EQ(r.err, "");
        };
        run("n.sqlite");
        run("n.json");
        run("n.csv.d", {"--to", "csv"});
        run("n.jsonl.d", {"--to", "jsonl"});
        run("n.xlsx");
        const auto sql = sql_query(dir.file("n.sqlite"), "SELECT T FROM Notes ORDER BY rowid");
        const Json doc = parse_json(qt::read_file(dir.file("n.json")));
        ASSERT_TRUE(doc);
        const yajl_val records = member(item(member(doc.get(), "tables"), 0), "records");
        const auto csv = read_csv(qt::read_file(dir.file("n.csv.d/Notes.csv")));
        ASSERT_TRUE(csv);
        const std::string lines = qt::read_file(dir.file("n.jsonl.d/Notes.jsonl"));
        const auto cells = sheet_cells(*zip_part(dir.file("n.xlsx"), "xl/worksheets/sheet1.xml"));
        ASSERT_EQ(sql.size(), lf.size());
        // The CSV file has one more row than there are records, for its header.
        ASSERT_EQ(csv->size(), lf.size() + 1);
        // start walks the JSON Lines text record by record, in step with i, so line i is compared
        // with lf[i].
        size_t start = 0;
        for (size_t i = 0; i < lf.size(); i++) {
            EXPECT_TRUE(sql[i][0] == text_cell(lf[i])) << "SQLite " << i;
            EXPECT_EQ(string_of(member(item(records, i), "T")), lf[i]) << "JSON " << i;
            EXPECT_EQ((*csv)[i + 1][0], lf[i]) << "CSV " << i;
            const size_t end = lines.find('\n', start);
            const Json line = parse_json(lines.substr(start, end - start));
            start = end + 1;
            EXPECT_EQ(string_of(member(line.get(), "T")), lf[i]) << "JSON Lines " << i;
            // The sheet row is i + 2 because row 1 is the header and records start at row 2.
            EXPECT_EQ(cells.at("A" + std::to_string(i + 2)).value, lf[i]) << "XLSX " << i;
        }
    }
}

// A global field has one value for the whole table. Every record's row repeats it, converted like
// any other number ("007" becomes 7), and _globals.csv lists it once, with its repetition number.
TEST_P(ExportGenerations, GlobalValuesOfEveryGeneration) {
    qw::Database db;
    db.header.generation = GetParam();
    qw::Table t;
    t.name = "Notes";
    // Column 2 is the global Count. t.globals supplies its value, while the records carry only
    // column 1.
    t.columns = {typed_column("T", QUARN_TYPE_TEXT), global_column("Count", QUARN_TYPE_NUMBER)};
    t.globals = {value(2, "007")};
    t.records = {{0, {value(1, "x")}}, {0, {value(1, "y")}}};
    db.tables.push_back(t);
    const std::string in = write_input(dir, "Notes", db);
    const qt::RunResult r = quarn({"export", in, dir.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(*read_csv(qt::read_file(dir.file("out/Notes.csv"))),
              (std::vector<std::vector<std::string>>{{"T", "Count"}, {"x", "7"}, {"y", "7"}}));
    EXPECT_EQ(*read_csv(qt::read_file(dir.file("out/_globals.csv"))),
              (std::vector<std::vector<std::string>>{{"table", "field", "repetition", "value"}, {"Notes", "Count", "1", "7"}}));
}

// The third argument names each instantiation after its generation, so the test names show which
// generation failed.
INSTANTIATE_TEST_SUITE_P(Generations, ExportGenerations,
                         ::testing::Values(Generation::early, Generation::v7, Generation::v12),
                         [](const auto &info) { return generation_name(info.param); });

/* ---- options and rules over one fixture ------------------------------ */

TEST(Export, FormatFollowsTheOutputName) {
    // choose_format works in a fixed order. An explicit --to value wins regardless of case
    // ("JSONL" over a .json name). Otherwise the extension decides, also regardless of case. No
    // extension or an existing folder means csv, and a PostgreSQL URL or a dbname= string means
    // postgres. An unknown extension yields an empty string.
    qt::TempDir dir;
    const std::string folder = dir.file("existing");
    fs::create_directory(folder);
    const struct {
        std::optional<std::string> to;
        std::string output, format;
    } cases[] = {
        {{}, "o.sqlite", "sqlite"},  {{}, "o.SQLite3", "sqlite"}, {{}, "o.db", "sqlite"},
        {{}, "o.json", "json"},      {{}, "o.jsonl", "jsonl"},    {{}, "o.ndjson", "jsonl"},
        {{}, "o.csv", "csv"},        {{}, "o", "csv"},            {{}, folder, "csv"},
        {{}, "o.xlsx", "xlsx"},      {{}, "o.sql", "postgres"},   {{}, "postgresql://h/db", "postgres"},
        {{}, "o.parquet", ""},       {"JSONL", "o.json", "jsonl"}, {"postgresql", "dbname=x", "postgres"},
    };
    // The output name is streamed into each failure message, which identifies the case that
    // failed.
    for (const auto &c : cases) EXPECT_EQ(qexport::choose_format(c.to, c.output), c.format) << c.output;
}

// --text writes every value as its stored text: dates and times stay in the form they were typed
// in, and number fields become TEXT columns in SQLite.
TEST(Export, TextTurnsEveryConversionOff) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const qt::RunResult r = quarn({"export", in, dir.file("out"), "--text"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = read_csv(qt::read_file(dir.file("out/Things.csv")));
    ASSERT_TRUE(rows && rows->size() == 5);
    EXPECT_EQ((*rows)[1][2], "14/10/1999");
    EXPECT_EQ((*rows)[1][3], "10:45:06 AM");
    // Column 8 is Stamp in the v12 fixture, the same position the Csv test inserts it at, so its
    // stored text is checked here.
    EXPECT_EQ((*rows)[2][8], "1/2/2000 3:04:05 PM");
    const qt::RunResult sql = quarn({"export", in, dir.file("t.sqlite"), "--text"});
    ASSERT_EQ(sql.status, 0);
    const auto amounts = sql_query(dir.file("t.sqlite"), "SELECT Amount FROM Things ORDER BY rowid");
    EXPECT_TRUE(amounts[0][0] == text_cell("12.5")) << "a TEXT column keeps the number's text";
}

/* A table of dates and timestamps whose texts decide the file's order. */
std::string dated_file(const qt::TempDir &dir, const std::string &stem, std::vector<std::string> dates,
                       std::vector<std::string> other_table_dates = {}) {
    // This always writes a v12 file with a Dates table of one date field. When other_table_dates
    // is given, it also writes a table of timestamps whose texts take part in deciding the file's
    // date order.
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "Dates";
    t.columns = {typed_column("When", QUARN_TYPE_DATE)};
    for (const std::string &d : dates) t.records.push_back({0, {value(1, d)}});
    db.tables.push_back(t);
    if (!other_table_dates.empty()) {
        qw::Table other;
        other.name = "Other";
        other.columns = {typed_column("Stamp", QUARN_TYPE_TIMESTAMP)};
        for (const std::string &d : other_table_dates) other.records.push_back({0, {value(1, d)}});
        db.tables.push_back(other);
    }
    return write_input(dir, stem, db);
}

// Each case tests how a day/month order is chosen. A value like 12/31 can only be month/day, and a
// value like 31/12 can only be day/month. Such a value anywhere in the file, even in another
// table's timestamps, decides how ambiguous values like 01/09/2018 are read.
TEST(Export, DateOrderComesFromTheFilesOwnValues) {
    qt::TempDir dir;
    const struct {
        const char *name;
        std::vector<std::string> dates, other;
        std::vector<std::string> csv; /* the column as written */
        std::string warning;          /* "" none */
    } cases[] = {
        {"month-day", {"01/09/2018", "12/31/2001"}, {}, {"2018-01-09", "2001-12-31"}, ""},
        {"day-month", {"01/09/2018", "31/12/2001"}, {}, {"2018-09-01", "2001-12-31"}, ""},
        {"another table decides", {"01/09/2018"}, {"25/12/2001 10:00"}, {"2018-09-01"}, ""},
        {"undecided",
         {"01/09/2018", "5/5/2001"},
         {},
         {"01/09/2018", "5/5/2001"},
         "table \"Dates\", field \"When\" kept its text: \"01/09/2018\" could be month/day or day/month, and no "
         "date of the file tells which (--date-order mdy or dmy decides)"},
        {"both ways",
         {"12/31/2001", "31/12/2001", "02/03/2004"},
         {},
         {"12/31/2001", "31/12/2001", "02/03/2004"},
         "table \"Dates\", field \"When\" kept its text: \"02/03/2004\" could be month/day or day/month, and the "
         "file's dates are written both ways (--date-order mdy or dmy decides)"},
        {"not a date",
         {"12/31/2001", "soon"},
         {},
         {"12/31/2001", "soon"},
         "table \"Dates\", field \"When\" kept its text: \"soon\" is not a date of the forms month/day/year, "
         "day/month/year or year-month-day"},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each case gets numbered input and output names, so no case reads or overwrites another's
        // files in the shared folder.
        const std::string in = dated_file(dir, "dates" + std::to_string(++n), c.dates, c.other);
        const std::string out = dir.file("out" + std::to_string(n));
        // --tables limits the output to Dates. The Other table is still read, because in the third
        // case its timestamp decides the order.
        const qt::RunResult r = quarn({"export", in, out, "--tables", "Dates"});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.warning.empty() ? "" : "quarn: " + in + ": " + c.warning + "\n") << c.name;
        const auto rows = read_csv(qt::read_file(out + "/Dates.csv"));
        ASSERT_TRUE(rows) << c.name;
        std::vector<std::string> column;
        // Row 0 is the header, so the column starts at row 1.
        for (size_t i = 1; i < rows->size(); i++) column.push_back((*rows)[i][0]);
        EXPECT_EQ(column, c.csv) << c.name;
        EXPECT_FALSE(fs::exists(out + "/Other.csv")) << "--tables: only the table asked for";
    }
}

// The same seven table names are exported to CSV, XLSX and SQLite, because each format has its own
// naming rules.
TEST(Export, NamesAreMadeSafeAndUnique) {
    qt::TempDir dir;
    qw::Database db;
    db.header.generation = Generation::v12;
    std::vector<std::string> table_names = {"a/b", "A_B", "Sales [2024]: Q1*?", "sqlite_master", "",
                                            std::string(40, 'L'), std::string(40, 'L') + "x"};
    for (const std::string &name : table_names) {
        qw::Table t;
        t.name = name;
        // All three columns start out with names that clash or need fixing: "name" and "Name"
        // differ only in case, and "x y" holds a space.
        t.columns = {{"name"}, {"Name"}, {"x y"}};
        t.records = {{0, {value(1, "1"), value(2, "2"), value(3, "3")}}};
        db.tables.push_back(t);
    }
    const std::string in = write_input(dir, "names", db);

    ASSERT_EQ(quarn({"export", in, dir.file("csv")}).status, 0);
    std::set<std::string> files;
    for (const auto &entry : fs::directory_iterator(dir.file("csv"))) files.insert(entry.path().filename().string());
    // The CSV file names show how names are fixed. "/" becomes "_". ":", "*" and "?" become "_"
    // while brackets stay. "A_B" clashes with "a_b" regardless of case and becomes "A_B (2)". The
    // empty name becomes "table 5" after its position. The 40-character names stay whole.
    EXPECT_EQ(files, (std::set<std::string>{"a_b.csv", "A_B (2).csv", "Sales [2024]_ Q1__.csv", "sqlite_master.csv",
                                            "table 5.csv", std::string(40, 'L') + ".csv",
                                            std::string(40, 'L') + "x.csv"}));
    const auto rows = read_csv(qt::read_file(dir.file("csv/a_b.csv")));
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0], (std::vector<std::string>{"name", "Name_2", "x y"})) << "column names unique regardless of case";

    const qt::RunResult xlsx = quarn({"export", in, dir.file("out.xlsx")});
    ASSERT_EQ(xlsx.status, 0) << xlsx.err;
    const auto workbook = zip_part(dir.file("out.xlsx"), "xl/workbook.xml");
    ASSERT_TRUE(workbook);
    // Sheet names are stricter. Brackets are replaced too, the empty name becomes "Table 5", and
    // names are cut to 31 characters as 17 + "…" + 13. Keeping both ends makes the two long names
    // differ without a number.
    EXPECT_EQ(sheet_names(*workbook),
              (std::vector<std::string>{"a_b", "A_B (2)", "Sales _2024__ Q1__", "sqlite_master", "Table 5",
                                        /* the 31 characters keep the names' ends: no number needed */
                                        std::string(17, 'L') + "\u2026" + std::string(13, 'L'),
                                        std::string(17, 'L') + "\u2026" + std::string(12, 'L') + "x"}));

    ASSERT_EQ(quarn({"export", in, dir.file("out.sqlite")}).status, 0);
    const auto tables = sql_query(dir.file("out.sqlite"), "SELECT name FROM sqlite_master ORDER BY rowid");
    std::vector<std::string> sql_names;
    for (const auto &row : tables) sql_names.push_back(row[0].bytes);
    // SQLite keeps names as they are, except that the reserved "sqlite_master" gains a leading "_"
    // and the empty name becomes "table 5".
    EXPECT_EQ(sql_names, (std::vector<std::string>{"a/b", "A_B", "Sales [2024]: Q1*?", "_sqlite_master", "table 5",
                                                   std::string(40, 'L'), std::string(40, 'L') + "x"}));
    // Within a SQLite table, "Name" still becomes Name_2 because of the case clash, and the space
    // in "x y" becomes "_".
    EXPECT_TRUE(sql_query(dir.file("out.sqlite"), "SELECT name, Name_2, x_y FROM \"a/b\"")[0] ==
                (SqlRow{text_cell("1"), text_cell("2"), text_cell("3")}));
}

// 8 × 255 + 1 = 2041 columns is more than SQLite's 2000-column limit, so the export has to fold
// the overflow into one column.
TEST(Export, RepetitionsPastSqlitesColumnLimitGoIntoOneColumn) {
    qt::TempDir dir;
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "Wide";
    /* eight fields of 255 used repetitions and a plain one: 2,041 columns */
    for (int f = 1; f <= 9; f++)
        t.columns.push_back(typed_column(("R" + std::to_string(f)).c_str(), QUARN_TYPE_TEXT, 0, f < 9 ? 255 : 1));
    qw::Record record;
    for (int f = 1; f <= 9; f++)
        for (int rep = 1; rep <= (f < 9 ? 255 : 1); rep++)
            record.values.push_back(value(f, std::to_string(f) + "." + std::to_string(rep), rep));
    t.records = {record};
    db.tables.push_back(t);
    const std::string in = write_input(dir, "wide", db);
    const qt::RunResult r = quarn({"export", in, dir.file("w.sqlite")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only R8 is named in the warning, because R1–R7 and R9 all fit in full.
    EXPECT_EQ(r.err, "quarn: " + in + ": table \"Wide\", field \"R8\": repetitions past SQLite's column limit went "
                     "into one column as a JSON array\n");
    const auto columns = sql_query(dir.file("w.sqlite"), "SELECT name FROM pragma_table_info('Wide') ORDER BY cid");
    // 7 × 255 = 1785 columns go to R1–R7 and R9 takes one, leaving 2000 − 1786 = 214 for R8: 213
    // plain columns (R8 to R8_213) and R8_214_on.
    ASSERT_EQ(columns.size(), 2000u);
    /* R1..R7 take 1,785 columns; R9 keeps one; R8 gets 213 plain and one more */
    EXPECT_EQ(columns[1785 + 212][0].bytes, "R8_213");
    EXPECT_EQ(columns[1998][0].bytes, "R8_214_on");
    EXPECT_EQ(columns[1999][0].bytes, "R9");
    const auto cells = sql_query(dir.file("w.sqlite"), "SELECT R8_214_on, R9 FROM Wide");
    // The expected array holds repetitions 214 through 255, which is 42 strings joined by commas
    // with no spaces.
    std::string rest = "[";
    for (int rep = 214; rep <= 255; rep++) rest += std::string(rep > 214 ? "," : "") + "\"8." + std::to_string(rep) + "\"";
    rest += "]";
    EXPECT_EQ(cells[0][0].bytes, rest);
    EXPECT_EQ(cells[0][1].bytes, "9.1");
    // The lambda runs the export and returns its path, so that the parse can be written as one
    // expression.
    const Json json = parse_json(qt::read_file([&] {
        EXPECT_EQ(quarn({"export", in, dir.file("w.json")}).status, 0);
        return dir.file("w.json");
    }()));
    // JSON has no column limit, so all 255 of R8's repetitions stay one array.
    EXPECT_EQ(length(member(item(member(item(member(json.get(), "tables"), 0), "records"), 0), "R8")), 255u);
}

// The first run must fail, because the export does not create a missing output folder. The second,
// with the short option -c, must write the files to the given folder and still keep the BLOB in
// SQLite.
TEST(Export, ContainersOptionWithSqliteAlsoWritesFiles) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v7));
    const qt::RunResult r = quarn({"export", in, dir.file("db/out.db"), "--containers", dir.file("pictures")});
    ASSERT_EQ(r.status, 1) << "the output's folder does not exist";
    EXPECT_NE(r.err.find("cannot write " + dir.file("db/out.db") + ": No such file or directory"), std::string::npos) << r.err;
    fs::create_directory(dir.file("db"));
    const qt::RunResult ok = quarn({"export", in, dir.file("db/out.db"), "-c", dir.file("pictures")});
    ASSERT_EQ(ok.status, 0) << ok.err;
    expect_container_files(dir.file("pictures"));
    EXPECT_TRUE(sql_query(dir.file("db/out.db"), "SELECT Picture FROM Things WHERE rowid = 2")[0][0] ==
                blob_cell(document_bytes()));
}

/* ---- nothing lost, nothing demoted silently --------------------------- */

/* One number field whose texts FileMaker reads as numbers in every
 * notation it takes, and two that it does not. */
const struct {
    // Each number text is the canonical form every format writes. Leading zeros and "+" are
    // dropped, a bare point gains a 0 or loses its trailing point, and the exponent is lowercased
    // with its leading zero dropped ("2.5E-04" becomes "2.5e-4"). The trailing zero of "0.10" is
    // kept.
    const char *stored;
    const char *number; /* as every format writes it; nullptr: stays text */
} kNumberTexts[] = {{".3", "0.3"},   {"5.", "5"},         {"-.25", "-0.25"},     {"+5", "5"},     {"007", "7"},
                    {"1E3", "1e3"},  {"2.5E-04", "2.5e-4"}, {"12 kg", nullptr}, {"1,5", nullptr}, {"0.10", "0.10"}};

// This writes a v12 file with one number field, one record per entry of kNumberTexts and in the
// same order, so record i matches entry i.
std::string numbers_file(const qt::TempDir &dir) {
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "Numbers";
    t.columns = {typed_column("N", QUARN_TYPE_NUMBER)};
    for (const auto &c : kNumberTexts) t.records.push_back({0, {value(1, c.stored)}});
    db.tables.push_back(t);
    return write_input(dir, "numbers", db);
}

TEST(Export, NumbersInEveryNotationReachEveryFormatAsTheSameNumber) {
    qt::TempDir dir;
    const std::string in = numbers_file(dir);
    // The two values that are not numbers produce one warning, which counts them and quotes the
    // first one.
    const std::string warning = "quarn: " + in + ": table \"Numbers\", field \"N\": 2 values are not numbers and "
                                                 "stayed text (first: \"12 kg\")\n";
    const size_t count = std::size(kNumberTexts);

    const qt::RunResult json_run = quarn({"export", in, dir.file("n.json")});
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    EXPECT_EQ(json_run.err, warning);
    const Json doc = parse_json(qt::read_file(dir.file("n.json")));
    ASSERT_TRUE(doc);
    const yajl_val records = member(item(member(doc.get(), "tables"), 0), "records");
    ASSERT_EQ(length(records), count);

    const qt::RunResult csv_run = quarn({"export", in, dir.file("n")});
    ASSERT_EQ(csv_run.status, 0) << csv_run.err;
    EXPECT_EQ(csv_run.err, warning);
    const auto rows = read_csv(qt::read_file(dir.file("n/Numbers.csv")));
    ASSERT_TRUE(rows && rows->size() == count + 1);

    ASSERT_EQ(quarn({"export", in, dir.file("n.sqlite")}).status, 0);
    // typeof shows whether a value is stored as a number. N * 1.0 gives a real, so values can be
    // compared numerically whether SQLite stored them as integers or reals.
    const auto sql = sql_query(dir.file("n.sqlite"), "SELECT typeof(N), N, N * 1.0 FROM Numbers ORDER BY rowid");
    ASSERT_EQ(sql.size(), count);

    ASSERT_EQ(quarn({"export", in, dir.file("n.xlsx")}).status, 0);
    const auto cells = sheet_cells(*zip_part(dir.file("n.xlsx"), "xl/worksheets/sheet1.xml"));

    for (size_t i = 0; i < count; i++) {
        const auto &c = kNumberTexts[i];
        const yajl_val v = member(item(records, i), "N");
        const std::string cell = "A" + std::to_string(i + 2);
        // A value that is not a number must come out as the identical text in every format, with
        // the XLSX cell typed as an inline string.
        if (!c.number) {
            EXPECT_EQ(string_of(v), c.stored) << c.stored;
            EXPECT_EQ((*rows)[i + 1][0], c.stored);
            EXPECT_TRUE(sql[i][1] == text_cell(c.stored)) << c.stored;
            EXPECT_EQ(cells.at(cell).type, "inlineStr") << c.stored;
            EXPECT_EQ(cells.at(cell).value, c.stored);
            continue;
        }
        const double expected = std::stod(c.number);
        ASSERT_TRUE(v && YAJL_IS_NUMBER(v)) << c.stored << " is a JSON number";
        // YAJL_GET_NUMBER returns the number's text as written in the document, so this pins the
        // exact notation, e.g. "1e3" rather than "1000".
        EXPECT_STREQ(YAJL_GET_NUMBER(v), c.number) << c.stored << ": its text in the document";
        EXPECT_EQ((*rows)[i + 1][0], c.number) << c.stored;
        EXPECT_NE(sql[i][0].bytes, "text") << c.stored << " is a number in SQLite";
        // SQLite's own text for a number may differ from the canonical one, so only the numeric
        // value is compared here.
        EXPECT_DOUBLE_EQ(std::stod(sql[i][2].bytes), expected) << c.stored;
        EXPECT_EQ(cells.at(cell).type, "") << c.stored << " is a numeric cell";
        EXPECT_DOUBLE_EQ(std::stod(cells.at(cell).value), expected) << c.stored;
    }
}

/* A text one character past a cell's 32,767, with characters of two to
 * four bytes and a line break. (The test writer stores long values only
 * in a field's first repetition, so ROW-r.txt names are those of the
 * container files, tested there.) */
std::string long_text(char tag) {
    // The text starts with the tag character, then characters of 2, 3 and 4 bytes, then a newline:
    // 5 characters. Ten-character ASCII chunks are appended until there are at least 32,768
    // characters: 5 + 10 × 3277 = 32,775.
    std::string text = std::string(1, tag) + "é€𝄞\n";
    while (qexport::character_count(text) < 32768) text += "abcdefghij";
    // The overshoot (7 in the example above) is cut as bytes. Because the tail is ASCII, that
    // removes exactly 7 characters and leaves 32,768.
    return text.substr(0, text.size() - (qexport::character_count(text) - 32768));
}

// A cell holds at most 32,767 characters. A longer text goes to a file named by its record number,
// and the cell holds that file's relative path as a hyperlink.
TEST(Export, XlsxWritesTextsLongerThanACellToFilesAndLinksThem) {
    qt::TempDir dir;
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "Long";
    t.columns = {typed_column("Picture", QUARN_TYPE_CONTAINER), typed_column("Body", QUARN_TYPE_TEXT),
                 typed_column("Other", QUARN_TYPE_TEXT)};
    const std::string a = long_text('a'), b = long_text('b'), fits = a.substr(0, a.size() - 1);
    ASSERT_EQ(qexport::character_count(a), 32768u);
    ASSERT_EQ(qexport::character_count(fits), 32767u);
    // Values built by this lambda are marked as long values, the stored form the export has to
    // read back whole.
    auto stored_long = [](int column, const std::string &text) {
        qw::Value v = value(column, text);
        v.long_value = true;
        return v;
    };
    // Record 1 has the picture and the too-long text a in Body. Record 2 has the text that just
    // fits in Body and the too-long b in Other. Record 3 has a short text.
    t.records = {{0, {container(1, 1), stored_long(2, a)}},
                 {0, {stored_long(2, fits), stored_long(3, b)}},
                 {0, {value(2, "short")}}};
    // The table's only container holds a single stream of the fixture's picture bytes.
    qw::Container jpeg;
    jpeg.key = {0x01};
    qw::Stream picture;
    picture.data = picture_bytes();
    jpeg.streams = {picture};
    t.containers = {jpeg};
    db.tables.push_back(t);
    const std::string in = write_input(dir, "long", db);

    const struct {
        const char *name;
        std::vector<std::string> options;
        std::string folder; /* where the files are */
        std::string prefix; /* how the cells name that folder */
    } cases[] = {
        {"beside the workbook", {}, dir.file("out.xlsx_files"), "out.xlsx_files"},
        {"--containers", {"--containers", dir.file("elsewhere")}, dir.file("elsewhere"), "elsewhere"},
    };
    // Both cases write out.xlsx, which is why --force is passed. Only the folder that holds the
    // files and the prefix of the cells' paths differ.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"export", in, dir.file("out.xlsx"), "--force"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const qt::RunResult r = quarn(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "quarn: " + in + ": table \"Long\", field \"Body\": 1 text longer than a cell holds was "
                                         "written to a file\nquarn: " + in + ": table \"Long\", field \"Other\": 1 "
                                         "text longer than a cell holds was written to a file\n");
        EXPECT_EQ(qt::read_file(c.folder + "/Long/Body/1.txt"), a) << "the whole text, byte for byte";
        EXPECT_EQ(qt::read_file(c.folder + "/Long/Other/2.txt"), b);
        EXPECT_EQ(qt::read_file(c.folder + "/Long/Picture/1.jpg"), bytes_text(picture_bytes()))
            << "in the table's folder beside its containers";
        size_t files = 0;
        for (const auto &entry : fs::recursive_directory_iterator(c.folder)) files += entry.is_regular_file();
        // Only a and b overflow, so with the picture there are exactly three files. fits has
        // 32,767 characters and does not produce one.
        EXPECT_EQ(files, 3u) << "a text that fits stays in its cell";

        const auto sheet = zip_part(dir.file("out.xlsx"), "xl/worksheets/sheet1.xml");
        const auto rels = zip_part(dir.file("out.xlsx"), "xl/worksheets/_rels/sheet1.xml.rels");
        ASSERT_TRUE(sheet && rels);
        const auto cells = sheet_cells(*sheet);
        EXPECT_EQ(cells.at("B2").value, c.prefix + "/Long/Body/1.txt");
        EXPECT_EQ(cells.at("C3").value, c.prefix + "/Long/Other/2.txt");
        EXPECT_EQ(cells.at("B3").value, fits) << "32,767 characters fit";
        EXPECT_EQ(cells.at("B4").value, "short");
        // sheet_links resolves each hyperlink in the sheet through its relationships part. A2
        // links the container even though its cell is not a long text.
        const auto links = sheet_links(*sheet, *rels);
        EXPECT_EQ(links, (std::map<std::string, std::string>{{"A2", c.prefix + "/Long/Picture/1.jpg"},
                                                              {"B2", c.prefix + "/Long/Body/1.txt"},
                                                              {"C3", c.prefix + "/Long/Other/2.txt"}}))
            << "each such cell and each container links its file, by a path relative to the workbook";
    }

    /* the text is whole in its file: nothing lost, nothing for --strict */
    const qt::RunResult strict = quarn({"export", in, dir.file("strict.xlsx"), "--strict"});
    // --strict fails only on data that is lost. A long text written whole to a file still gets its
    // warning, but the exit status stays 0.
    EXPECT_EQ(strict.status, 0) << strict.err;
    EXPECT_NE(strict.err.find("1 text longer than a cell holds was written to a file"), std::string::npos);
    EXPECT_EQ(qt::read_file(dir.file("strict.xlsx_files/Long/Body/1.txt")), a);

    const qt::RunResult csv = quarn({"export", in, dir.file("csv")});
    ASSERT_EQ(csv.status, 0) << csv.err;
    // CSV has no length limit, so a stays in its cell and no warning is given.
    EXPECT_EQ(csv.err, "") << "CSV cells hold any length";
    EXPECT_EQ((*read_csv(qt::read_file(dir.file("csv/Long.csv"))))[1][1], a);
}

/* A record keyed in a form FileMaker does not write for records (three
 * bytes from 0x00) fails the export, naming its block, rather than give a
 * wrong record id; nothing is left behind. */
TEST(Export, ARecordKeyOfAnUnknownFormFailsTheExport) {
    using namespace qw::v7;
    // The block payload is built by hand. Every push opens a key level and is matched by a pop, so
    // every level the payload opens is closed by the end. Only the second record key differs from
    // the usual form.
    const Generation g = Generation::v12;
    Bytes p;
    push(p, {3});
    push(p, {16});
    push(p, {5});
    push(p, {0x80, 0x01});
    field(p, 16, qw::stored_text("T", g));
    pop(p);
    pop(p);
    pop(p);
    pop(p);
    push(p, {0x80, 0x01});
    push(p, {3});
    push(p, {5});
    push(p, {1});
    field(p, 16, qw::stored_text("f", g));
    pop(p);
    pop(p);
    pop(p);
    push(p, {5});
    // Two records in the same block: the first has a one-byte key, the second has the three-byte
    // key.
    for (const Bytes &key : {Bytes{0x01}, Bytes{0x00, 0x80, 0x00}}) {
        push(p, key);
        field(p, 1, qw::stored_text("v", g));
        pop(p);
    }
    pop(p);
    pop(p);
    qt::TempDir dir;
    const std::string in = dir.file("odd.fmp12");
    // file_of_payloads wraps the single payload in a file of generation g.
    qw::write_file(in, qw::file_of_payloads(g, {p}));
    const qt::RunResult r = quarn({"export", in, dir.file("out.json")});
    EXPECT_EQ(r.status, 1);
    // The error names the block and gives no record id. Then no output file and no files folder
    // may exist.
    EXPECT_EQ(r.err, "quarn: " + in + ": block 2 holds a record keyed in a form this version cannot read\n");
    EXPECT_FALSE(fs::exists(dir.file("out.json")));
    EXPECT_FALSE(fs::exists(dir.file("out.json_files")));
}

// B declares one repetition, so record 2's only value, which is repetition 2 of B, is left out.
// The record must still be a row with its id and empty cells.
TEST(Export, ARecordWhoseValuesAreAllLeftOutIsStillARow) {
    qt::TempDir dir;
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "T";
    t.columns = {typed_column("A", QUARN_TYPE_TEXT), typed_column("B", QUARN_TYPE_TEXT)};
    /* record 2 holds only a repetition that B does not declare */
    t.records = {{0, {value(1, "a1")}}, {0, {value(2, "b2", 2)}}, {0, {value(1, "a3")}}};
    db.tables.push_back(t);
    const std::string in = write_input(dir, "T", db);
    const qt::RunResult r = quarn({"export", in, dir.file("out"), "--record-id"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The warning counts the left-out values per field: here one, for record 2.
    EXPECT_EQ(r.err, "quarn: " + in + ": table \"T\", field \"B\": 1 values of repetitions the field does not "
                                     "declare were left out\n");
    const auto rows = read_csv(qt::read_file(dir.file("out/T.csv")));
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{
                         {"record_id", "A", "B"}, {"1", "a1", ""}, {"2", "", ""}, {"3", "a3", ""}}))
        << "the record is there, with its id, its cells empty";
}

// A record with no values at all is still a row, and the global G fills its column like any other
// row's. info must count 3 records too.
TEST(Export, ARecordWithoutValuesIsARowWithTheGlobals) {
    qt::TempDir dir;
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "T";
    t.columns = {typed_column("A", QUARN_TYPE_TEXT), global_column("G", QUARN_TYPE_TEXT)};
    t.globals = {value(2, "g")};
    t.records = {{0, {value(1, "a1")}}, {0, {}}, {0, {value(1, "a3")}}};
    db.tables.push_back(t);
    const std::string in = write_input(dir, "T", db);
    const qt::RunResult r = quarn({"export", in, dir.file("out"), "--record-id"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto rows = read_csv(qt::read_file(dir.file("out/T.csv")));
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{
                         {"record_id", "A", "G"}, {"1", "a1", "g"}, {"2", "", "g"}, {"3", "a3", "g"}}));
    // info --json prints one element per input file, and element 0's first table carries the
    // record count.
    const qt::RunResult info = quarn({"info", "--json", in});
    ASSERT_EQ(info.status, 0) << info.err;
    const Json doc = parse_json(info.out);
    EXPECT_EQ(YAJL_GET_INTEGER(member(item(member(item(doc.get(), 0), "tables"), 0), "records")), 3);
}

TEST(Export, ATableWithoutANameIsExportedUnderTheLibrarysNameWithAWarning) {
    qt::TempDir dir;
    qw::Database db;
    db.header.generation = Generation::v12;
    /* the name the library gives table 3 when the catalogue names none */
    const std::pair<const char *, int> tables[] = {{"First", 1}, {"table_131", 3}, {"table_130", 4}};
    for (const auto &[name, number] : tables) {
        qw::Table t;
        t.name = name;
        t.number = number; /* "table_130" is table 4's own name: no warning */
        t.columns = {{"A"}};
        t.records = {{0, {value(1, name)}}};
        db.tables.push_back(t);
    }
    const std::string in = write_input(dir, "unnamed", db);
    const std::string warning = "quarn: " + in + ": table 3 has no name in the file; exported as \"table_131\"\n";
    const qt::RunResult r = quarn({"export", in, dir.file("out.sqlite")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(sql_query(dir.file("out.sqlite"), "SELECT A FROM table_131")[0][0], text_cell("table_131"));
    // --strict turns this warning into failure: exit status 1, the same message, and no output
    // file.
    const qt::RunResult strict = quarn({"export", in, dir.file("strict.sqlite"), "--strict"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err, warning);
    EXPECT_FALSE(fs::exists(dir.file("strict.sqlite")));
    // --tables First leaves the unnamed table out, so its warning cannot fail a strict export.
    const qt::RunResult other = quarn({"export", in, dir.file("first.json"), "--tables", "First", "--strict"});
    EXPECT_EQ(other.status, 0) << "only the tables exported count: " << other.err;
}

// globals_file has table G, with globals Rate, Logo (a container) and Code (two repetitions) and
// two records, and a table Empty with a global Note and no records. The JSON, CSV, JSON Lines,
// SQLite and XLSX exports must all carry the globals.
TEST(Export, GlobalValuesInEveryRecordAndOnceBesideThem) {
    qt::TempDir dir;
    const std::string in = globals_file(dir);
    const std::string picture = bytes_text(picture_bytes());

    const qt::RunResult json_run = quarn({"export", in, dir.file("g.json")});
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    EXPECT_EQ(json_run.err, "");
    const Json doc = parse_json(qt::read_file(dir.file("g.json")));
    ASSERT_TRUE(doc);
    const yajl_val g = item(member(doc.get(), "tables"), 0), empty = item(member(doc.get(), "tables"), 1);
    const yajl_val records = member(g, "records");
    ASSERT_EQ(length(records), 2u);
    for (size_t i = 0; i < 2; i++) {
        const yajl_val record = item(records, i);
        EXPECT_STREQ(YAJL_GET_NUMBER(member(record, "Rate")), "0.5") << "converted as a number";
        // The global container is written once, as globals.jpg, and every record's path points at
        // that one file.
        EXPECT_EQ(string_of(member(member(record, "Logo"), "path")), "g.json_files/G/Logo/globals.jpg");
        EXPECT_EQ(length(member(record, "Code")), 2u);
        EXPECT_EQ(string_of(item(member(record, "Code"), 1)), "c2");
    }
    EXPECT_EQ(keys(member(g, "globals")), (std::vector<std::string>{"Rate", "Logo", "Code"}));
    EXPECT_EQ(string_of(item(member(member(g, "globals"), "Code"), 0)), "c1");
    EXPECT_EQ(length(member(empty, "records")), 0u);
    // A table with no records still writes its globals, here a note with an embedded newline.
    EXPECT_EQ(string_of(member(member(empty, "globals"), "Note")), "n\nline") << "a table without records keeps it";
    EXPECT_EQ(qt::read_file(dir.file("g.json_files/G/Logo/globals.jpg")), picture) << "one file for every record";

    const std::vector<std::vector<std::string>> global_rows = {{"table", "field", "repetition", "value"},
                                                               {"G", "Rate", "1", "0.5"},
                                                               {"G", "Logo", "1", "files/G/Logo/globals.jpg"},
                                                               {"G", "Code", "1", "c1"},
                                                               {"G", "Code", "2", "c2"},
                                                               {"Empty", "Note", "1", "n\nline"}};
    ASSERT_EQ(quarn({"export", in, dir.file("csv")}).status, 0);
    EXPECT_EQ(*read_csv(qt::read_file(dir.file("csv/_globals.csv"))), global_rows);
    // Row 2 is the second record ("two"). Its global columns repeat Rate, the file path and both
    // Code repetitions.
    EXPECT_EQ((*read_csv(qt::read_file(dir.file("csv/G.csv"))))[2],
              (std::vector<std::string>{"two", "0.5", "files/G/Logo/globals.jpg", "c1", "c2"}));
    EXPECT_EQ(qt::read_file(dir.file("csv/files/G/Logo/globals.jpg")), picture);

    ASSERT_EQ(quarn({"export", in, dir.file("lines"), "--to", "jsonl"}).status, 0);
    const std::string lines = qt::read_file(dir.file("lines/_globals.jsonl"));
    const Json first = parse_json(lines.substr(0, lines.find('\n')));
    EXPECT_EQ(string_of(member(first.get(), "table")), "G");
    EXPECT_STREQ(YAJL_GET_NUMBER(member(first.get(), "value")), "0.5");
    // The JSON Lines _globals file has one line per global value and repetition: 5 lines.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5);

    ASSERT_EQ(quarn({"export", in, dir.file("g.sqlite")}).status, 0);
    // In SQLite, record rows keep numbers and texts but leave the global container NULL. Its bytes
    // are stored once, in _globals.
    EXPECT_EQ(sql_query(dir.file("g.sqlite"), "SELECT Name, Rate, Logo, Code, Code_2 FROM G ORDER BY rowid"),
              (std::vector<SqlRow>{{text_cell("one"), real_cell("0.5"), null_cell(), text_cell("c1"), text_cell("c2")},
                                   {text_cell("two"), real_cell("0.5"), null_cell(), text_cell("c1"), text_cell("c2")}}))
        << "the global container's bytes are kept once, in _globals";
    EXPECT_EQ(sql_query(dir.file("g.sqlite"), "SELECT \"table\", field, repetition, value FROM _globals ORDER BY rowid"),
              (std::vector<SqlRow>{{text_cell("G"), text_cell("Rate"), int_cell("1"), text_cell("0.5")},
                                   {text_cell("G"), text_cell("Logo"), int_cell("1"), blob_cell(picture_bytes())},
                                   {text_cell("G"), text_cell("Code"), int_cell("1"), text_cell("c1")},
                                   {text_cell("G"), text_cell("Code"), int_cell("2"), text_cell("c2")},
                                   {text_cell("Empty"), text_cell("Note"), int_cell("1"), text_cell("n\nline")}}));
    // The three tables are G, Empty and _globals. Empty is created even though it has no records.
    EXPECT_EQ(sql_query(dir.file("g.sqlite"), "SELECT count(*) FROM sqlite_master")[0][0], int_cell("3"));

    ASSERT_EQ(quarn({"export", in, dir.file("g.xlsx")}).status, 0);
    EXPECT_EQ(sheet_names(*zip_part(dir.file("g.xlsx"), "xl/workbook.xml")),
              (std::vector<std::string>{"G", "Empty", "_globals"}));
    // The sheets follow the table order, so _globals is the third sheet. Its columns are table,
    // field, repetition and value, and rows 2 to 6 are Rate, Logo, Code 1, Code 2 and Note.
    const auto cells = sheet_cells(*zip_part(dir.file("g.xlsx"), "xl/worksheets/sheet3.xml"));
    EXPECT_EQ(cells.at("D2").value, "0.5");
    EXPECT_EQ(cells.at("D2").type, "") << "a number cell";
    EXPECT_EQ(cells.at("D3").value, "g.xlsx_files/G/Logo/globals.jpg");
    EXPECT_EQ(cells.at("A6").value, "Empty");
    EXPECT_EQ(cells.at("C5").value, "2");
}

// Without global values, no format writes a _globals file or table, or a globals key in JSON.
TEST(Export, NoGlobalsTableWithoutGlobalValues) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    ASSERT_EQ(quarn({"export", in, dir.file("csv")}).status, 0);
    EXPECT_FALSE(fs::exists(dir.file("csv/_globals.csv")));
    ASSERT_EQ(quarn({"export", in, dir.file("t.sqlite")}).status, 0);
    EXPECT_EQ(sql_query(dir.file("t.sqlite"), "SELECT count(*) FROM sqlite_master")[0][0], int_cell("1"));
    const Json doc = parse_json(qt::read_file([&] {
        EXPECT_EQ(quarn({"export", in, dir.file("t.json")}).status, 0);
        return dir.file("t.json");
    }()));
    EXPECT_EQ(keys(item(member(doc.get(), "tables"), 0)), (std::vector<std::string>{"name", "fields", "records"}));
}

/* Every entry below a folder, as relative paths. */
std::set<std::string> tree(const std::string &folder) {
    std::set<std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        out.insert(fs::relative(entry.path(), folder).string());
    return out;
}

// --strict must fail at the first loss. The error is that loss's warning alone, and the folder
// tree is the same before and after. The cases cover every format and each stage where a loss is
// found: while walking records, at the end of a table, and in the plan.
TEST(Export, StrictFailsAtTheFirstLossAndLeavesNothing) {
    qt::TempDir dir;
    const std::string things = write_input(dir, "Things", typed_database(Generation::v12));
    const std::string numbers = numbers_file(dir);
    const std::string undecided = dated_file(dir, "undecided", {"01/09/2018", "5/5/2001"});
    const std::string clean = dated_file(dir, "clean", {"01/09/2018", "12/31/2001"});
    // The jsonl case writes into this existing folder. Its file must survive a failed export
    // unchanged.
    fs::create_directory(dir.file("existing"));
    qw::write_file(dir.file("existing/keep.txt"), Bytes{0x6B});
    const struct {
        std::string input;
        std::vector<std::string> args;
        std::string first; /* the failure after "quarn: INPUT"; "" succeeds */
    } cases[] = {
        /* during the walk: the damaged container, before the value that stays text */
        {things, {"t.sqlite"}, kDamaged},
        {things, {"t.json"}, kDamaged},
        {things, {"t", "--to", "csv"}, kDamaged},
        {things, {"existing", "--to", "jsonl"}, kDamaged},
        {things, {"t.xlsx"}, kDamaged},
        /* PostgreSQL decides a number field's type in the plan */
        {things, {"t.sql"}, ": table \"Things\", field \"Amount\" kept its text: \"n/a\" is not a number\n"},
        /* --text demotes nothing, but a damaged container is still a loss */
        {things, {"text.json", "--text"}, kDamaged},
        /* at the end of the table */
        {numbers, {"n.json"}, ": table \"Numbers\", field \"N\": 2 values are not numbers and stayed text (first: "
                              "\"12 kg\")\n"},
        {numbers, {"n.sql"}, ": table \"Numbers\", field \"N\" kept its text: \"12 kg\" is not a number\n"},
        /* in the plan, before any record is written */
        {undecided, {"u.csv.d", "--to", "csv"},
         ": table \"Dates\", field \"When\" kept its text: \"01/09/2018\" could be month/day or day/month, and "
         "no date of the file tells which (--date-order mdy or dmy decides)\n"},
        {clean, {"c.json"}, ""},
        {clean, {"c.xlsx"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input + " " + c.args[0]);
        // The snapshot is taken per case, so outputs left by the successful cases do not affect
        // later comparisons.
        const std::set<std::string> before = tree(dir.path());
        std::vector<std::string> args = {"export", c.input, dir.file(c.args[0]), "--strict"};
        // c.args[0] is the output name. Any further arguments, such as --to or --text, follow
        // --strict.
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const qt::RunResult r = quarn(args);
        if (c.first.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(fs::exists(dir.file(c.args[0])));
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quarn: " + c.input + c.first) << "the first loss alone, in the warning's words";
        EXPECT_EQ(tree(dir.path()), before) << "no output, no files folder, nothing staged";
        EXPECT_EQ(qt::read_file(dir.file("existing/keep.txt")), "k");
    }
}

// In a batch with --outdir, --strict applies to each input separately. The failing input stops at
// its first loss and leaves nothing, while the clean input is still converted. The overall status
// is 1.
TEST(Export, StrictPassesOnToEveryExportOfABatch) {
    qt::TempDir dir;
    const std::string things = write_input(dir, "Things", typed_database(Generation::v12));
    const std::string clean = dated_file(dir, "clean", {"01/09/2018", "12/31/2001"});
    const qt::RunResult r = quarn({"export", "--strict", "--to", "json", "--outdir", dir.file("out"), things, clean});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quarn: " + things + kDamaged), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("stayed text"), std::string::npos) << "only the first loss of an input is told: " << r.err;
    EXPECT_EQ(tree(dir.file("out")), std::set<std::string>{"clean.json"}) << "the clean input converted, alone";
}

/* ---- the shared real files ------------------------------------------ */

struct FormatRun {
    const char *to;
    const char *name; /* output name */
};
// The csv and jsonl runs get output names without an extension, because those formats write
// folders.
const FormatRun kFormats[] = {
    {"sqlite", "out.sqlite"}, {"csv", "out"}, {"json", "out.json"}, {"jsonl", "lines"}, {"xlsx", "out.xlsx"}};

// Every corpus file except the .md notes goes through each format. Each output is read back by its
// own reader, and the count pins the corpus at ten databases.
TEST(ExportCorpus, EveryFileInEveryFormat) {
    const std::vector<std::string> files = qt::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus folder at " << QUARN_CORPUS_DIR;
    size_t databases = 0;
    for (const std::string &file : files) {
        if (file.size() > 3 && file.compare(file.size() - 3, 3, ".md") == 0) continue;
        databases++;
        for (const FormatRun &format : kFormats) {
            qt::TempDir dir;
            const std::string out = dir.file(format.name);
            const qt::RunResult r = quarn({"export", file, out, "--to", format.to});
            ASSERT_EQ(r.status, 0) << file << " to " << format.to << ": " << r.err;
            const std::string to = format.to;
            if (to == "sqlite") {
                EXPECT_EQ(integrity(out), "ok") << file;
            } else if (to == "json") {
                EXPECT_TRUE(parse_json(qt::read_file(out))) << file;
            } else if (to == "xlsx") {
                EXPECT_TRUE(zip_part(out, "xl/workbook.xml")) << file;
            } else {
                // The iteration does not recurse, and non-regular entries are skipped, so the
                // files folder of containers is not parsed as CSV or JSON Lines.
                for (const auto &entry : fs::directory_iterator(out)) {
                    if (!entry.is_regular_file()) continue;
                    const std::string text = qt::read_file(entry.path().string());
                    if (to == "csv") {
                        EXPECT_TRUE(read_csv(text)) << entry.path();
                        continue;
                    }
                    // Every LF-terminated line must be a JSON document of its own.
                    size_t start = 0, end;
                    while ((end = text.find('\n', start)) != std::string::npos) {
                        EXPECT_TRUE(parse_json(text.substr(start, end - start))) << entry.path();
                        start = end + 1;
                    }
                }
            }
        }
    }
    EXPECT_EQ(databases, 10u);
}

/* The records of each table as one format wrote them: rows of the SQLite
 * table, of the CSV file after its header, lines of the JSON Lines file,
 * items of the JSON table's "records", rows of the sheet after its header
 * (the highest row number: a record without any cell has no row element).
 * -1 when the table is not in the output. */
int64_t records_written(const std::string &to, const std::string &out, const std::string &table, size_t position) {
    // A table with no entry in sqlite_master returns -1 before the count, so the table name is
    // never queried when it does not exist.
    if (to == "sqlite") {
        if (sql_query(out, "SELECT count(*) FROM sqlite_master WHERE name = '" + table + "'")[0][0].bytes == "0") return -1;
        const auto rows = sql_query(out, "SELECT count(*) FROM \"" + table + "\"");
        return rows.empty() ? -1 : std::stoll(rows[0][0].bytes);
    }
    if (to == "csv" || to == "jsonl") {
        const std::string path = out + "/" + table + (to == "csv" ? ".csv" : ".jsonl");
        if (!fs::exists(path)) return -1;
        const std::string text = qt::read_file(path);
        // JSON Lines writes one line per record, so the number of LF bytes equals the number of
        // records.
        if (to == "jsonl") return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
        const auto rows = read_csv(text);
        // For CSV, the header row is subtracted. A file that does not parse counts as absent.
        return rows ? static_cast<int64_t>(rows->size()) - 1 : -1;
    }
    if (to == "json") {
        const Json doc = parse_json(qt::read_file(out));
        const yajl_val tables = member(doc.get(), "tables");
        for (size_t t = 0; t < length(tables); t++)
            if (string_of(member(item(tables, t), "name")) == table)
                return static_cast<int64_t>(length(member(item(tables, t), "records")));
        return -1;
    }
    const auto workbook = zip_part(out, "xl/workbook.xml");
    if (!workbook) return -1;
    const std::vector<std::string> names = sheet_names(*workbook);
    // Sheets are matched by position. A sheet whose name was changed to fit the sheet rules does
    // not match and gives -1.
    if (position >= names.size() || names[position] != table) return -1;
    const auto sheet = zip_part(out, "xl/worksheets/sheet" + std::to_string(position + 1) + ".xml");
    if (!sheet) return -1;
    int64_t last = 0;
    for (const auto &[ref, cell] : sheet_cells(*sheet)) {
        const size_t digits = ref.find_first_of("0123456789");
        // The row number is the digits after the column letters, e.g. 12 in "C12". The highest
        // such number is the last row written.
        last = std::max<int64_t>(last, std::stoll(ref.substr(digits)));
    }
    /* a table without fields has no header row either */
    return last == 0 ? 0 : last - 1;
}

/* Every record the file holds (each record directory, counted by a walk of
 * the test's own over the raw keys) comes out as a row or object of its
 * table, in every format. */
TEST(ExportCorpus, EveryRecordTheFileHoldsComesOutInEveryFormat) {
    // record_directories walks the raw keys independently of the library. The library must list
    // every table that holds records, and then each export's row count per table must equal the
    // walk's count.
    const std::vector<std::string> files = qt::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus folder at " << QUARN_CORPUS_DIR;
    for (const std::string &file : files) {
        if (file.size() > 3 && file.compare(file.size() - 3, 3, ".md") == 0) continue;
        SCOPED_TRACE(file);
        qt::RecordKeys keys;
        ASSERT_TRUE(qt::record_directories(file, &keys));
        quarn_error_t error = QUARN_OK;
        // The unique_ptr deleters close the file and free the table list when the test leaves this
        // scope, including through a failed ASSERT.
        const std::unique_ptr<quarn_file_t, void (*)(quarn_file_t *)> opened(quarn_open_file(file.c_str(), &error),
                                                                            quarn_close_file);
        ASSERT_NE(opened, nullptr);
        const std::unique_ptr<quarn_table_array_t, void (*)(quarn_table_array_t *)> tables(
            quarn_list_tables(opened.get(), &error), quarn_free_tables);
        ASSERT_NE(tables, nullptr);
        for (const auto &[number, records] : keys) {
            bool listed = false;
            for (uint64_t t = 0; t < tables->count; t++) listed = listed || tables->tables[t].index == number;
            EXPECT_TRUE(listed) << "table " << number << " holds records and is not listed";
        }
        for (const FormatRun &format : kFormats) {
            SCOPED_TRACE(format.to);
            qt::TempDir dir;
            const std::string out = dir.file(format.name);
            const qt::RunResult r = quarn({"export", file, out, "--to", format.to});
            ASSERT_EQ(r.status, 0) << r.err;
            for (uint64_t t = 0; t < tables->count; t++) {
                const quarn_table_t &table = tables->tables[t];
                const auto held = keys.find(table.index);
                const int64_t expected = held == keys.end() ? 0 : static_cast<int64_t>(held->second.size());
                /* SQLite has no table without columns; such a table has no
                 * records either */
                const int64_t written = records_written(format.to, out, table.name, t);
                // The only shortfall accepted is SQLite leaving out a table that has no records.
                if (written < 0 && expected == 0 && std::string(format.to) == "sqlite") continue;
                EXPECT_EQ(written, expected) << table.name;
            }
        }
    }
}

/* book_list's three covers: keys 4, 6 and 7, referenced by rows 2, 1, 7. */
const struct {
    int row;
    size_t size;
} kCovers[] = {{1, 4262}, {2, 3803}, {7, 10656}};

TEST(ExportCorpus, BookListCoversComeOutByteForByteInEveryFormat) {
    const std::string corpus = qt::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus folder at " << QUARN_CORPUS_DIR;
    // The first format run of the first file sets each cover's bytes. Every later run, across
    // formats and generations, must match them.
    std::map<int, std::string> reference; /* row -> bytes, from the first file */
    for (const char *name : {"book_list.fp5", "book_list.fp7", "book_list.fmp12"}) {
        const std::string input = corpus + "/" + name;
        // GTEST_SKIP leaves the whole test, so one missing generation skips the comparison for all
        // of them.
        if (!fs::exists(input)) GTEST_SKIP() << input << " is absent";
        for (const FormatRun &format : kFormats) {
            qt::TempDir dir;
            const std::string out = dir.file(format.name);
            const qt::RunResult r = quarn({"export", input, out, "--to", format.to});
            ASSERT_EQ(r.status, 0) << name << " " << format.to << ": " << r.err;
            std::map<int, std::string> covers;
            const std::string to = format.to;
            if (to == "sqlite") {
                // The early file's table is named book_list, while the later two use Book_List.
                const std::string table = std::string(name) == "book_list.fp5" ? "book_list" : "Book_List";
                for (const auto &row : sql_query(out, "SELECT rowid, cover_art FROM \"" + table + "\""))
                    if (row[1].type == SQLITE_BLOB) covers[std::stoi(row[0].bytes)] = row[1].bytes;
            } else {
                // csv and jsonl put files inside their output folder; the other formats put them
                // in a sibling folder named after the output plus "_files".
                const std::string root = to == "csv" || to == "jsonl" ? out + "/files" : out + "_files";
                for (const auto &entry : fs::recursive_directory_iterator(root))
                    if (entry.is_regular_file())
                        covers[std::stoi(entry.path().stem().string())] = qt::read_file(entry.path().string());
            }
            ASSERT_EQ(covers.size(), 3u) << name << " " << format.to;
            for (const auto &cover : kCovers) {
                const std::string &bytes = covers[cover.row];
                EXPECT_EQ(bytes.size(), cover.size) << name << " " << format.to << " row " << cover.row;
                EXPECT_EQ(bytes.compare(0, 2, "\xFF\xD8"), 0) << "a JPEG starts FF D8";
                if (reference.count(cover.row) == 0) reference[cover.row] = bytes;
                EXPECT_TRUE(bytes == reference[cover.row]) << name << " " << format.to << " row " << cover.row;
            }
        }
    }
}

// Both repeating fields have five filled repetitions. SQLite and CSV spread them over five columns
// each, and JSON and JSON Lines give arrays of five items.
TEST(ExportCorpus, RepeatingFieldsUseTheirFiveFilledRepetitions) {
    const std::string corpus = qt::corpus_dir();
    const std::string input = corpus + "/repeating.fmp12";
    if (corpus.empty() || !fs::exists(input)) GTEST_SKIP() << "repeating.fmp12 is absent from " << QUARN_CORPUS_DIR;
    qt::TempDir dir;
    const char *fields[] = {"repeating", "repeatingOut"};
    // The texts hold newlines, commas and markup, so they also exercise CSV quoting and XML
    // escaping.
    auto text = [](int r) {
        const char *texts[] = {"1. line 1\nline 2\nline 3", "2. abc,def,ghi,jkl,mno",
                               "3. <value>this</value><value>the other</value>", "4. line 1\npqr,stu,uvv\n<value>end</value>",
                               "5. 2017-06-18 8:56 PM"};
        return std::string(texts[r - 1]);
    };
    // The first repetition keeps the bare field name. Later ones get "[r]" in CSV and XLSX, and
    // "_r" in SQLite.
    auto column = [](const char *field, int r) { return std::string(field) + (r > 1 ? "[" + std::to_string(r) + "]" : ""); };
    auto sql_column = [](const char *field, int r) { return std::string(field) + (r > 1 ? "_" + std::to_string(r) : ""); };

    ASSERT_EQ(quarn({"export", input, dir.file("r.sqlite")}).status, 0);
    const auto names = sql_query(dir.file("r.sqlite"), "SELECT name FROM pragma_table_info('repeating') ORDER BY cid");
    // The table has 13 columns: 10 for the two repeating fields, then 3 more.
    ASSERT_EQ(names.size(), 13u);
    for (int f = 0; f < 2; f++)
        for (int r = 1; r <= 5; r++) {
            EXPECT_EQ(names[static_cast<size_t>(f * 5 + r - 1)][0].bytes, sql_column(fields[f], r));
            const auto cell = sql_query(dir.file("r.sqlite"), "SELECT " + sql_column(fields[f], r) + " FROM repeating");
            EXPECT_EQ(cell.at(0).at(0).bytes, text(r));
        }

    ASSERT_EQ(quarn({"export", input, dir.file("r")}).status, 0);
    const auto rows = read_csv(qt::read_file(dir.file("r/repeating.csv")));
    ASSERT_TRUE(rows && rows->size() == 2);
    for (int r = 1; r <= 5; r++) {
        EXPECT_EQ((*rows)[0][static_cast<size_t>(r - 1)], column("repeating", r));
        // The header is checked for the first field. Columns 5 to 9 of the record row are
        // repeatingOut's five repetitions.
        EXPECT_EQ((*rows)[1][static_cast<size_t>(5 + r - 1)], text(r));
    }

    ASSERT_EQ(quarn({"export", input, dir.file("r.xlsx")}).status, 0);
    const auto cells = sheet_cells(*zip_part(dir.file("r.xlsx"), "xl/worksheets/sheet1.xml"));
    EXPECT_EQ(cells.at("E1").value, "repeating[5]");
    EXPECT_EQ(cells.at("F1").value, "repeatingOut");
    // J2 is repeatingOut[5], the tenth column in the record's row.
    EXPECT_EQ(cells.at("J2").value, text(5));

    for (const char *to : {"json", "jsonl"}) {
        const std::string out = dir.file(std::string("r-") + to);
        ASSERT_EQ(quarn({"export", input, out, "--to", to}).status, 0);
        const Json doc = parse_json(qt::read_file(std::string(to) == "json" ? out : out + "/repeating.jsonl"));
        ASSERT_TRUE(doc);
        // The table has one record, so the JSON Lines file is a single line and parsing the whole
        // file yields that record.
        const yajl_val record =
            std::string(to) == "json" ? item(member(item(member(doc.get(), "tables"), 0), "records"), 0) : doc.get();
        for (const char *field : fields) {
            const yajl_val array = member(record, field);
            ASSERT_EQ(length(array), 5u) << to << " " << field;
            for (int r = 1; r <= 5; r++) EXPECT_EQ(string_of(item(array, static_cast<size_t>(r - 1))), text(r));
        }
    }
}

} // namespace
