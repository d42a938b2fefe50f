/*
 * The quarn program's command line and its other commands: --help and
 * --version, every wrong command line with its message and status 2, read
 * failures in words with status 1, info and schema (text and JSON, and
 * --sql giving exactly the statements export runs), dump printing what
 * quarn-dump prints; and the safe outputs: an existing output kept without
 * --force and replaced with it, nothing left behind by a failed read, a
 * folder that cannot be written, a write cut short by a file size limit;
 * and the export run in-process leaving no descriptor open.
 */
#include "export.h"
#include "file_header.h"
#include "quarn_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace qq;

/* The fixture with a block added that ends inside a chunk. */
qw::Bytes with_broken_block(const qw::Database &database) {
    // The filler covers all but the last byte of this generation's payload area, and the one
    // appended byte takes that last place. The tests below expect reading this block to fail with
    // "ends inside a chunk".
    qw::FileLayout layout = qw::database_layout(database);
    qw::Sector broken;
    qw::v7::filler(broken.payload, qw::payload_area_size(database.header.generation) - 1);
    broken.payload.push_back(0x06);
    layout.blocks.push_back(broken);
    // chain runs after the push so that the new block is included. The tests derive its id as the
    // original block count plus 2, which makes it the last block.
    qw::chain(layout.blocks);
    return qw::build_file(layout);
}

// Checks three things: the top-level help names each command's synopsis, each command's own --help
// starts with its usage line, and --version prints one exact line.
TEST(QuarnCommandLine, HelpAndVersion) {
    const qt::RunResult help = quarn({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *command : {"export INPUT OUTPUT", "info INPUT...", "schema INPUT", "dump INPUT..."})
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    EXPECT_EQ(help.err, "");
    for (const char *command : {"export", "info", "schema", "dump"}) {
        const qt::RunResult r = quarn({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        // rfind with position 0 can only match at the start, so comparing it to 0 is a starts-with
        // test for "Usage: quarn <command>".
        EXPECT_EQ(r.out.rfind(std::string("Usage: quarn ") + command, 0), 0u) << r.out;
    }
    // The short -h is used here, so this also checks that export accepts it. The status is not
    // checked; only the listed options are looked for.
    const qt::RunResult export_help = quarn({"export", "-h"});
    for (const char *option : {"--to FORMAT", "--tables NAME", "--containers DIR", "--text", "--record-id", "--quiet",
                               "--force", "--schema NAME"})
        EXPECT_NE(export_help.out.find(option), std::string::npos) << option;
    const qt::RunResult version = quarn({"--version"});
    EXPECT_EQ(version.status, 0);
    // The expected output is compared in full, trailing newline included, so a changed version
    // string fails this line.
    EXPECT_EQ(version.out, "quarn (QUARN Tools) 0.2.2\n");
}

// Every wrong command line must give status 2. The message must match exactly where one is given,
// and no case may create dir's o.json.
TEST(QuarnCommandLine, WrongCommandLinesEndWithStatusTwo) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, ""},
        {{"convert", in}, "quarn: unknown command \"convert\"\nTry 'quarn --help'.\n"},
        {{"--frobnicate"}, "quarn: unknown option: --frobnicate\nTry 'quarn --help'.\n"},
        {{"export"}, "quarn export: missing INPUT and OUTPUT\nTry 'quarn export --help'.\n"},
        {{"export", in}, "quarn export: missing OUTPUT\nTry 'quarn export --help'.\n"},
        {{"export", in, "a", "b"}, "quarn export: one INPUT and one OUTPUT: too many arguments\nTry 'quarn export --help'.\n"},
        {{"export", in, "o.json", "--colour"}, "quarn export: unknown option: --colour\nTry 'quarn export --help'.\n"},
        {{"export", in, "o.json", "-z"}, "quarn export: unknown option: -z\nTry 'quarn export --help'.\n"},
        {{"export", in, "o.json", "--to"}, "quarn export: option needs an argument: -t\nTry 'quarn export --help'.\n"},
        {{"export", in, "o.json", "--to", "yaml"},
         "quarn export: unknown format \"yaml\" (sqlite, csv, json, jsonl, xlsx or postgres)\nTry 'quarn export --help'.\n"},
        {{"export", in, "o.json", "--tables", ","}, "quarn export: --tables needs at least one table name\nTry 'quarn export --help'.\n"},
        {{"export", in, dir.file("o.parquet")},
         "quarn: " + dir.file("o.parquet") + ": cannot tell the format from the extension; give --to FORMAT\n"},
        {{"export", in, dir.file("o.json"), "--tables", "Things,Nope"}, "quarn: " + in + ": no table named \"Nope\"\n"},
        {{"export", in, in, "--to", "sqlite", "--force"}, "quarn: " + in + " is the input\n"},
        {{"info"}, "quarn info: missing INPUT\nTry 'quarn info --help'.\n"},
        {{"info", in, "--sql"}, "quarn info: unknown option: --sql\nTry 'quarn info --help'.\n"},
        {{"schema", in, "--json", "--sql"},
         "quarn schema: --json, --sql and --html exclude each other\nTry 'quarn schema --help'.\n"},
        {{"schema", in, "--json", "--html", dir.file("o.json")},
         "quarn schema: --json, --sql and --html exclude each other\nTry 'quarn schema --help'.\n"},
        {{"schema", in, "--html"}, "quarn schema: option needs an argument: --html\nTry 'quarn schema --help'.\n"},
        {{"schema", in, "--html="}, "quarn schema: --html needs a path (- for standard output)\nTry 'quarn schema --help'.\n"},
        {{"schema", in, in}, "quarn schema: one INPUT: too many arguments\nTry 'quarn schema --help'.\n"},
        {{"schema", in, "--text"}, "quarn schema: --text and --record-id go with --sql\nTry 'quarn schema --help'.\n"},
        {{"dump"}, "quarn dump: missing INPUT\nTry 'quarn dump --help'.\n"},
    };
    for (const auto &c : cases) {
        const qt::RunResult r = quarn(c.args);
        // The label for failure output is the first argument plus "...", or "(none)" for the empty
        // command line, which has no first argument.
        const std::string shown = c.args.empty() ? "(none)" : c.args[0] + " ...";
        EXPECT_EQ(r.status, 2) << shown << ": " << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << shown;
        }
        // Several cases name dir's o.json as their output. They must all be refused before
        // anything is opened for writing.
        EXPECT_EQ(fs::exists(dir.file("o.json")), false) << shown;
    }
    // With no command at all, the usage goes to standard error, because this is a status-2 case,
    // not a help request.
    EXPECT_NE(quarn({}).err.find("Usage: quarn COMMAND"), std::string::npos) << "no command: the usage";
    /* options go anywhere, -- ends them */
    EXPECT_EQ(quarn({"export", "--to", "json", in, dir.file("any")}).status, 0);
    // parse_json is used as a truth value: the file must hold valid JSON.
    EXPECT_TRUE(parse_json(qt::read_file(dir.file("any"))));
    // After "--", "-x.json" is taken as the OUTPUT path and not as an unknown short option. Status
    // 0 shows it was accepted.
    EXPECT_EQ(quarn({"export", "--quiet", "--", in, dir.file("-x.json")}).status, 0);
}

