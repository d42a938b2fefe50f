/*
 * test_quarn_check.cpp: quarn check and quarn export --salvage, run as the
 * program. Files from the test writer of every generation, clean, with one
 * block of records overwritten by random bytes, and cut short: check's
 * statuses, its report and its JSON; export's status 3, its summary, and
 * outputs read back (SQLite, JSON) holding every record the damaged block
 * does not name exactly as the clean file's export holds it; without
 * --salvage the failure of today, with a hint.
 */
#include <gtest/gtest.h>

#include "files.h"
#include "quarn_support.h"
#include "salvage_support.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using qq::quarn;
using qw::Bytes;
using qw::Generation;

/* One table "books" of 60 records over small blocks, every fourth with a
 * long note. */
qw::Database books(Generation g) {
    qw::Database db;
    db.header.generation = g;
    db.payload_limit = qw::is_v7(g) ? 600 : 300;
    qw::Table t;
    t.name = "books";
    t.columns = {qq::typed_column("title", QUARN_TYPE_TEXT), qq::typed_column("pages", QUARN_TYPE_NUMBER),
                 qq::typed_column("note", QUARN_TYPE_TEXT)};
    for (int r = 0; r < 60; r++) {
        qw::Record record;
        record.values = {qq::value(1, "title " + std::to_string(r)), qq::value(2, std::to_string(100 + r))};
        qw::Value note = qq::value(3, std::string(120, static_cast<char>('a' + r % 26)));
        note.long_value = r % 4 == 0;
        note.piece_size = 50;
        record.values.push_back(note);
        t.records.push_back(record);
    }
    db.tables = {t};
    return db;
}

/* The block of the file that names the most records, and those records'
 * ids. */
int32_t busiest_block(const Bytes &bytes, std::set<uint64_t> *named) {
    quarn::FilePtr file = qt::open_bytes(bytes);
    const qs::Named all = qs::named_records(file.get()).named;
    int32_t best = 0;
    for (const auto &[block, tables] : all) {
        const auto &ids = tables.at(1);
        if (best == 0 || ids.size() > named->size()) {
            best = block;
            *named = ids;
        }
    }
    return best;
}

class QuarnSalvage : public ::testing::TestWithParam<Generation> {
  protected:
    void SetUp() override {
        clean_bytes = qw::build_database(books(GetParam()));
        damaged_block = busiest_block(clean_bytes, &named);
        ASSERT_GT(named.size(), 1u);
        clean = dir.file("clean" + qq::extension(GetParam()));
        damaged = dir.file("damaged" + qq::extension(GetParam()));
        qw::write_file(clean, clean_bytes);
        qw::write_file(damaged, qs::damage_block(clean_bytes, damaged_block, 99));
    }
    /* An earlier file's one table is named after the file. */
    std::string table(const std::string &stem) const { return GetParam() == Generation::early ? stem : "books"; }
    qt::TempDir dir;
    Bytes clean_bytes;
    int32_t damaged_block = 0;
    std::set<uint64_t> named;
    std::string clean, damaged;
};

TEST_P(QuarnSalvage, CheckReportsTheDamagedBlock) {
    const qt::RunResult ok = quarn({"check", clean});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find(clean + ": ok"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find(", 0 damaged"), std::string::npos) << ok.out;

    const qt::RunResult bad = quarn({"check", clean, damaged});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find(damaged + ": damaged"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("block " + std::to_string(damaged_block) + " (table \"" + table("damaged") + "\") "), std::string::npos)
        << bad.out;
    EXPECT_NE(bad.out.find(", 1 damaged"), std::string::npos) << bad.out;

    const qt::RunResult json = quarn({"check", "--json", damaged});
    EXPECT_EQ(json.status, 1);
    const qq::Json doc = qq::parse_json(json.out);
    ASSERT_NE(doc, nullptr);
    yajl_val report = qq::item(doc.get(), 0);
    EXPECT_EQ(qq::string_of(qq::member(report, "status")), "damaged");
    yajl_val blocks = qq::member(report, "blocks");
    EXPECT_EQ(YAJL_GET_INTEGER(qq::member(blocks, "damaged")), 1);
    yajl_val damage = qq::item(qq::member(report, "damage"), 0);
    EXPECT_EQ(YAJL_GET_INTEGER(qq::member(damage, "block")), damaged_block);
    EXPECT_EQ(qq::string_of(qq::member(damage, "kind")), "decode");
    EXPECT_EQ(qq::string_of(qq::member(damage, "table")), table("damaged"));
    yajl_val listed = qq::item(qq::member(report, "tables"), 0);
    EXPECT_EQ(qq::string_of(qq::member(listed, "name")), table("damaged"));
    const long long records = YAJL_GET_INTEGER(qq::member(listed, "records"));
    EXPECT_GE(records, 60 - static_cast<long long>(named.size()));
    EXPECT_LT(records, 60);
    EXPECT_GE(YAJL_GET_INTEGER(qq::member(listed, "incomplete")), 1);
}

