/*
 * What quarn tells its user: the message for a truncated file with the
 * sizes in it, one meaning per short option across the commands, the exit
 * statuses in the help, a failed workbook told in one line of ours and
 * none of the spreadsheet library's, quarn info's format line and its
 * container fields and values; the progress line (composed for a width,
 * and drawn on a pseudo-terminal); and the workbook's wrapping cells,
 * container links and sheet names.
 */
#include "export.h"
#include "file_header.h"
#include "names.h"
#include "progress.h"
#include "quarn_support.h"
#include "sheet_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace qq;

/* ---- messages and statuses ------------------------------------------ */

TEST(QuarnMessages, ThousandsSeparators) {
    // The last case is the largest uint64_t, so the grouping is checked at twenty digits, where
    // the first group holds only two of them.
    const struct {
        uint64_t n;
        const char *text;
    } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {395264, "395,264"}, {790528, "790,528"},
                 {1234567, "1,234,567"}, {18446744073709551615u, "18,446,744,073,709,551,615"}};
    // The number is streamed after each check so that a failure names the case that broke.
    for (const auto &c : cases) EXPECT_EQ(qexport::thousands(c.n), c.text) << c.n;
}

// For each of the three generations, a truncated file must give the same one-line message from
// both info and export, with the kept and declared sizes in it, and export must add its --salvage
// hint.
TEST(QuarnMessages, ATruncatedFileSaysHowMuchOfItIsThere) {
    qt::TempDir dir;
    for (const Generation generation : {Generation::early, Generation::v7, Generation::v12}) {
        SCOPED_TRACE(generation_name(generation));
        qw::Database db = typed_database(generation);
        // Forty records of 300 characters make the file span many sectors, so half of it still
        // holds the header whose declared size the message quotes (checked below).
        for (int i = 0; i < 40; i++) db.tables[0].records.push_back({0, {value(1, std::string(300, 'x'))}});
        const qw::Bytes whole = qw::build_database(db);
        const std::string name = std::string("cut") + extension(generation);
        const std::string cut_path = dir.file(name);
        /* half the file, cut at a sector boundary and in the middle of one */
        for (const size_t kept : {whole.size() / 2 / qw::sector_size(generation) * qw::sector_size(generation),
                                  whole.size() / 2 + 17}) {
            // The cast gives the iterator a signed offset. With a 20,000-byte file and 4096-byte
            // sectors, the two cuts would keep 8,192 bytes (10,000 rounded down to a sector) and
            // 10,017 bytes.
            qw::write_file(cut_path, qw::Bytes(whole.begin(), whole.begin() + static_cast<long>(kept)));
            // Both sizes go through thousands(), the same helper as the test above, so the
            // expected text matches the grouping the tool uses.
            const std::string expected = "quarn: " + cut_path + " is truncated: it has " + qexport::thousands(kept) +
                                         " of the " + qexport::thousands(whole.size()) +
                                         " bytes its header declares\n";
            // declared_size reads the size from the header, so a cut file still reports the whole
            // size it was built with.
            EXPECT_EQ(qexport::declared_size(cut_path), whole.size());
            const qt::RunResult info = quarn({"info", cut_path});
            EXPECT_EQ(info.status, 1);
            EXPECT_EQ(info.err, expected);
            // A fresh output folder for each cut keeps one export's leftovers from affecting the
            // next.
            qt::TempDir out;
            const qt::RunResult exported = quarn({"export", cut_path, out.file("o.json")});
            EXPECT_EQ(exported.status, 1);
            /* export goes on to say that --salvage reads what is there */
            EXPECT_EQ(exported.err, expected + "quarn: hint: quarn export --salvage writes every record of a "
                                               "damaged file that can be read\n");
        }
        /* bytes past the declared end: not a truncation */
        qw::Bytes longer = whole;
        // One extra sector of zeros makes the file longer than its header says. That is reported
        // as damage, with a different sentence, not as truncation.
        longer.resize(whole.size() + qw::sector_size(generation), 0);
        const std::string long_path = dir.file(std::string("long") + extension(generation));
        qw::write_file(long_path, longer);
        EXPECT_EQ(quarn({"info", long_path}).err,
                  "quarn: " + long_path + " is damaged: its block count disagrees with its size\n");
    }
    /* no database magic, or no file: nothing is declared */
    qw::write_file(dir.file("junk"), qw::Bytes(8192, 0x41));
    // Without database magic, or without a file at all, declared_size gives no value rather than a
    // size or an error.
    EXPECT_EQ(qexport::declared_size(dir.file("junk")), std::nullopt);
    EXPECT_EQ(qexport::declared_size(dir.file("absent")), std::nullopt);
}