// Runs five kinds of unreadable input through export in every format and through info. Each must
// give status 1, its exact message and no output. Only export adds the salvage hint, and only for
// damage.
TEST(QuarnCommandLine, ReadFailuresInWords) {
    qt::TempDir dir;
    const std::string junk = dir.file("books.fp7");
    // 8192 identical bytes under a FileMaker extension: the name alone must not make the file
    // readable as a database.
    qw::write_file(junk, qw::Bytes(8192, 0x41));
    const std::string damaged = dir.file("damaged.fmp12");
    qw::write_file(damaged, with_broken_block(typed_database(Generation::v12)));
    /* the broken block is the last one: blocks are numbered from 2 */
    const std::string broken_id =
        std::to_string(qw::database_layout(typed_database(Generation::v12)).blocks.size() + 2);
    qw::FileLayout miscounted = qw::database_layout(typed_database(Generation::v7));
    // The header is made to declare 40 blocks, more than the layout writes, so the file is shorter
    // than its header says. The real size goes into the message through qexport::thousands,
    // grouped with commas as in 167,936.
    miscounted.block_count = 40;
    const std::string counted = dir.file("counted.fp7");
    qw::write_file(counted, qw::build_file(miscounted));
    // A directory with a database extension must be told apart from a missing file and from a bad
    // file.
    fs::create_directory(dir.file("folder.fmp12"));
    /* export adds a hint to a failure for the file's damage */
    const std::string hint = "quarn: hint: quarn export --salvage writes every record of a damaged file that can be read\n";
    const struct {
        std::string input, err;
        // damage marks the two cases where export appends the salvage hint after the message.
        bool damage;
    } cases[] = {
        {junk, "quarn: " + junk + ": not a FileMaker database file\n", false},
        {damaged, "quarn: " + damaged + " is damaged: block " + broken_id + " ends inside a chunk\n", true},
        {counted, "quarn: " + counted + " is truncated: it has " + qexport::thousands(fs::file_size(counted)) +
                      " of the 167,936 bytes its header declares\n", true},
        {dir.file("absent.fp7"), "quarn: " + dir.file("absent.fp7") + ": No such file or directory\n", false},
        {dir.file("folder.fmp12"), "quarn: " + dir.file("folder.fmp12") + ": is a folder, not a database file\n", false},
    };
    for (const auto &c : cases) {
        for (const char *to : {"sqlite", "csv", "json", "jsonl", "xlsx"}) {
            // A fresh TempDir for each run, so the emptiness check at the end covers this run
            // alone.
            qt::TempDir out;
            // The output "out" has no extension, so --to alone sets the format. This keeps the
            // read failure from being masked by the format error.
            const qt::RunResult r = quarn({"export", c.input, out.file("out"), "--to", to});
            EXPECT_EQ(r.status, 1) << c.input << " " << to;
            EXPECT_EQ(r.err, c.err + (c.damage ? hint : "")) << to;
            EXPECT_TRUE(entries(out.path()).empty()) << c.input << " " << to << ": nothing left behind";
        }
        // info reports the same message and status but never the hint, which belongs to export.
        const qt::RunResult info = quarn({"info", c.input});
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.err, c.err);
    }
}