/* The damaged file exported with --salvage to SQLite and JSON: status 3,
 * the summary, and every record the block does not name as the clean
 * export has it. */
TEST_P(QuarnSalvage, ExportKeepsEveryRecordTheBlockDoesNotName) {
    const std::string clean_out = dir.file("clean.sqlite");
    ASSERT_EQ(quarn({"export", "--record-id", clean, clean_out}).status, 0);
    const auto clean_rows = qq::sql_query(clean_out, "SELECT * FROM \"" + table("clean") + "\" ORDER BY record_id");
    ASSERT_EQ(clean_rows.size(), 60u);

    const std::string plain_out = dir.file("plain.sqlite");
    const qt::RunResult plain = quarn({"export", "--record-id", damaged, plain_out});
    EXPECT_EQ(plain.status, 1);
    EXPECT_FALSE(std::filesystem::exists(plain_out));
    EXPECT_NE(plain.err.find("is damaged: block " + std::to_string(damaged_block)), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("--salvage"), std::string::npos) << plain.err;

    const std::string out = dir.file("salvaged.sqlite");
    const qt::RunResult run = quarn({"export", "--record-id", "--salvage", damaged, out});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("written with losses"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("block " + std::to_string(damaged_block) + " "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("table \"" + table("damaged") + "\": 1 block passed over"), std::string::npos) << run.err;
    EXPECT_EQ(qq::integrity(out), "ok");
    const auto rows = qq::sql_query(out, "SELECT * FROM \"" + table("damaged") + "\" ORDER BY record_id");
    std::map<std::string, qq::SqlRow> salvaged;
    for (const auto &row : rows) salvaged[row[0].bytes] = row;
    size_t kept = 0;
    for (const auto &row : clean_rows) {
        const uint64_t id = std::stoull(row[0].bytes);
        const auto found = salvaged.find(row[0].bytes);
        if (named.count(id)) {
            /* what comes out of a record of the block is its own */
            if (found != salvaged.end()) {
                for (size_t c = 1; c < row.size(); c++) {
                    if (found->second[c].type != SQLITE_NULL) {
                        EXPECT_EQ(found->second[c], row[c]) << "record " << id;
                    }
                }
            }
            continue;
        }
        ASSERT_NE(found, salvaged.end()) << "record " << id;
        EXPECT_EQ(found->second, row) << "record " << id;
        kept++;
    }
    EXPECT_EQ(kept, 60 - named.size());

    /* JSON: the same records */
    const std::string json_out = dir.file("salvaged.json");
    EXPECT_EQ(quarn({"export", "--record-id", "--salvage", damaged, json_out}).status, 3);
    const qq::Json doc = qq::parse_json(qt::read_file(json_out));
    ASSERT_NE(doc, nullptr);
    yajl_val records = qq::member(qq::item(qq::member(doc.get(), "tables"), 0), "records");
    ASSERT_NE(records, nullptr) << qt::read_file(json_out).substr(0, 300);
    size_t json_kept = 0;
    for (size_t i = 0; i < qq::length(records); i++) {
        yajl_val record = qq::item(records, i);
        const long long id = YAJL_GET_INTEGER(qq::member(record, "record_id"));
        if (named.count(static_cast<uint64_t>(id))) continue;
        EXPECT_EQ(qq::string_of(qq::member(record, "title")), "title " + std::to_string(id - 1));
        json_kept++;
    }
    EXPECT_EQ(json_kept, 60 - named.size());
}

/* A clean file with --salvage: status 0, no summary. */
TEST_P(QuarnSalvage, CleanFileWithSalvageIsStatusZero) {
    const std::string out = dir.file("out.sqlite");
    const qt::RunResult run = quarn({"export", "--salvage", clean, out});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("losses"), std::string::npos) << run.err;
    EXPECT_EQ(qq::sql_query(out, "SELECT count(*) FROM \"" + table("clean") + "\"")[0][0].bytes, "60");
}