// A short option that belongs to another command is refused with status 2 and a two-line message
// pointing at this command's help: -j only means jobs for export, and -s only means sql for
// schema.
TEST(QuarnMessages, EachShortOptionMeansOneThing) {
    qt::TempDir dir;
    const std::string in = write_input(dir, "Things", typed_database(Generation::v12));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"info", "-j", in}, "quarn info: unknown option: -j\nTry 'quarn info --help'.\n"},
        {{"schema", "-j", in}, "quarn schema: unknown option: -j\nTry 'quarn schema --help'.\n"},
        {{"export", in, dir.file("o.sql"), "-s", "x"}, "quarn export: unknown option: -s\nTry 'quarn export --help'.\n"},
    };
    for (const auto &c : refused) {
        const qt::RunResult r = quarn(c.args);
        // Status 2 is the usage status the helps describe as "2 for a wrong".
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
    /* the long forms, and the short ones that stay */
    EXPECT_EQ(quarn({"info", "--json", in}).status, 0);
    EXPECT_EQ(quarn({"schema", "--json", in}).status, 0);
    // -s is the short form of --sql for schema, so both must print the same text.
    const qt::RunResult sql = quarn({"schema", "-s", in});
    EXPECT_EQ(sql.status, 0);
    EXPECT_EQ(sql.out, quarn({"schema", "--sql", in}).out);
    // export's --schema takes a name; the written script must contain that name in double quotes.
    const qt::RunResult script = quarn({"export", in, dir.file("o.sql"), "--schema", "kept"});
    ASSERT_EQ(script.status, 0) << script.err;
    EXPECT_NE(qt::read_file(dir.file("o.sql")).find("\"kept\""), std::string::npos);
    // Short options for quiet, jobs and output are accepted on either side of the input path.
    EXPECT_EQ(quarn({"export", "-q", "-j", "1", in, "-o", dir.file("many")}).status, 0);

    /* every help lists only the short options its command takes */
    for (const char *command : {"info", "schema"}) {
        // Neither info nor schema lists "-j," in its help, although both still offer --json.
        const std::string help = quarn({command, "--help"}).out;
        EXPECT_EQ(help.find("-j,"), std::string::npos) << command;
        EXPECT_NE(help.find("--json"), std::string::npos) << command;
    }
    // export's help shows -j as the short form of --jobs and has no "-s," at all.
    const std::string export_help = quarn({"export", "--help"}).out;
    EXPECT_EQ(export_help.find("-s,"), std::string::npos);
    EXPECT_NE(export_help.find("-j, --jobs"), std::string::npos);
}

// Both the general help and export's help must list all five statuses. 130 and 143 are 128 plus
// the signal numbers of SIGINT (2) and SIGTERM (15).
TEST(QuarnMessages, HelpsListingStatusesListInterrupts) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"}, {"export", "--help"}}) {
        const std::string help = quarn(args).out;
        for (const char *status : {"0 on success", "1 when", "2 for a wrong", "130 when interrupted",
                                   "143 when terminated"})
            EXPECT_NE(help.find(status), std::string::npos) << args[0] << ": " << status;
    }
}

