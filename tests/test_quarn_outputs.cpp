/*
 * Where quarn export writes: what is never replaced (a FileMaker database
 * whatever its name and however the export would reach it, a socket, a
 * folder holding more than an earlier export), devices and FIFOs written
 * straight through, standard output, one file for one table, the names of
 * --outdir's outputs and an input named twice, and the run summary of
 * --summary for a single export, a failure and a batch.
 */
#include "batch.h"
#include "quarn_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace qq;

/* The typed fixture with a second table, "Other". */
qw::Database two_tables() {
    qw::Database db = typed_database(Generation::v12);
    qw::Table other;
    other.name = "Other";
    other.columns = {typed_column("A", QUARN_TYPE_TEXT)};
    other.records = {{0, {value(1, "x")}}};
    db.tables.push_back(other);
    return db;
}

/* Runs quarn with the working folder set to folder. */
qt::RunResult quarn_in(const std::string &folder, const std::vector<std::string> &args) {
    std::vector<std::string> all = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder, qt::tool_path("quarn")};
    all.insert(all.end(), args.begin(), args.end());
    return qt::run("/bin/sh", all);
}

bool is_kind(const std::string &path, mode_t kind) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

TEST(QuarnNeverDestroys, AFileMakerDatabaseWhateverItsNameAndTheWayTheExportReachesIt) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "a", typed_database(Generation::v12));
    const qw::Bytes database = qw::build_database(typed_database(Generation::v7));
    const std::string db = dir.file("b.fp7");
    qw::write_file(db, database);
    /* databases under other names: an earlier output's, a script's, the
     * containers folder's, the summary's */
    for (const char *name : {"c.json", "c.sql", "pictures", "c.csv", "summary.json"})
        qw::write_file(dir.file(name), database);
    auto refusal = [](const std::string &path) {
        return "quarn: " + path + " is a FileMaker database; quarn never replaces one (to export several files, use "
                                  "--outdir DIR)\n";
    };
    const struct {
        std::vector<std::string> args;
        std::string victim;
    } cases[] = {
        /* the shell's expansion of *.fp7 in a folder of two databases */
        {{"export", "--to", "sqlite", "--force", in, db}, db},
        {{"export", in, db}, db},
        {{"export", in, db, "--to", "json", "--force"}, db},
        {{"export", in, dir.file("c.json"), "--force"}, dir.file("c.json")},
        {{"export", in, dir.file("c.sql"), "--force"}, dir.file("c.sql")},
        {{"export", in, dir.file("c.csv"), "--force"}, dir.file("c.csv")},
        {{"export", in, dir.file("o.json"), "--force", "--containers", dir.file("pictures")}, dir.file("pictures")},
    };
    for (const auto &c : cases) {
        const qt::RunResult r = quarn(c.args);
        EXPECT_NE(r.status, 0) << c.victim;
        EXPECT_NE(r.err.find(refusal(c.victim)), std::string::npos) << r.err;
        EXPECT_EQ(qt::read_file(c.victim), qq::bytes_text(database)) << c.victim << " untouched";
    }
    EXPECT_EQ(quarn({"export", "--to", "sqlite", "--force", in, db}).status, 2);
    /* the summary's file */
    const qt::RunResult summary = quarn({"export", in, dir.file("s.json"), "--summary", dir.file("summary.json")});
    EXPECT_EQ(summary.status, 2);
    EXPECT_NE(summary.err.find(refusal(dir.file("summary.json"))), std::string::npos) << summary.err;
    EXPECT_FALSE(fs::exists(dir.file("s.json")));
    /* an --outdir target that is a database */
    fs::create_directory(dir.file("out"));
    qw::write_file(dir.file("out/a.sqlite"), database);
    const qt::RunResult batch = quarn({"export", "-q", in, "--outdir", dir.file("out"), "--force"});
    EXPECT_EQ(batch.status, 1);
    EXPECT_NE(batch.err.find(refusal(dir.file("out/a.sqlite"))), std::string::npos) << batch.err;
    EXPECT_EQ(qt::read_file(dir.file("out/a.sqlite")), qq::bytes_text(database));
    /* a database among an earlier export's files keeps its folder */
    fs::create_directory(dir.file("folder"));
    qw::write_file(dir.file("folder/Things.csv"), database);
    const qt::RunResult folder = quarn({"export", in, dir.file("folder"), "--force"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("holds Things.csv, which no export writes"), std::string::npos) << folder.err;
    EXPECT_EQ(qt::read_file(dir.file("folder/Things.csv")), qq::bytes_text(database));
}