TEST(QuarnInfo, TextAndJson) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const std::string junk = dir.file("junk.fp7");
    qw::write_file(junk, qw::Bytes(8192, 0x41));
    // The junk file sits between two copies of the good input. Its failure sets status 1 but must
    // not stop the inputs after it from being shown.
    const qt::RunResult r = quarn({"info", in, junk, in});
    EXPECT_EQ(r.status, 1) << "one input failed";
    EXPECT_EQ(r.err, "quarn: " + junk + ": not a FileMaker database file\n");
    // One input's text block: the path, the format line, the size with the table count, then a
    // column-aligned table of counts. The spacing must match exactly.
    const std::string block = in +
                              "\n  format: generation 12 (stamp 2020-01-01)\n"
                              "  " + std::to_string(fs::file_size(in)) + " bytes, 1 table\n"
                              "  table     records  fields  container fields  container values\n"
                              "  Things          4       8                 1                 3\n";
    // The good input is listed twice, so its block appears twice in order, while the junk message
    // goes only to standard error.
    EXPECT_EQ(r.out, block + block) << "the other inputs are still shown";

    const qt::RunResult json = quarn({"info", "--json", in});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json doc = parse_json(json.out);
    // The JSON form is an array with one object per input, so item 0 is the single file given.
    const yajl_val file = item(doc.get(), 0);
    EXPECT_EQ(string_of(member(file, "file")), in);
    EXPECT_EQ(YAJL_GET_INTEGER(member(file, "generation")), 12);
    EXPECT_EQ(string_of(member(file, "version")), "Pro 12.0");
    EXPECT_EQ(string_of(member(file, "release_date")), "2020-01-01");
    const yajl_val table = item(member(file, "tables"), 0);
    EXPECT_EQ(string_of(member(table, "name")), "Things");
    EXPECT_EQ(YAJL_GET_INTEGER(member(table, "records")), 4);
    EXPECT_EQ(YAJL_GET_INTEGER(member(table, "fields")), 8);
    // JSON "containers" is 3, matching the text's container values column, not its container
    // fields count of 1.
    EXPECT_EQ(YAJL_GET_INTEGER(member(table, "containers")), 3);
}

// A record whose only value is a later repetition must still be counted. info's count cannot rest
// on which records yield values.
TEST(QuarnInfo, CountsEveryRecordAlsoThoseTheValueReaderPassesOver) {
    qt::TempDir dir;
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "T";
    t.columns = {typed_column("A", QUARN_TYPE_TEXT), typed_column("R", QUARN_TYPE_TEXT, 2, 3)};
    /* record 2 holds only repetition 2 of R: quarn_read_values never sees it */
    t.records = {{0, {value(1, "a1")}}, {0, {value(2, "r2", 2)}}, {0, {value(1, "a3")}}};
    db.tables.push_back(t);
    const std::string in = write_input(dir, "T", db);
    const qt::RunResult json = quarn({"info", "--json", in});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json doc = parse_json(json.out);
    // The path leads to the first file, its first table, and that table's record count.
    EXPECT_EQ(YAJL_GET_INTEGER(member(item(member(item(doc.get(), 0), "tables"), 0), "records")), 3);
}