TEST(QuarnMessages, AFailedWorkbookIsOneLineOfOurs) {
    qt::TempDir dir;
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "T";
    t.columns = {typed_column("A", QUARN_TYPE_TEXT)};
    // Three hundred records of more than forty characters each give a workbook that cannot fit
    // under the 4-block limit the shell sets below.
    for (int i = 0; i < 300; i++) t.records.push_back({0, {value(1, "row " + std::to_string(i) + std::string(40, 'z'))}});
    db.tables.push_back(t);
    const std::string in = write_input(dir, "T", db);
    qt::TempDir out;
    /* the workbook is written only at its end, past a 4 KB file size limit
     * (SIGXFSZ ignored: the write fails with EFBIG) */
    const qt::RunResult r =
        qt::run("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"", qt::tool_path("quarn"), "export",
                            in, out.file("t.xlsx")});
    // Only quarn's own line may appear, ending with strerror's text for EFBIG. Any line the
    // spreadsheet library prints would make this comparison fail.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarn: cannot write " + out.file("t.xlsx") + ": File too large\n")
        << "no [ERROR] line of the library";
    // The partly written workbook must not remain in the output folder.
    EXPECT_TRUE(fs::is_empty(out.path())) << "nothing left behind";
    /* standard error is ours again afterwards: in-process, a later message
     * still reaches it */
    qexport::ExportOptions options;
    // The input does not exist, so run_export fails before writing anything. It runs in this
    // process, so CaptureStderr sees exactly what it prints.
    options.input = dir.file("absent.fmp12");
    options.output = out.file("x.xlsx");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qexport::run_export(options), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarn: " + options.input + ": No such file or directory\n");
}

/* ---- quarn info ------------------------------------------------------ */