TEST(QuarnNeverDestroys, AFifoIsWrittenStraightThroughASocketRefused) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = qt::read_file(fifo); });
    const qt::RunResult r = quarn({"export", in, fifo, "--to", "json", "--containers", dir.file("c")});
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    const Json doc = parse_json(received);
    ASSERT_TRUE(doc) << received;
    EXPECT_EQ(length(member(item(member(doc.get(), "tables"), 0), "records")), 4u);
    EXPECT_TRUE(is_kind(fifo, S_IFIFO)) << "still a FIFO";
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"Things.fmp12", "c", "pipe"})) << "no temporary";
    /* SQLite and XLSX need a file: nothing is read from the FIFO */
    for (const char *to : {"sqlite", "xlsx"}) {
        const qt::RunResult refused = quarn({"export", in, fifo, "--to", to});
        EXPECT_EQ(refused.status, 2) << to;
        EXPECT_EQ(refused.err, "quarn: " + fifo + " is a FIFO; " + (std::string(to) == "sqlite" ? "SQLite" : "XLSX") +
                                   " needs a file to write\n");
    }

    const std::string socket_path = dir.file("sock");
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"export", in, socket_path, "--to", "json"},
                                                 {"export", in, socket_path, "--to", "json", "--force"}}) {
        const qt::RunResult refused = quarn(args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "quarn: " + socket_path +
                                   " is a socket; quarn writes into a file, a folder, a character device or a FIFO\n");
        EXPECT_TRUE(is_kind(socket_path, S_IFSOCK));
    }
    close(fd);
}

TEST(QuarnNeverDestroys, ACharacterDeviceIsWrittenStraightThrough) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    /* the system's null and full devices, made again in the test's folder */
    const std::string null_device = dir.file("null"), full_device = dir.file("full");
    if (mknod(null_device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod(full_device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "no permission to make a device node: " << strerror(errno);
    for (const char *to : {"json", "csv", "jsonl", "postgres"}) {
        fs::remove_all(dir.file("c"));
        const qt::RunResult r = quarn({"export", in, null_device, "--to", to, "--containers", dir.file("c")});
        EXPECT_EQ(r.status, 0) << to << ": " << r.err;
        EXPECT_TRUE(is_kind(null_device, S_IFCHR)) << to;
        const qt::RunResult full = quarn({"export", in, full_device, "--to", to, "--force", "--containers", dir.file("d")});
        EXPECT_EQ(full.status, 1) << to;
        EXPECT_NE(full.err.find("cannot write " + full_device + ": No space left on device"), std::string::npos)
            << to << ": " << full.err;
        EXPECT_TRUE(is_kind(full_device, S_IFCHR)) << to << ": still the device";
        EXPECT_FALSE(fs::exists(dir.file("d"))) << to << ": a failed export leaves no files folder";
    }
    fs::remove_all(dir.file("c"));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"Things.fmp12", "full", "null"})) << "no temporary";
}