// Checks the text and JSON forms of schema. Then, for each combination of --text and --record-id,
// checks that schema --sql prints exactly the statements sqlite_master holds after export runs
// with the same options.
TEST(QuarnSchema, TextJsonAndTheStatementsExportRuns) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v7));
    const qt::RunResult text = quarn({"schema", in});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("table Things (8 fields)"), std::string::npos) << text.out;
    // Whole rows are matched, column padding and newline included, so a change in column widths
    // breaks these finds.
    EXPECT_NE(text.out.find("      5  Tags     text       normal       no      4\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("      7  Stamp    timestamp  normal       no      1\n"), std::string::npos) << text.out;

    const qt::RunResult json = quarn({"schema", "--json", in});
    ASSERT_EQ(json.status, 0);
    const Json doc = parse_json(json.out);
    const yajl_val fields = member(item(member(doc.get(), "tables"), 0), "fields");
    ASSERT_EQ(length(fields), 8u);
    // The eighth field (item 7) has index 9, so the JSON carries each field's own index rather
    // than its position in the list.
    EXPECT_EQ(YAJL_GET_INTEGER(member(item(fields, 7), "index")), 9);
    EXPECT_EQ(string_of(member(item(fields, 5), "type")), "container");
    EXPECT_TRUE(YAJL_IS_FALSE(member(item(fields, 5), "global")));
    EXPECT_EQ(string_of(member(member(doc.get(), "file"), "path")), in);
    EXPECT_EQ(YAJL_GET_INTEGER(member(member(doc.get(), "file"), "generation")), 7);
    EXPECT_EQ(string_of(member(item(member(doc.get(), "tables"), 0), "name")), "Things");
    EXPECT_TRUE(YAJL_IS_ARRAY(member(doc.get(), "relationships")));

    for (const std::vector<std::string> &options :
         {std::vector<std::string>{}, {"--record-id"}, {"--text"}, {"--text", "--record-id"}}) {
        std::vector<std::string> schema_args = {"schema", in, "--sql"};
        // Every pass writes the same s.sqlite, so --force is needed from the second pass on, after
        // an earlier pass has left the file.
        std::vector<std::string> export_args = {"export", in, dir.file("s.sqlite"), "--force"};
        schema_args.insert(schema_args.end(), options.begin(), options.end());
        export_args.insert(export_args.end(), options.begin(), options.end());
        const qt::RunResult sql = quarn(schema_args);
        ASSERT_EQ(sql.status, 0) << sql.err;
        ASSERT_EQ(quarn(export_args).status, 0);
        std::string created;
        // ORDER BY rowid keeps the order in which export created the objects. Each statement is
        // joined with ";\n" to match schema --sql byte for byte.
        for (const auto &row : sql_query(dir.file("s.sqlite"), "SELECT sql FROM sqlite_master ORDER BY rowid"))
            created += row[0].bytes + ";\n";
        EXPECT_EQ(sql.out, created) << options.size() << " options";
    }
}

/* --html writes one page in place of the file (an earlier report is
 * replaced, a FileMaker database never), or to standard output for "-";
 * export --to json carries the design's keys. */
TEST(QuarnSchema, HtmlReportAndTheJsonExportsDesign) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const std::string page = dir.file("report.html");
    // Two runs to the same page: the second must replace the first report rather than fail because
    // the file exists.
    for (int run = 0; run < 2; run++) {
        const qt::RunResult html = quarn({"schema", in, "--html", page});
        ASSERT_EQ(html.status, 0) << html.err;
        // A report written to a file leaves standard output empty.
        EXPECT_EQ(html.out, "");
    }
    const std::string written = qt::read_file(page);
    EXPECT_EQ(written.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(written.find("<tr id=\"f-1-5\""), std::string::npos);
    EXPECT_NE(written.find("</html>\n"), std::string::npos);
    // Only the input and the report remain, so no temporary file from the replacement is left in
    // the folder.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"Things.fmp12", "report.html"})) << "no temporary left";
    // "-" sends the same page to standard output, byte for byte as the file.
    EXPECT_EQ(quarn({"schema", in, "--html", "-"}).out, written);

    // Naming the input database as the report path must fail with status 1 and a message
    // mentioning FileMaker.
    const qt::RunResult refused = quarn({"schema", in, "--html", in});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("FileMaker"), std::string::npos) << refused.err;
    // The input keeps the size of a freshly built fixture, so the refused run did not write into
    // it.
    EXPECT_EQ(qt::read_file(in).size(), qw::build_file(qw::database_layout(typed_database(Generation::v12))).size());
    // A report inside a folder that does not exist fails with status 1, and the message names the
    // path.
    const qt::RunResult nowhere = quarn({"schema", in, "--html", dir.file("absent/report.html")});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("absent"), std::string::npos) << nowhere.err;

    // No --to: the .json extension picks the format.
    ASSERT_EQ(quarn({"export", in, dir.file("out.json")}).status, 0);
    const Json doc = parse_json(qt::read_file(dir.file("out.json")));
    ASSERT_TRUE(doc);
    // The top-level keys are compared in order, not as a set.
    EXPECT_EQ(keys(doc.get()), (std::vector<std::string>{"file", "tables", "relationships", "value_lists"}));
    const yajl_val field = item(member(item(member(doc.get(), "tables"), 0), "fields"), 0);
    // Each listed design key must be present on the first field of the first table, even where its
    // value may be empty.
    for (const char *key : {"name", "used_repetitions", "auto_enter", "validation", "formula", "comment"})
        EXPECT_NE(member(field, key), nullptr) << key;
}