TEST(QuarnMessages, InfoFormatLineAndContainerCounts) {
    qt::TempDir dir;
    /* key 1 is shared by two records: three stored containers, one field */
    const std::string in = write_input(dir, "Things", typed_database(Generation::early));
    // The text form must show the format line, with the generation and the header stamp, and the
    // header of the two container columns.
    const qt::RunResult text = quarn({"info", in});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("  format: generation before 7 (stamp 2020-01-01)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("container fields  container values\n"), std::string::npos) << text.out;
    // The JSON is walked as first document item, then its "tables" array, then the first table.
    const Json doc = parse_json(quarn({"info", "--json", in}).out);
    const yajl_val table = item(member(item(doc.get(), 0), "tables"), 0);
    EXPECT_EQ(YAJL_GET_INTEGER(member(table, "container_fields")), 1);
    EXPECT_EQ(YAJL_GET_INTEGER(member(table, "container_values")), 3);
    // "containers" keeps the older key, with the same count as container_values.
    EXPECT_EQ(YAJL_GET_INTEGER(member(table, "containers")), 3) << "the key of earlier versions stays";

    const std::string corpus = qt::corpus_dir();
    // The synthetic checks above have already run when the test skips, so they still count without
    // the corpus.
    if (corpus.empty()) GTEST_SKIP() << "no corpus folder: the real files were not looked at";
    // Both real files are given in one run, so one output holds a generation 12 and a generation 7
    // format line.
    const qt::RunResult real = quarn({"info", corpus + "/customers_ja.fmp12", corpus + "/book_list.fp7"});
    ASSERT_EQ(real.status, 0) << real.err;
    EXPECT_NE(real.out.find("  format: generation 12 (stamp 2011-01-25)\n"), std::string::npos) << real.out;
    EXPECT_NE(real.out.find("  format: generation 7 (stamp 1999-10-01)\n"), std::string::npos) << real.out;
    /* the resource table keeps one picture in a global container field;
     * the names line up by the columns 顧客 takes on a terminal */
    EXPECT_NE(real.out.find("  resource           1       8                 1                 1\n"),
              std::string::npos)
        << real.out;
    // 顧客 is two characters but takes four terminal columns, so it gets the padding of a
    // four-letter name and the counts line up with those of "resource".
    EXPECT_NE(real.out.find("  顧客              21       4                 0                 0\n"), std::string::npos)
        << real.out;
}

/* ---- the progress line ----------------------------------------------- */

TEST(ProgressLine, FitsTheWidthDroppingTheLeastNeededFirst) {
    // One state is composed at many widths; fraction, rate and seconds_left hold figures that -1
    // later marks as unknown.
    qexport::ProgressState s;
    s.table = "Orders";
    s.table_number = 2;
    s.tables = 5;
    s.records = 59392;
    s.fraction = 0.4749;
    s.rate = 35.84;
    s.seconds_left = 42.4;
    // Parts are dropped in this order as the width shrinks: rate, record count, the long "table 2
    // of 5," form (which becomes "2/5"), the name, then the time left. A line must stay one column
    // short of the width, so the 63-column full line fits at 64 but not at 63.
    const struct {
        size_t width;
        const char *line;
    } cases[] = {
        {80, "table 2 of 5, Orders: 59,392 records, 47%, 35.8 MB/s, 0:42 left"},
        {64, "table 2 of 5, Orders: 59,392 records, 47%, 35.8 MB/s, 0:42 left"}, /* 63 columns */
        {63, "table 2 of 5, Orders: 59,392 records, 47%, 0:42 left"},
        {50, "table 2 of 5, Orders: 47%, 0:42 left"},
        {30, "2/5 Orders: 47%, 0:42 left"},
        {25, "2/5 47%, 0:42 left"}, /* the name would keep fewer than 6 columns */
        {20, "2/5 47%, 0:42 left"},
        {8, "2/5 47%"},
        {1, ""},
        {0, ""},
    };
    // Each width is streamed on failure so that the broken case can be seen.
    for (const auto &c : cases) EXPECT_EQ(qexport::progress_line(s, c.width), c.line) << c.width;

    /* a long name keeps its start and end */
    qexport::ProgressState named = s;
    // The 29-character name is cut to its first and last four letters around an ellipsis. That
    // gives 4 + 9 + 16 = 29 columns, one under 30.
    named.table = "Orders of the northern region";
    EXPECT_EQ(qexport::progress_line(named, 30), "2/5 Orde\u2026gion: 47%, 0:42 left");

    /* unknown figures are left out, not shown as zero */
    qexport::ProgressState start = s;
    // -1 marks a figure as unknown and removes it, and a count of 1 uses the singular "record".
    start.fraction = -1;
    start.rate = -1;
    start.seconds_left = -1;
    start.records = 1;
    EXPECT_EQ(qexport::progress_line(start, 80), "table 2 of 5, Orders: 1 record");
    qexport::ProgressState done = s;
    // A known zero still shows: 100% and "0:00 left" stay, because only negative values mean
    // unknown.
    done.fraction = 1.0;
    done.seconds_left = 0;
    EXPECT_EQ(qexport::progress_line(done, 80), "table 2 of 5, Orders: 59,392 records, 100%, 35.8 MB/s, 0:00 left");

    qexport::ProgressState writing;
    writing.writing_workbook = true;
    EXPECT_EQ(qexport::progress_line(writing, 80), "writing the workbook\u2026");
    // At width 8 the workbook line loses its ellipsis and keeps "writing", seven columns.
    EXPECT_EQ(qexport::progress_line(writing, 8), "writing");

    /* at no width does a line reach the last column, with wide characters
     * and control characters in the name too */
    qexport::ProgressState wide = s;
    // The name mixes double-width characters with a newline, to check that widths are measured in
    // columns and that control characters never reach the terminal.
    wide.table = "顧客データ\n2019年アーカイブ";
    for (size_t width = 0; width <= 120; width++) {
        const std::string line = qexport::progress_line(wide, width);
        // The limit is width - 1; width 0 is handled separately so that the unsigned subtraction
        // cannot wrap around.
        EXPECT_LE(qexport::display_width(line), width == 0 ? 0 : width - 1) << width << ": " << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << width;
    }
    // Each of the two CJK characters counts two columns: 2 + 2 + 1 + 2 = 7.
    EXPECT_EQ(qexport::display_width("顧客 ab"), 7u);
}

// Seconds are rounded to the nearest whole second and then formatted: 42.5 gives 0:43, 59.6 rounds
// up to a full minute (1:00), 3723 becomes 1 hour, 2 minutes and 3 seconds, and negative values
// show as 0:00.
TEST(ProgressLine, TimeLeft) {
    const struct {
        double seconds;
        const char *text;
    } cases[] = {{0, "0:00"}, {0.4, "0:00"}, {42.5, "0:43"}, {59.6, "1:00"}, {725, "12:05"}, {3723, "1:02:03"},
                 {-5, "0:00"}};
    for (const auto &c : cases) EXPECT_EQ(qexport::clock_text(c.seconds), c.text) << c.seconds;
}

/* Runs quarn with args on a pseudo-terminal of the given width; returns
 * everything it showed there and its status. */
std::pair<std::string, int> on_terminal(const std::vector<std::string> &args, unsigned short columns) {
    // forkpty gives the child this window size on its terminal, so quarn measures 24 rows by
    // columns.
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    int terminal = -1;
    const std::string program = qt::tool_path("quarn");
    const pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
    // If the fork fails, status -1 tells the caller that nothing ran.
    if (child < 0) return {"", -1};
    if (child == 0) {
        // execv takes non-const char pointers; the strings outlive the call because exec replaces
        // the process image.
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // _exit keeps a failed exec from running the test program's exit handlers in the child;
        // 127 is the shell's status for a command that could not run.
        _exit(127);
    }
    std::string shown;
    char buffer[4096];
    for (;;) {
        // Output from both stdout and stderr arrives here; reading stops at end of file or at an
        // error.
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) break; /* EIO once the child has gone */
        shown.append(buffer, static_cast<size_t>(n));
    }
    // The terminal is closed only after the child's output has been fully read, and the child is
    // reaped only after that.
    close(terminal);
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal is reported as 128 plus the signal number, the shell convention
    // the helps list.
    return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

/* The lines a terminal showed, each redraw ("\r" ... "\033[K") one. */
std::vector<std::string> redraws(const std::string &shown) {
    // For example, "\rabc\033[K\r\033[K" gives "abc" and then "", the cleared line.
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = shown.find('\r', at)) != std::string::npos) {
        const size_t end = shown.find("\033[K", at);
        // A redraw without its closing erase sequence is incomplete and is not counted.
        if (end == std::string::npos) break;
        lines.push_back(shown.substr(at + 1, end - at - 1));
        // Searching resumes at the erase sequence itself, so the next "\r" found is the start of
        // the next redraw.
        at = end;
    }
    return lines;
}