/* Many inputs into a folder: one written with losses makes the status 3,
 * and its output is there; without --salvage it fails the run. */
TEST_P(QuarnSalvage, OutdirCountsAnOutputWithLossesAsWritten) {
    const std::string outdir = dir.file("out");
    const qt::RunResult run = quarn({"export", "--salvage", "--quiet", clean, damaged, "--outdir", outdir});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_TRUE(std::filesystem::exists(outdir + "/clean.sqlite"));
    EXPECT_TRUE(std::filesystem::exists(outdir + "/damaged.sqlite"));
    const qt::RunResult plain = quarn({"export", "--quiet", clean, damaged, "--outdir", dir.file("plain")});
    EXPECT_EQ(plain.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("plain") + "/damaged.sqlite"));
}

/* The run summary carries what a salvaged export lost: its status 3, the
 * lines of the loss report, and the damaged table's blocks passed over;
 * for --outdir too, where each child hands its part back. */
TEST_P(QuarnSalvage, SummaryHoldsTheLosses) {
    const auto check = [&](const std::string &summary_path, const std::string &input_shown) {
        const qq::Json doc = qq::parse_json(qt::read_file(summary_path));
        ASSERT_NE(doc, nullptr) << qt::read_file(summary_path);
        EXPECT_EQ(YAJL_GET_INTEGER(qq::member(doc.get(), "status")), 3);
        yajl_val exports = qq::member(doc.get(), "exports");
        bool seen = false;
        for (size_t e = 0; e < qq::length(exports); e++) {
            yajl_val part = qq::item(exports, e);
            const bool is_damaged = qq::string_of(qq::member(part, "input")) == input_shown;
            yajl_val losses = qq::member(part, "losses");
            ASSERT_NE(losses, nullptr);
            EXPECT_EQ(qq::length(losses) > 0, is_damaged);
            if (!is_damaged) continue;
            seen = true;
            EXPECT_EQ(YAJL_GET_INTEGER(qq::member(part, "status")), 3);
            EXPECT_NE(qq::string_of(qq::item(losses, 0)).find("written with losses"), std::string::npos);
            yajl_val table0 = qq::item(qq::member(part, "tables"), 0);
            EXPECT_EQ(qq::string_of(qq::member(table0, "name")), table("damaged"));
            EXPECT_EQ(YAJL_GET_INTEGER(qq::member(table0, "blocks_skipped")), 1);
        }
        EXPECT_TRUE(seen) << qt::read_file(summary_path);
    };
    const std::string summary = dir.file("summary.json");
    EXPECT_EQ(quarn({"export", "--salvage", "--summary", summary, damaged, dir.file("s.sqlite")}).status, 3);
    check(summary, damaged);
    const std::string batch_summary = dir.file("batch.json");
    EXPECT_EQ(quarn({"export", "--salvage", "--quiet", "--summary", batch_summary, clean, damaged, "--outdir",
                     dir.file("many")})
                  .status,
              3);
    check(batch_summary, damaged);
}

/* A file cut short: check says so; export refuses it without --salvage
 * (with the hint) and writes the records of the sectors it has with. */