/* Every shared real file through each form of quarn schema. */
TEST(QuarnSchemaCorpus, EveryFormOfEveryFile) {
    const std::vector<std::string> files = qt::corpus_files();
    // The test skips rather than fails when no corpus folder is configured.
    if (files.empty()) GTEST_SKIP() << "no shared corpus folder: real files not read";
    qt::TempDir dir;
    for (const std::string &path : files) {
        // Names shorter than four characters and Markdown notes in the corpus folder are not
        // database inputs.
        if (path.size() < 4 || path.substr(path.size() - 3) == ".md") continue;
        const qt::RunResult text = quarn({"schema", path});
        EXPECT_EQ(text.status, 0) << path << "\n" << text.err;
        EXPECT_NE(text.out.find("\ntable "), std::string::npos) << path;
        const qt::RunResult json = quarn({"schema", "--json", path});
        EXPECT_EQ(json.status, 0) << path << "\n" << json.err;
        const Json doc = parse_json(json.out);
        ASSERT_TRUE(doc) << path;
        EXPECT_GT(length(member(doc.get(), "tables")), 0u) << path;
        // Every file writes the same page path, so each run also checks that an existing report is
        // replaced.
        const std::string page = dir.file("page.html");
        const qt::RunResult html = quarn({"schema", path, "--html", page});
        EXPECT_EQ(html.status, 0) << path << "\n" << html.err;
        const std::string written = qt::read_file(page);
        EXPECT_EQ(written.rfind("<!DOCTYPE html>", 0), 0u) << path;
        EXPECT_NE(written.find("</html>\n"), std::string::npos) << path;
    }
}

TEST(QuarnDumpCommand, PrintsWhatQuarnDumpPrints) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const std::string damaged = dir.file("damaged.fmp12");
    qw::write_file(damaged, with_broken_block(typed_database(Generation::v12)));
    /* the broken block is the last one: blocks are numbered from 2 */
    const std::string broken_id =
        std::to_string(qw::database_layout(typed_database(Generation::v12)).blocks.size() + 2);
    // Four input lists: one file, the same file twice, a damaged file between two good ones, and a
    // missing file alone.
    for (const std::vector<std::string> &inputs :
         {std::vector<std::string>{in}, {in, in}, {in, damaged, in}, {dir.file("absent")}}) {
        std::vector<std::string> args = {"dump"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const qt::RunResult ours = quarn(args);
        // The standalone quarn-dump gets the same inputs, and status, standard output and standard
        // error must all agree.
        const qt::RunResult theirs = qt::run(qt::tool_path("quarn-dump"), inputs);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(ours.out, theirs.out);
        EXPECT_EQ(ours.err, theirs.err);
        // Output is empty only for the missing-file case, so in the other cases the comparisons
        // above are not passing on two empty strings.
        EXPECT_EQ(ours.out.empty(), inputs[0] == dir.file("absent"));
    }
}

/* ---- safe outputs ---------------------------------------------------- */

TEST(QuarnOutputs, AnExistingOutputIsReplacedOnlyWithForce) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    // Three single-file formats, a name without an extension (written as a CSV folder), and a JSON
    // Lines file needing --to because a one-table .jsonl is what is meant.
    for (const char *name : {"j.json", "s.sqlite", "x.xlsx", "c", "l.jsonl"}) {
        const std::string out = dir.file(name);
        /* l.jsonl: a one-table JSON Lines file */
        const bool folder = std::string(name).find('.') == std::string::npos;
        const std::string to = std::string(name) == "l.jsonl" ? "jsonl" : "";
        // Builds the same command with or without --force, adding --to only for the JSON Lines
        // case.
        auto args = [&](bool force) {
            std::vector<std::string> a = {"export", in, out};
            if (!to.empty()) a.insert(a.end(), {"--to", to});
            if (force) a.push_back("--force");
            return a;
        };
        const qt::RunResult first = quarn(args(false));
        ASSERT_EQ(first.status, 0) << name << ": " << first.err;
        /* a file output's containers folder, or the table file in a folder */
        const std::string kept = folder ? out + "/Things.csv" : out;
        const std::string before = qt::read_file(kept);
        const qt::RunResult again = quarn(args(false));
        // A second run without --force must fail with status 1 and leave the existing output as it
        // was.
        EXPECT_EQ(again.status, 1) << name;
        /* a folder is named with what is in it, and replaced as a whole */
        EXPECT_TRUE(again.err.ends_with(folder ? "quarn: " + out + "/Things.csv already exists (--force replaces " +
                                                     out + ")\n"
                                               : "quarn: " + out + " already exists (--force replaces it)\n"))
            << again.err;
        EXPECT_EQ(qt::read_file(kept), before) << name << " untouched";
        const qt::RunResult forced = quarn(args(true));
        EXPECT_EQ(forced.status, 0) << name << ": " << forced.err;
        // The forced run must write identical bytes, so export's output does not vary between runs
        // of the same input.
        EXPECT_EQ(qt::read_file(kept), before) << name << " rewritten the same";
    }
    /* no temporary names left anywhere */
    for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".quarn-"), std::string::npos) << entry.path();
    /* an existing folder takes the CSV files */
    fs::create_directory(dir.file("existing"));
    qw::write_file(dir.file("existing/mine.txt"), {'k'});
    // The folder exists but holds no Things.csv, so no --force is needed. The unrelated mine.txt
    // must survive beside the new table file and files folder.
    ASSERT_EQ(quarn({"export", in, dir.file("existing")}).status, 0);
    EXPECT_EQ(entries(dir.file("existing")), (std::vector<std::string>{"Things.csv", "files", "mine.txt"}));
}