// Two tables of 3000 records, one with a name far wider than the terminal, exported on a 40-column
// pseudo-terminal.
TEST(ProgressLine, OnATerminalItFitsAndTellsTheWorkbooksWriting) {
    qt::TempDir dir;
    qw::Database db;
    db.header.generation = Generation::v12;
    for (const char *name : {"Customers", "Orders of the northern region in the year 2019"}) {
        qw::Table t;
        t.name = name;
        t.columns = {typed_column("A", QUARN_TYPE_TEXT), typed_column("B", QUARN_TYPE_NUMBER)};
        for (int i = 0; i < 3000; i++) t.records.push_back({0, {value(1, "value " + std::to_string(i)), value(2, "7")}});
        db.tables.push_back(t);
    }
    const std::string in = write_input(dir, "two", db);
    const auto [shown, status] = on_terminal({"export", in, dir.file("t.xlsx")}, 40);
    ASSERT_EQ(status, 0) << shown;
    const std::vector<std::string> lines = redraws(shown);
    ASSERT_FALSE(lines.empty()) << shown;
    std::set<std::string> tables_seen;
    for (const std::string &line : lines) {
        // 39 is the width of 40 minus the column that must stay free.
        EXPECT_LE(qexport::display_width(line), 39u) << line;
        // rfind with position 0 tests for a prefix; either the long or the short table form counts
        // as seeing the table.
        if (line.rfind("table 1 of 2", 0) == 0 || line.rfind("1/2 ", 0) == 0) tables_seen.insert("1");
        if (line.rfind("table 2 of 2", 0) == 0 || line.rfind("2/2 ", 0) == 0) tables_seen.insert("2");
        // Every redraw that is neither empty nor the workbook line must keep its percentage, even
        // at this narrow width.
        if (!line.empty() && line != "writing the workbook\u2026") {
            EXPECT_NE(line.find('%'), std::string::npos) << "the share of the input: " << line;
        }
    }
    EXPECT_EQ(tables_seen, (std::set<std::string>{"1", "2"})) << shown;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "writing the workbook\u2026"), lines.end()) << shown;
    EXPECT_TRUE(lines.back().empty()) << "the line is cleared at the end";

    // With --quiet the terminal receives no bytes at all, not even the final clearing of the line.
    const auto [quiet, quiet_status] = on_terminal({"export", "--quiet", in, dir.file("q.xlsx")}, 40);
    EXPECT_EQ(quiet_status, 0);
    EXPECT_EQ(quiet, "") << "--quiet: nothing";
}

