/*
 * quarn export on two threads: every format's output, byte for byte, the
 * messages and the status the same as on one thread (through the program,
 * and in-process with a queue of one step); a writing side that fails (a
 * file size limit as a full disk, a reader of standard output that goes
 * away) and an interrupt stop both threads with the single-thread message
 * and leave nothing; the queue's bound holds the reading side back; the
 * pipeline replays the calls in their order with their contents.
 */
#include "export.h"
#include "names.h"
#include "pipeline.h"
#include "quarn_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
using namespace qq;

/* Every regular file under folder, by its path relative to it, with its
 * bytes. */
std::map<std::string, std::string> snapshot(const std::string &folder) {
    std::map<std::string, std::string> files;
    // A folder that does not exist gives an empty map, so "nothing was written" and "the folder is
    // gone" compare alike. Keys are relative to folder, so the snapshots of two runs in different
    // folders can be compared as maps.
    if (!fs::exists(folder)) return files;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = qt::read_file(entry.path().string());
    return files;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    // The search resumes after the inserted text, so a replacement that itself contains from is
    // not rescanned; for example, replace_all("a/x/b", "/x", "@") gives "a@/b".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/* A text of more characters than a worksheet's cell holds. */
std::string long_text(char tag) {
    // The text opens with the tag and characters of two, three and four UTF-8 bytes. The loop
    // counts with qexport::character_count rather than bytes, adding ten characters at a time
    // until the count reaches at least 33000.
    std::string text = std::string(1, tag) + "é€𝄞\n";
    while (qexport::character_count(text) < 33000) text += "abcdefghij";
    return text;
}

/* Table "Many": records enough for many batches (and a queue
 * that fills), with repetitions, numbers that are and are not numbers,
 * dates, times, timestamps, a container that most records share, long
 * texts now and then, and global values; table "Other" a few records
 * with a container of its own. */
qw::Database many_database(size_t records) {
    qw::Database db;
    // Only "Many" and "Other" are built here; the field numbers in value() and container() follow
    // the column order below, and 9 and 10 are the two global columns.
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "Many";
    t.columns = {typed_column("Name", QUARN_TYPE_TEXT),       typed_column("Amount", QUARN_TYPE_NUMBER),
                 typed_column("Day", QUARN_TYPE_DATE),        typed_column("Clock", QUARN_TYPE_TIME),
                 typed_column("Codes", QUARN_TYPE_TEXT, 5, 3), typed_column("Picture", QUARN_TYPE_CONTAINER, 6),
                 typed_column("Stamp", QUARN_TYPE_TIMESTAMP, 7), typed_column("Body", QUARN_TYPE_TEXT, 8),
                 global_column("Rate", QUARN_TYPE_NUMBER),    global_column("Logo", QUARN_TYPE_CONTAINER)};
    // The global container points at key 7, which is the logo container defined below.
    t.globals = {value(9, "2.50"), container(10, 7)};
    t.generated_records = records;
    t.make_record = [](size_t i, qw::Record &r) {
        const std::string n = std::to_string(i);
        // Every seventh record adds a comma, quotes and a newline to test quoting. Every 97th
        // amount is "n/a" and odd rows get a minus sign: i = 13 gives "-13.3", i = 97 gives "n/a".
        // The date for i = 13 is "2/14/1923" and the time is "13:03:30".
        r.values = {value(1, "name " + n + (i % 7 == 0 ? ", \"quoted\"\nline" : "")),
                    value(2, i % 97 == 0 ? "n/a" : (i % 2 ? "-" : "") + n + "." + std::to_string(i % 10)),
                    value(3, std::to_string(1 + i % 12) + "/" + std::to_string(1 + i % 28) + "/19" +
                                 std::to_string(10 + i % 90)),
                    value(4, std::to_string(i % 24) + ":0" + std::to_string(i % 10) + ":30"),
                    value(5, "c" + n),
                    value(5, "r3-" + n, 3)};
        // Two of every three records point at a container, alternating keys: i = 0 uses key 1, i =
        // 1 uses key 2, i = 2 has none, i = 4 uses key 1.
        if (i % 3 != 2) r.values.push_back(container(6, static_cast<uint8_t>(1 + i % 2)));
        r.values.push_back(value(7, "2/3/2001 4:05:0" + std::to_string(i % 10)));
        // Rows 1, 501, 1001 and so on carry a long text marked long_value; the tag is 'a' + i %
        // 26, so row 1 gives 'b' and row 501 gives 'h'.
        if (i % 500 == 1) {
            qw::Value body = value(8, long_text(static_cast<char>('a' + i % 26)));
            body.long_value = true;
            r.values.push_back(body);
        } else {
            r.values.push_back(value(8, "text é€ " + n));
        }
    };
    qw::Container jpeg;
    jpeg.key = {0x01};
    qw::Stream picture;
    picture.tag = "JPEG";
    picture.data = picture_bytes();
    jpeg.streams = {picture};
    qw::Container file;
    file.key = {0x02};
    qw::Stream body;
    body.tag = "FILE";
    body.data = Bytes(20000, 0x41);
    // Overwrites the 0x41 fill with a pattern that repeats every 256 bytes, so a misplaced piece
    // changes the output; for example, i = 9 gives 279, which is stored as 23.
    for (size_t i = 0; i < body.data.size(); i++) body.data[i] = static_cast<uint8_t>(i * 31);
    // The name stream comes before the data stream, so this container is exported as the file
    // big.bin.
    file.streams = {qw::name_stream("big.bin", Generation::v12), body};
    qw::Container logo;
    logo.key = {0x07};
    logo.streams = {picture};
    // Keys 1, 2 and 7 are the only keys that the records and globals of "Many" refer to.
    t.containers = {jpeg, file, logo};

    qw::Table other;
    other.name = "Other";
    other.columns = {typed_column("Title", QUARN_TYPE_TEXT), typed_column("Scan", QUARN_TYPE_CONTAINER)};
    // The second record has no Scan value, so only one record of "Other" refers to container 9.
    other.records = {{0, {value(1, "first"), container(2, 9)}}, {0, {value(1, "second")}}};
    qw::Container scan;
    scan.key = {0x09};
    qw::Stream pdf;
    pdf.tag = "PDF ";
    pdf.data = document_bytes();
    scan.streams = {pdf};
    other.containers = {scan};
    db.tables = {t, other};
    return db;
}

/* One export: the options after INPUT, the output's name (or "-"). */
struct Way {
    const char *name;
    std::vector<std::string> options;
    std::string output;
    // Set for ways that pass --tables Many; on inputs without that table they end with status 2.
    bool one_table = false;
};

const std::vector<Way> &ways() {
    // The position of a way in this list becomes part of its run folder's name, so the list is
    // built once and its elements keep their addresses.
    static const std::vector<Way> all = {
        {"sqlite", {}, "out.sqlite"},
        {"sqlite with files", {"--containers", "@/pictures", "--record-id"}, "out.db"},
        {"csv", {}, "out"},
        {"csv with files", {"--containers", "@/pictures"}, "out"},
        {"json", {}, "out.json"},
        {"json with files", {"--containers", "@/pictures", "--record-id"}, "out.json"},
        {"jsonl", {"--to", "jsonl"}, "lines"},
        {"xlsx", {}, "out.xlsx"},
        {"postgres script", {"--to", "postgres"}, "out.sql"},
        {"one csv table", {"--tables", "Many", "--containers", "@/pictures"}, "many.csv", true},
        {"one jsonl table to standard output", {"--tables", "Many", "--containers", "@/pictures", "--to", "jsonl"},
         "-", true},
        {"json to standard output", {"--to", "json", "--containers", "@/pictures"}, "-"},
    };
    return all;
}

struct Outcome {
    // -1 marks an outcome that no run has filled in.
    int status = -1;
    std::string err, out;
    std::map<std::string, std::string> files;
};

/* Runs the program with --threads threads into a fresh folder in dir;
 * "@" in an option is that folder. Paths of the folder in messages are
 * written "@". */
Outcome run_program(const qt::TempDir &dir, const std::string &input, const std::string &label, const Way &way,
                    const std::string &threads) {
    // The folder joins the label, the way's index in ways() and the thread count, for example
    // "many-3-2", so each run starts empty. The index comes from pointer arithmetic, so way must
    // be an element of ways().
    const std::string folder = dir.file(label + "-" + std::to_string(&way - ways().data()) + "-" + threads);
    fs::create_directories(folder);
    // "-" is passed through unchanged, so that way writes to standard output and only its
    // containers land in the folder.
    std::vector<std::string> args = {"export", input, way.output == "-" ? "-" : folder + "/" + way.output};
    for (const std::string &option : way.options) args.push_back(replace_all(option, "@", folder));
    // --quiet keeps progress out of standard error, so the messages compared below are only
    // warnings and errors.
    args.insert(args.end(), {"--threads", threads, "--quiet"});
    const qt::RunResult run = qq::quarn(args);
    /* an output to standard output names its files folder from the
     * working folder */
    const std::string relative = fs::relative(folder, fs::current_path()).string();
    // The one-thread and two-thread folders differ, so their paths are replaced with "@" in
    // standard error, standard output and every file before the comparison.
    Outcome outcome{run.status, replace_all(run.err, folder, "@"), replace_all(run.out, relative, "@"), snapshot(folder)};
    for (auto &[path, bytes] : outcome.files) bytes = replace_all(bytes, relative, "@");
    return outcome;
}

class ThreadsGiveTheSameOutput : public ::testing::TestWithParam<int> {};

TEST_P(ThreadsGiveTheSameOutput, InEveryFormat) {
    qt::TempDir dir;
    std::vector<std::pair<std::string, std::string>> inputs;
    // Param 0 runs typed_database for each of three generations, param 1 runs globals_file, and
    // any other value runs the 6000-record database.
    switch (GetParam()) {
    case 0:
        for (Generation g : {Generation::early, Generation::v7, Generation::v12})
            inputs.push_back({generation_name(g), write_input(dir, "Things", typed_database(g))});
        break;
    case 1: inputs.push_back({"globals", globals_file(dir)}); break;
    default: inputs.push_back({"many", write_input(dir, "many", many_database(6000))}); break;
    }
    for (const auto &[label, input] : inputs)
        for (const Way &way : ways()) {
            SCOPED_TRACE(label + ", " + way.name);
            const Outcome one = run_program(dir, input, label, way, "1");
            const Outcome two = run_program(dir, input, label, way, "2");
            /* only "many" has a table Many */
            EXPECT_EQ(one.status, way.one_table && label != "many" ? 2 : 0) << one.err;
            EXPECT_EQ(two.status, one.status);
            EXPECT_EQ(two.err, one.err);
            // EXPECT_TRUE keeps possibly large outputs out of the failure text; only the note is
            // printed.
            EXPECT_TRUE(two.out == one.out) << "standard output differs";
            // The size check, together with the lookup of each one-thread path, shows that both
            // runs hold the same set of files.
            EXPECT_EQ(two.files.size(), one.files.size());
            for (const auto &[path, bytes] : one.files) {
                const auto found = two.files.find(path);
                ASSERT_NE(found, two.files.end()) << path << " missing on two threads";
                EXPECT_TRUE(found->second == bytes) << path << " differs";
            }
            // Guards against a pass in which both runs wrote nothing to a file output.
            if (one.status == 0 && way.output != "-") {
                EXPECT_FALSE(one.files.empty()) << "the comparison compares something";
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Files, ThreadsGiveTheSameOutput, ::testing::Values(0, 1, 2),
                         [](const auto &info) {
                             return std::string(info.param == 0 ? "TypedOfEveryGeneration"
                                                : info.param == 1 ? "Globals"
                                                                  : "ManyRecordsLongTextsContainers");
                         });

/* Runs run_export in-process; its messages are kept. */
Outcome run_in_process(qexport::ExportOptions options) {
    // The captured standard error becomes err; out and files stay empty here and the caller fills
    // files from its folder.
    testing::internal::CaptureStderr();
    const int status = qexport::run_export(options);
    return {status, testing::internal::GetCapturedStderr(), "", {}};
}

TEST(ExportThreads, AQueueOfOneStepGivesTheSameOutputAndMessages) {
    qt::TempDir dir;
    const std::string input = write_input(dir, "many", many_database(700));
    const struct {
        const char *to;
        std::string output;
        bool strict;
    } cases[] = {{"sqlite", "o.sqlite", false}, {"csv", "o", false},       {"json", "o.json", false},
                 {"jsonl", "o", false},         {"xlsx", "o.xlsx", false}, {"postgres", "o.sql", false},
                 {"sqlite", "o.sqlite", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.to) + (c.strict ? " --strict" : ""));
        std::map<std::string, Outcome> outcomes;
        // "one" and "two" leave queue_bytes at 0, while "tiny" runs two threads with queue_bytes
        // of 1.
        for (const auto &[name, threads, bound] : {std::tuple<std::string, int, size_t>{"one", 1, 0},
                                                   {"two", 2, 0},
                                                   {"tiny", 2, 1}}) {
            // Each format, strict flag and run name gets its own folder, so the snapshots do not
            // mix.
            const std::string folder = dir.file(std::string(c.to) + (c.strict ? "-strict-" : "-") + name);
            fs::create_directories(folder);
            qexport::ExportOptions options;
            options.input = input;
            options.output = folder + "/" + c.output;
            options.to = c.to;
            options.quiet = true;
            options.strict = c.strict;
            options.threads = threads;
            options.queue_bytes = bound;
            Outcome outcome = run_in_process(options);
            outcome.err = replace_all(outcome.err, folder, "@");
            outcome.files = snapshot(folder);
            outcomes[name] = outcome;
        }
        const Outcome &one = outcomes["one"];
        // The Amount column holds "n/a", so every case warns, and with strict set the export ends
        // with status 1 and, as checked next, leaves no files.
        EXPECT_EQ(one.status, c.strict ? 1 : 0) << one.err;
        EXPECT_NE(one.err, "") << "the file has values that are no numbers: warnings";
        if (c.strict) {
            EXPECT_TRUE(one.files.empty());
        }
        for (const char *name : {"two", "tiny"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(outcomes[name].status, one.status);
            EXPECT_EQ(outcomes[name].err, one.err);
            // The whole map is compared, paths and bytes, and not only the file count.
            EXPECT_TRUE(outcomes[name].files == one.files);
        }
    }
}

/* The program with a file size limit (its SIGXFSZ ignored): writes past
 * it fail as on a full disk. */
qt::RunResult run_limited(const std::vector<std::string> &args, int kilobytes) {
    // The shell ignores SIGXFSZ, and a signal ignored before exec stays ignored in quarn. A write
    // past the limit then fails with an error instead of killing the process. "$0" is quarn's path
    // and "$@" the export arguments; exec makes the result quarn's own status.
    std::vector<std::string> shell = {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(kilobytes) + "; exec \"$0\" \"$@\"",
                                      qt::tool_path("quarn")};
    shell.insert(shell.end(), args.begin(), args.end());
    return qt::run("/bin/sh", shell);
}

TEST(ExportThreads, AFailedWriteStopsBothThreadsWithTheSameMessage) {
    qt::TempDir dir;
    const std::string input = write_input(dir, "many", many_database(6000));
    for (const char *to : {"sqlite", "csv", "json", "jsonl", "postgres"}) {
        std::map<std::string, qt::RunResult> runs;
        for (const std::string threads : {"1", "2"}) {
            SCOPED_TRACE(std::string(to) + " on " + threads);
            const std::string folder = dir.file(std::string(to) + threads);
            fs::create_directories(folder);
            const qt::RunResult run =
                run_limited({"export", input, folder + "/out", "--to", to, "--threads", threads, "--quiet"}, 200);
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(run.err.find("quarn: "), std::string::npos) << run.err;
            // After the failure the partial output must be removed, on one thread as on two.
            EXPECT_TRUE(snapshot(folder).empty()) << "nothing is left of the output";
            EXPECT_TRUE(fs::is_empty(folder));
            runs[threads] = run;
            // The folder differs between thread counts, so its path is replaced before the
            // messages are compared.
            runs[threads].err = replace_all(run.err, folder, "@");
        }
        EXPECT_EQ(runs["2"].err, runs["1"].err) << to;
    }
}

TEST(ExportThreads, AReaderOfStandardOutputGoingAwayStopsBothThreads) {
    qt::TempDir dir;
    const std::string input = write_input(dir, "many", many_database(6000));
    std::map<std::string, qt::RunResult> runs;
    for (const std::string threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        const qt::RunResult run =
            qt::run("/bin/sh", {"-c", "(\"$0\" export \"$1\" - --to json --containers \"$3\" --threads \"$2\"; "
                                      "echo \"status $?\" >&2) | head -c 100 >/dev/null",
                                qt::tool_path("quarn"), input, threads, dir.file("pictures" + threads)});
        runs[threads] = run;
    }
    // 141 is 128 plus SIGPIPE's signal number 13, the status the shell reports for a process ended
    // by that signal.
    EXPECT_EQ(runs["1"].err, "quarn: cannot write standard output: Broken pipe\nstatus 141\n");
    EXPECT_EQ(runs["2"].err, runs["1"].err);
    // Containers already written under the pictures folder must be removed when the export stops.
    EXPECT_FALSE(fs::exists(dir.file("pictures1")));
    EXPECT_FALSE(fs::exists(dir.file("pictures2")));
}

/* ---- the pipeline itself ---------------------------------------------- */

/* A format that keeps what it is given, fails at a record of its
 * choice, or asks the export to stop there. */
class KeepingFormat : public qexport::Format {
  public:
    // Each call becomes one text line, so the whole sequence can be compared with the expected
    // list.
    std::vector<std::string> calls;
    int fail_at = -1, stop_at = -1;
    // Atomic because the writing side updates it while the test thread reads the count through
    // sent.
    std::atomic<int> written{0};
    // When set, it points at the count of records the test has handed to the pipeline; it is left
    // null when no such count is kept.
    const std::atomic<int> *sent = nullptr;
    int most_ahead = 0; /* records handed over and not yet written */

    bool begin_table(const qexport::TablePlan &plan, qexport::Failure *) override {
        calls.push_back("begin " + std::string(plan.table.name));
        return true;
    }
    bool write_record(const qexport::Record &record, qexport::Failure *failure) override {
        // Measured at each write: records handed over minus records written, which shows how far
        // the reading side ran ahead.
        if (sent) most_ahead = std::max(most_ahead, sent->load() - written.load());
        // The failing record is neither recorded nor counted, so with fail_at 50 the count stays
        // at 49.
        if (record.row == fail_at) {
            failure->message = "out: No space left on device";
            return false;
        }
        // Requesting a stop still lets this record be written; stopping is left to whoever polls
        // stop_requested.
        if (record.row == stop_at) qexport::request_stop();
        // Logs the row, the first cell's text and the second cell's moment.fraction ("25" from
        // record_of), so copies of both cells are checked.
        calls.push_back("record " + std::to_string(record.row) + " " + record.fields[0][0].text + " " +
                        record.fields[0][1].moment.fraction);
        written++;
        return true;
    }
    bool stores_containers() const override { return true; }
    bool begin_container(const quarn_container_key_t &key, uint64_t size, qexport::Failure *) override {
        calls.push_back("container " + std::to_string(key.size) + " " + std::to_string(size));
        return true;
    }
    bool container_piece(uint64_t offset, std::span<const uint8_t> bytes, qexport::Failure *) override {
        calls.push_back("piece " + std::to_string(offset) + " " + std::string(bytes.begin(), bytes.end()));
        return true;
    }
    // The comma operator appends the call and then returns true.
    bool end_container(qexport::Failure *) override { return calls.push_back("end container"), true; }
    bool end_table(qexport::Failure *) override { return calls.push_back("end table"), true; }
    bool finish(qexport::Failure *) override { return true; }
    void abandon() override {}
};

qexport::TablePlan plan_of(const char *name) {
    qexport::TablePlan plan;
    // snprintf truncates a long name to the buffer and always terminates it.
    snprintf(plan.table.name, sizeof plan.table.name, "%s", name);
    return plan;
}

qexport::Record record_of(int row, const std::string &text) {
    qexport::Record record;
    record.row = row;
    // One field holding two cells: a text and a time whose fraction is "25".
    record.fields = {{qexport::Cell{}, qexport::Cell{}}};
    record.fields[0][0].type = qexport::CellType::text;
    record.fields[0][0].text = text;
    record.fields[0][1].type = qexport::CellType::time;
    record.fields[0][1].moment.fraction = "25";
    return record;
}

class PipelineTest : public ::testing::Test {
  protected:
    // The stop request is shared process-wide state, so it is cleared on both sides of each test
    // to keep one test's stop from reaching another.
    void SetUp() override { qexport::clear_stop_request(); }
    void TearDown() override { qexport::clear_stop_request(); }
};

TEST_F(PipelineTest, ReplaysEveryCallInOrderWithItsOwnCopies) {
    // A bound of one byte forces a handoff per call, 300 allows a few records, and kPipelineBytes
    // is the pipeline's own constant.
    for (const size_t bound : {size_t{1}, size_t{300}, qexport::kPipelineBytes}) {
        SCOPED_TRACE(bound);
        KeepingFormat format;
        std::vector<std::string> messages;
        qexport::Reporter writer;
        writer.warn = [&](const std::string &text) { messages.push_back("warn " + text); };
        writer.progress = [&](const char *table, uint64_t records, uint64_t) {
            messages.push_back(std::string("progress ") + table + " " + std::to_string(records));
        };
        writer.stopped = qexport::stop_requested;
        const qexport::TablePlan plan = plan_of("T");
        std::vector<std::string> expected;
        {
            // The inner scope ends the pipeline before format.calls is read, and finish has
            // already waited for the writing side.
            qexport::Pipeline pipeline(format, nullptr, writer, bound);
            qexport::Failure failure;
            ASSERT_TRUE(pipeline.format().stores_containers());
            ASSERT_TRUE(pipeline.format().begin_table(plan, &failure));
            expected.push_back("begin T");
            qexport::Record record; /* one record reused, as the walk does */
            for (int row = 1; row <= 500; row++) {
                // Texts of 0 to 39 'x' characters plus the row number vary the record sizes; row
                // 41 gives "x41".
                record = record_of(row, std::string(static_cast<size_t>(row % 40), 'x') + std::to_string(row));
                expected.push_back("record " + std::to_string(row) + " " + record.fields[0][0].text + " 25");
                /* the walk gives its record up; a copy is taken of one it keeps */
                if (row % 2)
                    ASSERT_TRUE(pipeline.format().pass_record(record, &failure));
                else
                    ASSERT_TRUE(pipeline.format().write_record(record, &failure));
                // Progress every 100 rows goes through the pipeline's reporter and must reach
                // writer's callbacks in order.
                if (row % 100 == 0) pipeline.reporter().progress("T", static_cast<uint64_t>(row), 0);
            }
            pipeline.reporter().warn("a warning");
            quarn_container_key_t key{};
            key.size = 3;
            ASSERT_TRUE(pipeline.format().begin_container(key, 9, &failure));
            uint8_t piece[] = {'a', 'b', 'c'};
            ASSERT_TRUE(pipeline.format().container_piece(0, piece, &failure));
            piece[0] = 'z'; /* the library's buffer is reused: the copy holds */
            // The expected "piece 0 abc" and then "piece 3 zbc" show that each piece was copied
            // when it was handed over, before the buffer changed.
            ASSERT_TRUE(pipeline.format().container_piece(3, piece, &failure));
            ASSERT_TRUE(pipeline.format().end_container(&failure));
            ASSERT_TRUE(pipeline.format().end_table(&failure));
            expected.insert(expected.end(),
                            {"container 3 9", "piece 0 abc", "piece 3 zbc", "end container", "end table"});
            ASSERT_TRUE(pipeline.finish(&failure)) << failure.message;
        }
        EXPECT_EQ(format.calls, expected);
        // Warnings and progress come out in the order they were sent, after the calls that
        // preceded them.
        EXPECT_EQ(messages, (std::vector<std::string>{"progress T 100", "progress T 200", "progress T 300",
                                                      "progress T 400", "progress T 500", "warn a warning"}));
    }
}

TEST_F(PipelineTest, ATinyBoundKeepsTheReadingSideCloseBehind) {
    KeepingFormat format;
    std::atomic<int> sent{0};
    format.sent = &sent;
    qexport::Reporter writer;
    writer.stopped = qexport::stop_requested;
    const qexport::TablePlan plan = plan_of("T");
    // A one-byte bound, so each record must wait for room before the next can be queued.
    qexport::Pipeline pipeline(format, nullptr, writer, 1);
    qexport::Failure failure;
    ASSERT_TRUE(pipeline.format().begin_table(plan, &failure));
    for (int row = 1; row <= 2000; row++) {
        ASSERT_TRUE(pipeline.format().write_record(record_of(row, "v"), &failure));
        // Counted only after write_record returns, so most_ahead sees records that were fully
        // handed over.
        sent++;
    }
    ASSERT_TRUE(pipeline.finish(&failure));
    EXPECT_EQ(format.written.load(), 2000);
    /* one record queued, one being written, one being handed over */
    EXPECT_LE(format.most_ahead, 3);
}

TEST_F(PipelineTest, AFailureOrAStopOnEitherSideEndsBoth) {
    // A failure on the writing side, a stop requested on the writing side, and a stop requested on
    // the reading side.
    enum class How { writer_fails, writer_stops, reader_stops };
    for (const How how : {How::writer_fails, How::writer_stops, How::reader_stops}) {
        for (const size_t bound : {size_t{1}, qexport::kPipelineBytes}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(how)) + " at bound " + std::to_string(bound));
            // An earlier iteration may have requested a stop, and SetUp runs only once for the
            // whole loop.
            qexport::clear_stop_request();
            KeepingFormat format;
            if (how == How::writer_fails) format.fail_at = 50;
            if (how == How::writer_stops) format.stop_at = 50;
            qexport::Reporter writer;
            writer.stopped = qexport::stop_requested;
            const qexport::TablePlan plan = plan_of("T");
            qexport::Pipeline pipeline(format, nullptr, writer, bound);
            qexport::Failure failure;
            ASSERT_TRUE(pipeline.format().begin_table(plan, &failure));
            int row = 1;
            bool handed = true;
            /* the walk polls stopped() at each record, as the reading side does */
            for (; row <= 1000000 && handed; row++) {
                if (pipeline.reporter().stopped()) {
                    failure.message = "interrupted";
                    break;
                }
                if (how == How::reader_stops && row == 50) qexport::request_stop();
                // Becomes false once the writing side has failed, and failure then carries its
                // message.
                handed = pipeline.format().write_record(record_of(row, "value"), &failure);
            }
            EXPECT_LT(row, 1000000) << "the walk stopped";
            qexport::Failure written;
            // finish waits for the writing side and reports its failure, if any, in written.
            const bool ok = pipeline.finish(&written);
            if (how == How::writer_fails) {
                EXPECT_FALSE(handed);
                EXPECT_EQ(failure.message, "out: No space left on device");
                EXPECT_FALSE(ok);
                EXPECT_EQ(written.message, "out: No space left on device");
                // Rows 1 to 49 were written; row 50 failed and nothing after it reached the
                // format.
                EXPECT_EQ(format.written.load(), 49) << "nothing after the failed record";
            } else {
                EXPECT_EQ(failure.message, "interrupted");
                // A stop can end the export with or without finish failing, so the message is
                // checked only when it fails.
                if (!ok) {
                    EXPECT_EQ(written.message, "interrupted");
                }
                EXPECT_LT(format.written.load(), 1000000);
            }
        }
    }
}

} // namespace