TEST(QuarnOutputs, FailuresLeaveNothingHalfWritten) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    /* a folder nobody may write, root included */
    const qt::RunResult ro = quarn({"export", in, "/sys/quarn-test.sqlite"});
    EXPECT_EQ(ro.status, 1);
    // The expected message has the form "cannot write PATH: " followed by the system's error text.
    EXPECT_EQ(ro.err, "quarn: cannot write /sys/quarn-test.sqlite: Permission denied\n");

    /* writes cut short by a file size limit (SIGXFSZ ignored: the write
     * fails with EFBIG instead) */
    for (const char *to : {"sqlite", "csv", "json", "jsonl", "xlsx"}) {
        qt::TempDir out;
        // Under sh -c, the word after the script becomes $0 and the rest become $@, so exec
        // replaces the shell with quarn and its arguments. The shell first ignores XFSZ and caps
        // the file size.
        const std::string script = std::string("trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"");
        const qt::RunResult r = qt::run("/bin/sh", {"-c", script, qt::tool_path("quarn"), "export", in,
                                                    out.file("big"), "--to", to});
        // With the signal ignored, a write past the limit fails instead of killing the process, so
        // quarn must report it with status 1.
        EXPECT_EQ(r.status, 1) << to << ": " << r.err;
        EXPECT_NE(r.err.find("cannot write "), std::string::npos) << to << ": " << r.err;
        /* SQLite reports a failed write other than a full disk as an I/O
         * error without the system's reason */
        if (std::string(to) != "sqlite") {
            // Every format except SQLite must pass on the system's text for EFBIG.
            EXPECT_NE(r.err.find("File too large"), std::string::npos) << to << ": " << r.err;
        }
        // A failed write must remove whatever it had begun, whatever the format.
        EXPECT_TRUE(entries(out.path()).empty()) << to << ": nothing left behind";
    }
}

// Adds 400 records to the fixture's first table, making the input large enough for a progress
// line. Each field-1 value is 60 'n' characters plus the record number, for example 63 characters
// for record 123.
qw::Database big_database() {
    qw::Database db = typed_database(Generation::v12);
    for (int i = 0; i < 400; i++)
        db.tables[0].records.push_back({0, {value(1, std::string(60, 'n') + std::to_string(i)), value(2, "1")}});
    return db;
}

TEST(QuarnOutputs, NoProgressLineWhenStandardErrorIsNoTerminal) {
    qt::TempDir dir;
    // The input file is named Big, but the warnings name the table inside, Things.
    const std::string in = write_input(dir, "Big", big_database());
    const qt::RunResult r = quarn({"export", in, dir.file("b.json")});
    ASSERT_EQ(r.status, 0);
    // Only the fixture's two warnings appear, and the non-number count stays at 1 value. The 400
    // added records add no warning, and no progress text is mixed in.
    EXPECT_EQ(r.err, "quarn: " + in + ": table \"Things\", field \"Picture\", row 4: the container is damaged "
                                     "and was skipped\nquarn: " + in + ": table \"Things\", field \"Amount\": 1 value "
                                     "is not a number and stayed text (first: \"n/a\")\n")
        << "warnings only";
}