/* ---- the workbook ----------------------------------------------------- */

TEST(XlsxSheetNames, ShortenedInTheMiddle) {
    // Sheet names are limited to max characters, and longer ones keep 17 leading and 13 trailing
    // characters around an ellipsis: 17 + 1 + 13 = 31. A limit of 2 simply truncates, with no
    // ellipsis.
    const struct {
        const char *name;
        size_t max;
        const char *shortened;
    } cases[] = {
        {"accounts_receivable_transactions_2019_archive", 31, "accounts_receivab\u2026_2019_archive"},
        {"exactly_thirty_one_characters_x", 31, "exactly_thirty_one_characters_x"},
        {"exactly_thirty_two_characters_xy", 31, "exactly_thirty_tw\u2026characters_xy"},
        {"ÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜäöüß", 31, "ÄÖÜäöüßÄÖÜäöüßÄÖÜ\u2026ÖÜäöüßÄÖÜäöüß"},
        {"abcdef", 2, "ab"},
        {"", 31, ""},
    };
    for (const auto &c : cases) {
        const std::string shortened = qexport::shorten_sheet_name(c.name, c.max);
        EXPECT_EQ(shortened, c.shortened) << c.name;
        // Limits count characters, not bytes, so each two-byte umlaut counts once.
        EXPECT_LE(qexport::character_count(shortened), c.max) << c.name;
    }
}

// Names are compared without case, including letters outside ASCII such as Ä/ä and Greek, and a
// clash gets " (2)".
TEST(XlsxSheetNames, UniqueRegardlessOfCaseInEveryScript) {
    qexport::SheetNames names;
    EXPECT_EQ(names.take("Data"), "Data");
    EXPECT_EQ(names.take("DATA"), "DATA (2)");
    EXPECT_EQ(names.take("Ärzte"), "Ärzte");
    EXPECT_EQ(names.take("äRZTE"), "äRZTE (2)") << "Ä and ä are one letter to the spreadsheet";
    EXPECT_EQ(names.take("Σοφία"), "Σοφία");
    EXPECT_EQ(names.take("ΣΟΦΊΑ"), "ΣΟΦΊΑ (2)");
    /* alike in their first 31 characters, apart in their ends */
    EXPECT_EQ(names.take("accounts_receivable_transactions_2018_archive"), "accounts_receivab\u2026_2018_archive");
    EXPECT_EQ(names.take("accounts_receivable_transactions_2019_archive"), "accounts_receivab\u2026_2019_archive");
    /* alike in both: a number, the name shortened further for it */
    const std::string again = names.take("accounts_receivable_transactions_2019_ARCHIVE");
    EXPECT_EQ(again, "accounts_receiv\u2026019_ARCHIVE (2)");
    EXPECT_EQ(qexport::character_count(again), 31u);
}

/* The style indexes (cellXfs) that wrap text, from styles.xml. */
std::set<std::string> wrapping_styles(const std::string &styles) {
    // A cell's style attribute is the position of its xf within cellXfs, so the xf elements are
    // counted in document order from the start of that section.
    std::set<std::string> wrapping;
    const size_t begin = styles.find("<cellXfs");
    const size_t end = styles.find("</cellXfs>");
    if (begin == std::string::npos || end == std::string::npos) return wrapping;
    size_t at = begin, index = 0;
    // Each slice runs to the next "<xf " or to the section's end, so an alignment child with
    // wrapText is counted with its own xf.
    while ((at = styles.find("<xf ", at)) != std::string::npos && at < end) {
        const size_t close = styles.find("<xf ", at + 1);
        const std::string xf = styles.substr(at, std::min(close, end) - at);
        if (xf.find("wrapText=\"1\"") != std::string::npos) wrapping.insert(std::to_string(index));
        index++;
        // Moving one byte past the current match makes the next search find the following xf.
        at++;
    }
    return wrapping;
}