TEST_P(QuarnSalvage, CutFile) {
    const std::string cut = dir.file("cut" + qq::extension(GetParam()));
    qw::write_file(cut, Bytes(clean_bytes.begin(), clean_bytes.begin() + static_cast<long>(clean_bytes.size() * 2 / 3)));
    const qt::RunResult check = quarn({"check", cut});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("is missing: the file is cut short"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(" declared"), std::string::npos) << check.out;

    const std::string plain_out = dir.file("cut_plain.sqlite");
    const qt::RunResult plain = quarn({"export", cut, plain_out});
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("is truncated: it has"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("--salvage"), std::string::npos) << plain.err;

    const std::string out = dir.file("cut.sqlite");
    const qt::RunResult run = quarn({"export", "--salvage", "--record-id", cut, out});
    EXPECT_EQ(run.status, 3) << run.err;
    const auto rows = qq::sql_query(out, "SELECT record_id, title FROM \"" + table("cut") + "\" ORDER BY record_id");
    EXPECT_GT(rows.size(), 10u);
    EXPECT_LT(rows.size(), 60u);
    for (const auto &row : rows) EXPECT_EQ(row[1].bytes, "title " + std::to_string(std::stoi(row[0].bytes) - 1));
}

INSTANTIATE_TEST_SUITE_P(AllGenerations, QuarnSalvage,
                         ::testing::Values(Generation::early, Generation::v7, Generation::v12),
                         [](const auto &info) { return qw::generation_label(info.param); });