TEST(QuarnNeverDestroys, ForceReplacesAFolderOnlyWhenItHoldsAnEarlierExport) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const std::string out = dir.file("out");
    ASSERT_EQ(quarn({"export", in, out}).status, 0);
    /* a table the file no longer has: part of the earlier export, replaced with it */
    qw::write_file(out + "/Gone.csv", {'x'});
    const qt::RunResult forced = quarn({"export", in, out, "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(entries(out), (std::vector<std::string>{"Things.csv", "files"})) << "replaced as a whole";

    /* anything else in it: not replaced, and the message says so */
    qw::write_file(out + "/notes.txt", {'k'});
    const std::string before = qt::read_file(out + "/Things.csv");
    const qt::RunResult kept = quarn({"export", in, out});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.err.find("--force replaces"), std::string::npos) << "no --force suggested: " << kept.err;
    const qt::RunResult refused = quarn({"export", in, out, "--force"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.ends_with("quarn: " + out + "/Things.csv already exists, and " + out +
                                      " holds notes.txt, which no export writes: quarn replaces a folder only when it "
                                      "holds nothing but an earlier export (give another OUTPUT)\n"))
        << refused.err;
    EXPECT_EQ(entries(out), (std::vector<std::string>{"Things.csv", "files", "notes.txt"}));
    EXPECT_EQ(qt::read_file(out + "/Things.csv"), before);
    /* a folder of the user's named files/ is not an export's */
    fs::remove(out + "/notes.txt");
    fs::remove_all(out + "/files");
    fs::create_directory(out + "/files");
    qw::write_file(out + "/files/mine.txt", {'m'});
    EXPECT_EQ(quarn({"export", in, out, "--force"}).status, 0) << "files/ is an export's own name";
    EXPECT_FALSE(fs::exists(out + "/files/mine.txt")) << "files/ is replaced with the folder";
    /* adding to a folder without clashing needs no --force */
    const std::string mixed = dir.file("mixed");
    fs::create_directory(mixed);
    qw::write_file(mixed + "/notes.txt", {'k'});
    EXPECT_EQ(quarn({"export", in, mixed, "--force"}).status, 0);
    EXPECT_EQ(entries(mixed), (std::vector<std::string>{"Things.csv", "files", "notes.txt"}));
}

TEST(QuarnStandardOutput, EachFormatThatStreams) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const std::string pictures = dir.file("pictures");
    for (const char *to : {"json", "jsonl", "csv", "postgres"}) {
        fs::remove_all(pictures);
        /* cells name the folder as the working folder sees it */
        const qt::RunResult r = quarn_in(dir.path(), {"export", in, "-", "--to", to, "--containers", "pictures"});
        ASSERT_EQ(r.status, 0) << to << ": " << r.err;
        const std::string format = to;
        if (format == "json") {
            const Json doc = parse_json(r.out);
            ASSERT_TRUE(doc);
            const yajl_val picture = member(item(member(item(member(doc.get(), "tables"), 0), "records"), 0), "Picture");
            EXPECT_EQ(string_of(member(picture, "path")), "pictures/Things/Picture/1.jpg");
        } else if (format == "jsonl") {
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
            EXPECT_TRUE(parse_json(r.out.substr(0, r.out.find('\n'))));
        } else if (format == "csv") {
            const auto rows = read_csv(r.out);
            ASSERT_TRUE(rows);
            ASSERT_EQ(rows->size(), 5u);
            EXPECT_EQ((*rows)[1][0], "Ada, \"the\" first\nsecond line");
        } else {
            EXPECT_EQ(r.out.rfind("-- ", 0), 0u) << r.out.substr(0, 80);
            EXPECT_NE(r.out.find("\nCOMMIT;\n"), std::string::npos);
        }
        EXPECT_EQ(r.err.find("quarn: standard"), std::string::npos) << r.err;
        EXPECT_EQ(qt::read_file(pictures + "/Things/Picture/1.jpg"), qq::bytes_text(picture_bytes())) << to;
    }
    /* without --containers: a folder named after the input, in the working folder */
    qt::TempDir work;
    const qt::RunResult json = quarn_in(work.path(), {"export", in, "-", "--to", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(entries(work.path()), std::vector<std::string>{"Things_files"});
    const Json doc = parse_json(json.out);
    const yajl_val picture = member(item(member(item(member(doc.get(), "tables"), 0), "records"), 0), "Picture");
    EXPECT_EQ(string_of(member(picture, "path")), "Things_files/Things/Picture/1.jpg");
    EXPECT_TRUE(fs::exists(work.file("Things_files/Things/Picture/1.jpg")));

    /* the process's own descriptor by its path, standard output in a file
     * (appended to, as >> leaves it): written into, never replaced */
    qw::write_file(dir.file("appended.json"), {});
    const qt::RunResult through = qt::run(
        "/bin/sh", {"-c", "exec \"$0\" export \"$1\" /proc/self/fd/1 --to json --force --containers \"$2\" >> \"$3\"",
                    qt::tool_path("quarn"), in, dir.file("through"), dir.file("appended.json")});
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_TRUE(parse_json(qt::read_file(dir.file("appended.json"))));

    const std::string two = write_input(dir, "Two", two_tables());
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } refused[] = {
        {{"export", in, "/dev/stdout", "--to", "sqlite"}, 2,
         "quarn: SQLite needs a file to write: give OUTPUT a name, not /dev/stdout\n"},
        {{"export", in, "-", "--to", "sqlite"}, 2, "quarn: SQLite needs a file to write: give OUTPUT a name, not -\n"},
        {{"export", in, "-", "--to", "xlsx"}, 2, "quarn: XLSX needs a file to write: give OUTPUT a name, not -\n"},
        {{"export", two, "-"}, 2,
         "quarn: standard output takes one table as one file, and 2 tables are in " + two +
             " (Things, Other): name one with --tables\n"},
    };
    for (const auto &c : refused) {
        const qt::RunResult r = quarn(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    const qt::RunResult one = quarn({"export", two, "-", "--tables", "Other"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "A\r\nx\r\n");
}

TEST(QuarnOneFile, CsvOrJsonLinesOfOneTable) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    ASSERT_EQ(quarn({"export", in, dir.file("books.csv")}).status, 0);
    ASSERT_TRUE(fs::is_regular_file(dir.file("books.csv")));
    const auto rows = read_csv(qt::read_file(dir.file("books.csv")));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 5u);
    const size_t picture = static_cast<size_t>(
        std::find((*rows)[0].begin(), (*rows)[0].end(), "Picture") - (*rows)[0].begin());
    ASSERT_LT(picture, (*rows)[0].size());
    EXPECT_EQ((*rows)[1][picture], "books.csv_files/Things/Picture/1.jpg");
    EXPECT_EQ(qt::read_file(dir.file("books.csv_files/Things/Picture/1.jpg")), qq::bytes_text(picture_bytes()));

    ASSERT_EQ(quarn({"export", in, dir.file("books.jsonl")}).status, 0);
    const std::string lines = qt::read_file(dir.file("books.jsonl"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
    /* again: one file, replaced with --force only */
    EXPECT_EQ(quarn({"export", in, dir.file("books.jsonl")}).status, 1);
    EXPECT_EQ(quarn({"export", in, dir.file("books.jsonl"), "--force"}).status, 0);

    const std::string two = write_input(dir, "Two", two_tables());
    const qt::RunResult r = quarn({"export", two, dir.file("two.csv")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quarn: " + dir.file("two.csv") + " takes one table as one file, and 2 tables are in " + two +
                         " (Things, Other): name one with --tables, or give a folder (OUTPUT without an extension)\n");
    const qt::RunResult asked = quarn({"export", two, dir.file("two.csv"), "--tables", "Things,Other"});
    EXPECT_EQ(asked.status, 2);
    EXPECT_NE(asked.err.find("2 tables are asked for (Things, Other)"), std::string::npos) << asked.err;
    EXPECT_FALSE(fs::exists(dir.file("two.csv")));
    ASSERT_EQ(quarn({"export", two, dir.file("two.csv"), "--tables", "Other"}).status, 0);
    EXPECT_EQ(qt::read_file(dir.file("two.csv")), "A\r\nx\r\n");

    /* the global values of a one-table file go beside its containers */
    const std::string globals = globals_file(dir);
    ASSERT_EQ(quarn({"export", globals, dir.file("empty.csv"), "--tables", "Empty"}).status, 0);
    const auto global_rows = read_csv(qt::read_file(dir.file("empty.csv_files/_globals.csv")));
    ASSERT_TRUE(global_rows);
    ASSERT_EQ(global_rows->size(), 2u);
    EXPECT_EQ((*global_rows)[1][0], "Empty");
}

TEST(QuarnOutdir, NamesKeepWhatTellsInputsApart) {
    const struct {
        std::vector<std::string> inputs;
        std::string format;
        std::vector<std::string> names;
    } cases[] = {
        {{"books.fp5", "books.fp7", "books.fmp12"}, "sqlite", {"books.fp5.sqlite", "books.fp7.sqlite", "books.fmp12.sqlite"}},
        {{"books.fp7", "a/cards.fmp12"}, "sqlite", {"books.sqlite", "cards.sqlite"}},
        {{"books.fp7", "books.fmp12", "c.fp7"}, "csv", {"books.fp7", "books.fmp12", "c"}},
        {{"a/Things.fp7", "b/Things.fp7", "c/Things.fp7"}, "json", {"Things.fp7.json", "Things.fp7-2.json", "Things.fp7-3.json"}},
        {{"books", "books.fp7"}, "xlsx", {"books.xlsx", "books.fp7.xlsx"}},
    };
    for (const auto &c : cases) EXPECT_EQ(qexport::batch_output_names(c.inputs, c.format), c.names) << c.names[0];
}

TEST(QuarnOutdir, AnInputNamedTwiceIsExportedOnce) {
    qt::TempDir dir;
    fs::create_directory(dir.file("in"));
    const std::string books = write_input(dir, "in/books", typed_database(Generation::v7));
    const std::string other = write_input(dir, "in/books", typed_database(Generation::v12));
    const std::string linked = dir.file("in/link.fp7");
    fs::create_symlink(books, linked);
    const std::string again = dir.file("in/./books.fp7");
    const std::string out = dir.file("out");
    const qt::RunResult r = quarn({"export", books, other, again, linked, "--outdir", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entries(out), (std::vector<std::string>{"books.fmp12.sqlite", "books.fp7.sqlite"}));
    EXPECT_NE(r.err.find("quarn: " + again + " is " + books + " again: exported once\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("quarn: " + linked + " is " + books + " again: exported once\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[2/2]"), std::string::npos) << r.err;
}

TEST(QuarnSummary, SuccessFailureAndBatch) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const std::string summary = dir.file("summary.json");
    const std::string out = dir.file("t.json");
    const qt::RunResult r = quarn({"export", in, out, "--summary", summary});
    ASSERT_EQ(r.status, 0) << r.err;
    {
        const Json doc = parse_json(qt::read_file(summary));
        ASSERT_TRUE(doc);
        EXPECT_EQ(YAJL_GET_INTEGER(member(doc.get(), "status")), 0);
        EXPECT_EQ(string_of(item(member(doc.get(), "inputs"), 0)), in);
        ASSERT_EQ(length(member(doc.get(), "outputs")), 2u);
        EXPECT_EQ(string_of(item(member(doc.get(), "outputs"), 0)), out);
        EXPECT_EQ(string_of(item(member(doc.get(), "outputs"), 1)), out + "_files");
        const yajl_val one = item(member(doc.get(), "exports"), 0);
        EXPECT_TRUE(YAJL_IS_NULL(member(one, "error")));
        const yajl_val table = item(member(one, "tables"), 0);
        EXPECT_EQ(string_of(member(table, "name")), "Things");
        EXPECT_EQ(YAJL_GET_INTEGER(member(table, "records")), 4);
        /* the cells that hold a value: 9 + 7 + 4 + 3 (the damaged picture is none) */
        EXPECT_EQ(YAJL_GET_INTEGER(member(table, "values")), 23);
        const yajl_val warnings = member(one, "warnings");
        ASSERT_EQ(length(warnings), 2u);
        EXPECT_NE(string_of(item(warnings, 0)).find("the container is damaged"), std::string::npos);
        EXPECT_EQ("quarn: " + string_of(item(warnings, 0)) + "\nquarn: " + string_of(item(warnings, 1)) + "\n", r.err)
            << "every warning as shown";
    }
    /* a failure: status 1, its message, nothing written */
    const std::string junk = dir.file("junk.fp7");
    qw::write_file(junk, qw::Bytes(8192, 0x41));
    EXPECT_EQ(quarn({"export", junk, dir.file("j.json"), "--summary", summary}).status, 1);
    {
        const Json doc = parse_json(qt::read_file(summary));
        ASSERT_TRUE(doc);
        EXPECT_EQ(YAJL_GET_INTEGER(member(doc.get(), "status")), 1);
        EXPECT_EQ(length(member(doc.get(), "outputs")), 0u);
        EXPECT_EQ(string_of(member(item(member(doc.get(), "exports"), 0), "error")),
                  junk + ": not a FileMaker database file");
    }
    /* a batch: every export's part */
    const std::string batch_out = dir.file("many");
    EXPECT_EQ(quarn({"export", "-q", in, junk, "--outdir", batch_out, "--summary", summary, "--jobs", "2"}).status, 1);
    {
        const Json doc = parse_json(qt::read_file(summary));
        ASSERT_TRUE(doc);
        EXPECT_EQ(YAJL_GET_INTEGER(member(doc.get(), "status")), 1);
        const yajl_val exports = member(doc.get(), "exports");
        ASSERT_EQ(length(exports), 2u);
        EXPECT_EQ(YAJL_GET_INTEGER(member(item(exports, 0), "status")), 0);
        EXPECT_EQ(string_of(member(item(exports, 0), "output")), batch_out + "/Things.sqlite");
        EXPECT_EQ(YAJL_GET_INTEGER(member(item(member(item(exports, 0), "tables"), 0), "records")), 4);
        EXPECT_EQ(YAJL_GET_INTEGER(member(item(exports, 1), "status")), 1);
        EXPECT_EQ(length(member(doc.get(), "outputs")), 1u);
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"Things.fmp12", "junk.fp7", "many", "summary.json", "t.json",
                                                             "t.json_files"}))
        << "no temporary left";
    const qt::RunResult folder = quarn({"export", in, dir.file("x.json"), "--summary", dir.path()});
    EXPECT_EQ(folder.status, 2);
    EXPECT_EQ(folder.err, "quarn: --summary " + dir.path() + " is a folder\n");
}

} // namespace