/* The height a sheet gives row r (1-based), "" when it sets none. */
std::string row_height(const std::string &sheet, int r) {
    // A row that is missing gives "none", so a test expecting "" can tell a row without a height
    // from a row that was never written.
    const size_t at = sheet.find("<row r=\"" + std::to_string(r) + "\"");
    if (at == std::string::npos) return "none";
    const std::string tag = sheet.substr(at, sheet.find('>', at) - at);
    return attribute(tag, "ht");
}

TEST(XlsxWorkbook, RowsGrowWithTheirLines) {
    qt::TempDir dir;
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "T";
    t.columns = {typed_column("A", QUARN_TYPE_TEXT), typed_column("B", QUARN_TYPE_TEXT)};
    // Row 1 is the header, so the records fill rows 2 to 6; heights are in points, 15 per line.
    const std::string long_line(130, 'w'); /* wraps into three lines in the widest column */
    t.records = {{0, {value(1, "a\nb\nc")}},
                 {0, {value(1, "a\r\nb"), value(2, "x\ny\nz\nw")}},
                 {0, {value(1, long_line + "\nend")}},
                 {0, {value(1, std::string(100, '\n'))}},
                 {0, {value(1, "no break")}}};
    db.tables.push_back(t);
    const std::string in = write_input(dir, "T", db);
    ASSERT_EQ(quarn({"export", in, dir.file("t.xlsx")}).status, 0);
    const auto sheet = zip_part(dir.file("t.xlsx"), "xl/worksheets/sheet1.xml");
    ASSERT_TRUE(sheet);
    const struct {
        int row;
        const char *height;
    } cases[] = {{2, "45"}, {3, "60"}, {4, "60"}, {5, "405"}, {6, ""}};
    for (const auto &c : cases) EXPECT_EQ(row_height(*sheet, c.row), c.height) << "row " << c.row;
}

TEST(XlsxWorkbook, ALinkOpensAFileWhoseNameHoldsAHashOrPercent) {
    qt::TempDir dir;
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "My #1 Table";
    t.columns = {typed_column("Doc", QUARN_TYPE_CONTAINER)};
    t.records = {{0, {container(1, 1)}}};
    qw::Container file;
    file.key = {0x01};
    qw::Stream body;
    body.tag = "FILE";
    body.data = document_bytes();
    // The stored name contains a space, a '#' and a literal "%20" that must survive as written.
    file.streams = {qw::name_stream("a b#1%20x.txt", Generation::v12), body};
    t.containers = {file};
    db.tables.push_back(t);
    const std::string in = write_input(dir, "hash", db);
    ASSERT_EQ(quarn({"export", in, dir.file("h.xlsx")}).status, 0);
    // Each container is written under the workbook's folder, then the table, the field, and the
    // record number before the name.
    const std::string path = "h.xlsx_files/My #1 Table/Doc/1_a b#1%20x.txt";
    ASSERT_TRUE(fs::exists(dir.file(path)));
    const auto sheet = zip_part(dir.file("h.xlsx"), "xl/worksheets/sheet1.xml");
    const auto rels = zip_part(dir.file("h.xlsx"), "xl/worksheets/_rels/sheet1.xml.rels");
    ASSERT_TRUE(sheet && rels);
    EXPECT_EQ(sheet_cells(*sheet).at("A2").value, path) << "the cell shows the path as it is";
    // Spaces become %20, '#' becomes %23 and '%' becomes %25, so the name's own "%20" becomes
    // "%2520" and is not read as a space.
    EXPECT_EQ(sheet_links(*sheet, *rels).at("A2"), "h.xlsx_files/My%20%231%20Table/Doc/1_a%20b%231%2520x.txt")
        << "the whole path in the link, escaped as a URL";
    // A location attribute would treat part of the path after '#' as a place inside the workbook
    // rather than a file.
    EXPECT_EQ(sheet->find("location="), std::string::npos) << "no part of the path taken for a place in the file";
}