TEST(QuarnOutputs, ProgressLineOnATerminalUnlessQuiet) {
    // The test skips where the script utility is not installed at that path.
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no /usr/bin/script to give the program a terminal";
    qt::TempDir dir;
    const std::string in = write_input(dir, "Big", big_database());
    /* script runs the program on a pseudo-terminal and copies what it
     * shows to standard output */
    const qt::RunResult shown = qt::run("/usr/bin/script", {"-qec", qt::tool_path("quarn") + " export " + in + " " +
                                                                        dir.file("t.json"), "/dev/null"});
    ASSERT_EQ(shown.status, 0) << shown.out;
    // The progress line must show the table name, a record count and a throughput in MB/s.
    EXPECT_NE(shown.out.find("Things: "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(" records, "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(" MB/s"), std::string::npos) << shown.out;
    const qt::RunResult quiet = qt::run("/usr/bin/script", {"-qec", qt::tool_path("quarn") + " export -q " + in + " " +
                                                                        dir.file("q.json"), "/dev/null"});
    ASSERT_EQ(quiet.status, 0);
    // With -q, no progress line reaches the terminal.
    EXPECT_EQ(quiet.out.find(" records, "), std::string::npos) << quiet.out;
}

// Counts the entries in /proc/self/fd. These include "." and ".." and the directory's own
// descriptor, but the extras are the same on every call, so only differences matter. Returns -1
// where /proc cannot be opened.
int open_descriptors() {
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) count++;
    closedir(d);
    return count;
}

// A stop is requested before run_export starts. Every format must then stop with status 1, the
// "interrupted" message and no output.
TEST(QuarnOutputs, AnInterruptedExportLeavesNothing) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Big", big_database());
    // One output folder shared by all formats, so each emptiness check also covers the formats run
    // before it.
    qt::TempDir out;
    for (const char *to : {"sqlite", "csv", "json", "jsonl", "xlsx"}) {
        qexport::ExportOptions options;
        options.input = in;
        options.output = out.file(std::string("out.") + to);
        options.to = to;
        // The stop request is set before the call and cleared right after it. Otherwise it would
        // stay set and stop the next format and later tests.
        qexport::request_stop();
        testing::internal::CaptureStderr();
        const int status = qexport::run_export(options);
        const std::string err = testing::internal::GetCapturedStderr();
        qexport::clear_stop_request();
        EXPECT_EQ(status, 1) << to;
        EXPECT_EQ(err, "quarn: " + in + ": interrupted\n") << to;
        EXPECT_TRUE(entries(out.path()).empty()) << to;
    }
}

TEST(QuarnOutputs, InProcessNoDescriptorLeftOpen) {
    qt::TempDir dir;
    const std::string good = write_input(dir, "Things", typed_database(Generation::v12));
    const std::string damaged = dir.file("damaged.fmp12");
    qw::write_file(damaged, with_broken_block(typed_database(Generation::v12)));
    /* the broken block is the last one: blocks are numbered from 2 */
    const std::string broken_id =
        std::to_string(qw::database_layout(typed_database(Generation::v12)).blocks.size() + 2);
    // The baseline is taken once, before any export runs.
    const int before = open_descriptors();
    int n = 0;
    for (const std::string &input : {good, damaged})
        for (const char *to : {"sqlite", "csv", "json", "jsonl", "xlsx"}) {
            qexport::ExportOptions options;
            options.input = input;
            // Each run gets its own output name through ++n, so no run fails because an earlier
            // output already exists.
            options.output = dir.file("out" + std::to_string(++n));
            options.to = to;
            options.quiet = true;
            testing::internal::CaptureStderr();
            const int status = qexport::run_export(options);
            // Captured standard error is discarded. It only keeps the damaged runs' messages out
            // of the test log.
            testing::internal::GetCapturedStderr();
            // The damaged input must fail with status 1, and a failed run too must close
            // everything it opened.
            EXPECT_EQ(status, input == good ? 0 : 1) << input << " " << to;
            EXPECT_EQ(open_descriptors(), before) << input << " " << to;
        }
}

} // namespace

/* ---- many inputs: --outdir, --jobs ---- */

size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    // Each search restarts one character past the last match, so overlapping matches count: "aa"
    // in "aaa" counts 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(QuarnExportMany, DamagedInputReportedOthersConvertSameNamesKeptApart) {
    qt::TempDir dir;
    fs::create_directory(dir.file("a"));
    fs::create_directory(dir.file("b"));
    // Two inputs share the name Things in different folders, from two generations, so their file
    // extensions differ.
    const std::string first = write_input(dir, "a/Things", typed_database(Generation::v12));
    const std::string second = write_input(dir, "b/Things", typed_database(Generation::v7));
    const std::string damaged = dir.file("damaged.fmp12");
    qw::write_file(damaged, with_broken_block(typed_database(Generation::v12)));
    const std::string other = write_input(dir, "Other.v1", typed_database(Generation::v7));
    const std::string out = dir.file("out");

    // --jobs 2 converts the inputs concurrently into --outdir, with the damaged input in among the
    // good ones.
    const qt::RunResult r = quarn({"export", "--jobs", "2", first, damaged, second, other, "--outdir", out});
    // One failed input sets the status to 1 even though the other three convert.
    EXPECT_EQ(r.status, 1) << r.err;
    /* the two Things keep what tells them apart */
    EXPECT_EQ(entries(out), (std::vector<std::string>{"Other.v1.sqlite", "Things.fmp12.sqlite", "Things.fp7.sqlite"}));
    // The damage is reported once, even with the jobs running concurrently.
    EXPECT_EQ(occurrences(r.err, damaged + " is damaged: block "), 1u) << r.err;
    EXPECT_EQ(r.err.find(" goes to "), std::string::npos) << r.err;
    // Each converted input gets exactly one "INPUT -> OUTPUT" line on standard error, naming the
    // output chosen for it.
    for (const auto &[input, name] : {std::pair{first, "Things.fmp12.sqlite"}, std::pair{second, "Things.fp7.sqlite"},
                                      std::pair{other, "Other.v1.sqlite"}})
        EXPECT_EQ(occurrences(r.err, input + " -> " + out + "/" + name + "\n"), 1u) << r.err;
    // A summary line gives failed inputs out of all inputs.
    EXPECT_NE(r.err.find("quarn: 1 of 4 inputs failed\n"), std::string::npos) << r.err;

    /* each output is what a single export of its input writes */
    for (const auto &[input, name] : {std::pair{first, "Things.fmp12.sqlite"}, std::pair{second, "Things.fp7.sqlite"}}) {
        const std::string alone = dir.file(std::string("alone-") + name);
        ASSERT_EQ(quarn({"export", "-q", input, alone}).status, 0);
        const auto expected = sql_query(alone, "SELECT * FROM \"Things\"");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(sql_query(out + "/" + name, "SELECT * FROM \"Things\""), expected) << name;
    }
}