/* The command line of check, and what it says of a file it cannot read. */
TEST(QuarnCheck, CommandLineAndUnreadableFiles) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    qt::TempDir dir;
    const std::string text = dir.file("notes.txt");
    qw::write_file(text, Bytes(2000, 'x'));
    const std::vector<Case> cases = {
        {{"check"}, 2, "missing INPUT"},
        {{"check", "-j", text}, 2, "unknown option: -j"},
        {{"check", "--bogus", text}, 2, "unknown option: --bogus"},
        {{"check", text}, 1, "not a FileMaker database file"},
        {{"check", dir.file("absent.fmp12")}, 1, "absent.fmp12"},
    };
    for (const Case &c : cases) {
        const qt::RunResult run = quarn(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.back();
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    const qt::RunResult help = quarn({"check", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: quarn check"), std::string::npos);
    const qt::RunResult both = quarn({"export", "--salvage", "--strict", text, dir.file("x.sqlite")});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--salvage and --strict"), std::string::npos) << both.err;
}

/* Every shared real file checks clean. */
TEST(QuarnCheckCorpus, RealFilesAreClean) {
    const std::vector<std::string> files = qt::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no shared corpus folder: real files not read";
    for (const std::string &path : files) {
        if (path.size() < 4 || path.substr(path.size() - 3) == ".md") continue;
        const qt::RunResult run = quarn({"check", "--json", path});
        EXPECT_EQ(run.status, 0) << path << "\n" << run.out << run.err;
        const qq::Json doc = qq::parse_json(run.out);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(qq::string_of(qq::member(qq::item(doc.get(), 0), "status")), "ok") << path;
    }
}

} // namespace

namespace {

/* The rows of every table of an SQLite output, by table name and record
 * id: column name -> cell. */
using SqlTables = std::map<std::string, std::map<std::string, std::map<std::string, qq::SqlCell>>>;

SqlTables sql_tables(const std::string &path) {
    SqlTables tables;
    for (const auto &name : qq::sql_query(path, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
        const std::string table = name[0].bytes;
        std::vector<std::string> columns;
        for (const auto &info : qq::sql_query(path, "PRAGMA table_info(\"" + table + "\")"))
            columns.push_back(info[1].bytes);
        if (columns.empty() || columns[0] != "record_id") continue;
        for (const auto &row : qq::sql_query(path, "SELECT * FROM \"" + table + "\"")) {
            auto &cells = tables[table][row[0].bytes];
            for (size_t c = 1; c < row.size() && c < columns.size(); c++) cells[columns[c]] = row[c];
        }
    }
    return tables;
}

/* The shared real files, one record-holding block at a time overwritten
 * by random bytes (up to four per file), exported with --salvage to
 * SQLite and compared with the clean file's export: every row of a record
 * the block does not name is there with the same cells (but for fields
 * the block defined, which the salvaged output lacks), and no cell of any
 * row differs from the clean one's. */
TEST(QuarnSalvageCorpus, ExportOfADamagedBlockMatchesTheCleanExport) {
    const std::vector<std::string> files = qt::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no shared corpus folder: real files not read";
    qt::TempDir dir;
    for (const std::string &path : files) {
        if (path.size() < 4 || path.substr(path.size() - 3) == ".md") continue;
        const std::string name = std::filesystem::path(path).filename().string();
        SCOPED_TRACE(name);
        const std::string clean_out = dir.file(name + ".clean.sqlite");
        ASSERT_EQ(quarn({"export", "--record-id", "--quiet", path, clean_out}).status, 0);
        const SqlTables clean = sql_tables(clean_out);
        const std::string text = qt::read_file(path);
        const Bytes bytes(text.begin(), text.end());
        quarn::FilePtr file = qt::open_bytes(bytes);
        const qs::Named named = qs::named_records(file.get()).named;
        std::vector<int32_t> blocks;
        for (const auto &[block, tables] : named) blocks.push_back(block);
        const size_t step = std::max<size_t>(1, blocks.size() / 4);
        for (size_t i = 0; i < blocks.size(); i += step) {
            const int32_t block = blocks[i];
            SCOPED_TRACE("block " + std::to_string(block));
            std::set<std::string> named_ids;
            for (const auto &[table, ids] : named.at(block))
                for (const uint64_t id : ids) named_ids.insert(std::to_string(id));
            /* the same name: an earlier file's table is named after it */
            std::filesystem::create_directories(dir.file("damaged"));
            const std::string damaged = dir.file("damaged/" + name);
            qw::write_file(damaged, qs::damage_block(bytes, block, 500u + static_cast<uint32_t>(block)));
            const std::string out = dir.file(name + "." + std::to_string(block) + ".sqlite");
            const qt::RunResult run = quarn({"export", "--record-id", "--salvage", "--quiet", damaged, out});
            ASSERT_EQ(run.status, 3) << run.err;
            const SqlTables salvaged = sql_tables(out);
            for (const auto &[table, rows] : salvaged) {
                const auto clean_table = clean.find(table);
                ASSERT_NE(clean_table, clean.end()) << table;
                for (const auto &[id, cells] : rows) {
                    const auto clean_row = clean_table->second.find(id);
                    ASSERT_NE(clean_row, clean_table->second.end()) << table << " record " << id;
                    for (const auto &[column, cell] : cells) {
                        if (cell.type == SQLITE_NULL) continue;
                        const auto clean_cell = clean_row->second.find(column);
                        /* a field whose definition lay in the block comes
                         * under a name made up for it */
                        if (clean_cell == clean_row->second.end() && column.rfind("field_", 0) == 0) continue;
                        ASSERT_NE(clean_cell, clean_row->second.end()) << column;
                        EXPECT_EQ(cell, clean_cell->second) << table << " record " << id << " " << column;
                    }
                }
            }
            for (const auto &[table, rows] : clean) {
                const auto salvaged_table = salvaged.find(table);
                /* a table whose name lay in the block is listed under
                 * another name: its records are then compared by the
                 * library's measure, not here */
                if (salvaged_table == salvaged.end()) continue;
                for (const auto &[id, cells] : rows) {
                    if (named_ids.count(id)) continue;
                    const auto row = salvaged_table->second.find(id);
                    ASSERT_NE(row, salvaged_table->second.end()) << table << " record " << id;
                    for (const auto &[column, cell] : row->second) {
                        const auto clean_cell = cells.find(column);
                        if (clean_cell == cells.end() && column.rfind("field_", 0) == 0) continue;
                        ASSERT_NE(clean_cell, cells.end()) << column;
                        EXPECT_EQ(cell, clean_cell->second) << table << " record " << id << " " << column;
                    }
                }
            }
        }
    }
}

} // namespace