TEST(XlsxWorkbook, WrapsLinesLinksContainersAndNamesSheetsApart) {
    qt::TempDir dir;
    // typed_database supplies the sheet "Things", which comes first in the workbook; the three
    // archive tables follow it.
    qw::Database db = typed_database(Generation::v12);
    /* three tables alike in their first 31 characters */
    for (const char *name : {"accounts_receivable_transactions_2017_archive",
                             "accounts_receivable_transactions_2018_archive",
                             "accounts_receivable_transactions_2018_ARCHIVE"}) {
        qw::Table t;
        t.name = name;
        t.columns = {typed_column("A", QUARN_TYPE_TEXT)};
        t.records = {{0, {value(1, "one line")}}, {0, {value(1, "two\nlines")}}};
        db.tables.push_back(t);
    }
    const std::string in = write_input(dir, "Things", db);
    const std::string out = dir.file("w.xlsx");
    const qt::RunResult r = quarn({"export", in, out});
    ASSERT_EQ(r.status, 0) << r.err;

    const auto workbook = zip_part(out, "xl/workbook.xml");
    ASSERT_TRUE(workbook);
    // The 2018_ARCHIVE table clashes with 2018_archive when case is ignored, so it is both
    // numbered and shortened further.
    EXPECT_EQ(sheet_names(*workbook),
              (std::vector<std::string>{"Things", "accounts_receivab\u2026_2017_archive",
                                        "accounts_receivab\u2026_2018_archive", "accounts_receiv\u2026018_ARCHIVE (2)"}));

    const auto styles = zip_part(out, "xl/styles.xml");
    const auto sheet = zip_part(out, "xl/worksheets/sheet1.xml");
    const auto rels = zip_part(out, "xl/worksheets/_rels/sheet1.xml.rels");
    ASSERT_TRUE(styles && sheet && rels);
    const std::set<std::string> wrapping = wrapping_styles(*styles);
    ASSERT_FALSE(wrapping.empty()) << *styles;
    const auto cells = sheet_cells(*sheet);
    EXPECT_EQ(cells.at("A2").value, "Ada, \"the\" first\nsecond line");
    EXPECT_TRUE(wrapping.count(cells.at("A2").style)) << "a text of two lines wraps";
    EXPECT_FALSE(wrapping.count(cells.at("A3").style)) << "one line: no wrapping";
    // The other sheet has the opposite rows: its A2 is "one line" and its A3 holds two lines.
    const auto other = zip_part(out, "xl/worksheets/sheet2.xml");
    ASSERT_TRUE(other);
    EXPECT_TRUE(wrapping.count(sheet_cells(*other).at("A3").style));
    EXPECT_FALSE(wrapping.count(sheet_cells(*other).at("A2").style));
    /* and its row is as high as its lines, for the programs that do not
     * grow a row by themselves */
    EXPECT_EQ(row_height(*sheet, 2), "30") << "two lines of 15 points";
    EXPECT_EQ(row_height(*sheet, 3), "") << "one line: the default height";
    EXPECT_EQ(row_height(*other, 3), "30");

    /* each container's cell (column H) links its file, a file per record
     * also where two records share a container; the damaged one (the
     * fourth record) has neither file nor link */
    const auto links = sheet_links(*sheet, *rels);
    EXPECT_EQ(links, (std::map<std::string, std::string>{{"H2", "w.xlsx_files/Things/Picture/1.jpg"},
                                                          {"H3", "w.xlsx_files/Things/Picture/2_notes.txt"},
                                                          {"H4", "w.xlsx_files/Things/Picture/3.jpg"}}));
    // No H5 cell exists at all for the damaged container, so its record shows neither a path nor a
    // link.
    EXPECT_EQ(cells.count("H5"), 0u);
    // Each link is relative to the workbook's folder, so it is checked against the cell's text and
    // then found on disk from dir.
    for (const auto &[cell, target] : links) {
        EXPECT_EQ(cells.at(cell).value, target) << "the cell shows the path it opens";
        EXPECT_TRUE(fs::exists(dir.file(target))) << target;
    }
}

} // namespace