TEST(QuarnExportMany, AllConvertedStatusZeroInEveryFormat) {
    qt::TempDir dir;
    const std::string one = write_input(dir, "One", typed_database(Generation::v12));
    const std::string two = write_input(dir, "Two", typed_database(Generation::v7));
    const struct {
        const char *to;
        std::vector<std::string> names;
    } cases[] = {
        {"sqlite", {"One.sqlite", "Two.sqlite"}}, {"json", {"One.json", "Two.json"}},
        {"xlsx", {"One.xlsx", "Two.xlsx"}},       {"csv", {"One", "Two"}},
        {"jsonl", {"One", "Two"}},
    };
    for (const auto &c : cases) {
        // The out-FORMAT/nested folder does not exist beforehand, so --outdir must create it and
        // its parent.
        const std::string out = dir.file(std::string("out-") + c.to + "/nested");
        const qt::RunResult r = quarn({"export", "-q", "--to", c.to, "--outdir", out, one, two});
        EXPECT_EQ(r.status, 0) << c.to << ": " << r.err;
        // With -q, the per-input "->" lines are not printed.
        EXPECT_EQ(r.err.find(" -> "), std::string::npos) << "--quiet: no line per input";
        std::vector<std::string> names = entries(out);
        /* JSON and XLSX write the containers into a folder beside */
        std::erase_if(names, [](const std::string &n) { return n.ends_with("_files"); });
        EXPECT_EQ(names, c.names) << c.to;
        if (std::string(c.to) == "json") {
            EXPECT_TRUE(parse_json(qt::read_file(out + "/Two.json")));
        }
        if (std::string(c.to) == "csv") {
            // CSV writes one folder per input, holding the table file.
            EXPECT_TRUE(fs::exists(out + "/One/Things.csv")) << entries(out + "/One").size() << " entries in One/";
        }
    }
    /* without --to: SQLite, and a second run over the same folder needs --force */
    const std::string out = dir.file("plain");
    // -j and -o are the short forms. Without --to, each input becomes a SQLite file named after
    // its input.
    EXPECT_EQ(quarn({"export", "-q", "-j", "1", one, "-o", out}).status, 0);
    EXPECT_EQ(entries(out), std::vector<std::string>{"One.sqlite"});
    // An output already in the folder refuses the second run with status 1, and --force then
    // replaces it.
    EXPECT_EQ(quarn({"export", "-q", one, "-o", out}).status, 1);
    EXPECT_EQ(quarn({"export", "-q", one, "-o", out, "--force"}).status, 0);
}

// Each wrong command line for many-input export gives status 2, the exact message and the export
// help hint.
TEST(QuarnExportMany, WrongCommandLines) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"export", "--outdir", dir.file("o")}, "quarn export: missing INPUT\n"},
        {{"export", in, "--outdir", dir.file("o"), "--jobs", "0"}, "quarn export: --jobs needs a number from 1: 0\n"},
        {{"export", in, "--outdir", dir.file("o"), "--jobs", "two"}, "quarn export: --jobs needs a number from 1: two\n"},
        {{"export", in, dir.file("o.sqlite"), "--jobs", "2"}, "quarn export: --jobs goes with --outdir\n"},
        {{"export", in, "--outdir", dir.file("o"), "--to", "yaml"},
         "quarn export: unknown format \"yaml\" (sqlite, csv, json, jsonl or xlsx)\n"},
    };
    for (const auto &c : cases) {
        const qt::RunResult r = quarn(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err, c.err + "Try 'quarn export --help'.\n");
    }
    // None of the refused runs creates the out folder.
    EXPECT_FALSE(fs::exists(dir.file("o")));
}
