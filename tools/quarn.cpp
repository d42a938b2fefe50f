/*
 * quarn: one command that gets everything out of FileMaker database files.
 * This file is the command line: the commands (export, info, schema,
 * dump), their GNU-style options and help texts, --version, and the info
 * and schema reports. The export itself is export/export.h's; the dump is
 * quarn-dump's (dump_files.h).
 *
 * Exit status: 0 on success, 1 when an export or a read failed (check: a
 * file is damaged), 2 for a wrong command line, 3 when export --salvage
 * wrote with losses; an export ended by a signal ends by that signal, so
 * the shell shows 128 + its number (130 for SIGINT, 143 for SIGTERM).
 *
 * Each short option means one thing in every command: -j is --jobs, -s is
 * --sql; --json and export's --schema have no short form.
 */
#include "check.h"
#include "design/design_graph.h"
#include "design/design_sql.h"
#include "dump_files.h"
#include "export/batch.h"
#include "export/export.h"
#include "export/format_postgres.h"
#include "export/format_sqlite.h"
#include "export/progress.h"
#include "export/json_values.h"
#include "export/output.h"
#include "export/source.h"
#include "design/design_html.h"
#include "design/design_json.h"
#include "design/design_text.h"
#include "sql_text.h"

#include <yajl/yajl_gen.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef QUARN_VERSION
// Used when the build defines no version, so --version still prints a line.
#define QUARN_VERSION "0.0.0"
#endif

namespace {

// Printed to standard error with status 2 when no command is given, to standard output with status
// 0 for --help, -h or help.
const char kMainHelp[] =
    "Usage: quarn COMMAND [OPTION]... [ARGUMENT]...\n"
    "Gets everything out of FileMaker Pro database files (.fmp12, .fp7, .fp5, .fp3):\n"
    "every table, field, repetition and container.\n"
    "\n"
    "Commands:\n"
    "  export INPUT OUTPUT   write the tables as SQLite, CSV, JSON, JSON Lines or XLSX,\n"
    "                        or load them into PostgreSQL (or a psql script)\n"
    "  export INPUT... --outdir DIR  the same for many files, one output each\n"
    "  info INPUT...         each file's generation and version, and its tables with\n"
    "                        their record, field and container counts\n"
    "  schema INPUT          the design: tables and fields with their options and\n"
    "                        formulas, relationships, value lists, layouts, scripts\n"
    "  dump INPUT...         the internal structure of the files (as quarn-dump)\n"
    "  check INPUT...        read every block and table and report any damage\n"
    "\n"
    "Options:\n"
    "  -h, --help            show this help ('quarn COMMAND --help': a command's own)\n"
    "      --version         show the version\n"
    "\n"
    "Exit status: 0 on success, 1 when an export or a read failed (check: the file\n"
    "is damaged), 2 for a wrong command line, 3 when export --salvage wrote a\n"
    "damaged file's output with losses, 130 when interrupted (Ctrl-C, SIGINT),\n"
    "143 when terminated (SIGTERM). See quarn(1).\n";

// Printed by export's -h or --help wherever it stands, unless an option before it was already
// refused.
const char kExportHelp[] =
    "Usage: quarn export INPUT OUTPUT [OPTION]...\n"
    "  or:  quarn export INPUT... --outdir DIR [--jobs N] [OPTION]...\n"
    "Writes every table of INPUT (a FileMaker database file) to OUTPUT.\n"
    "\n"
    "  -t, --to FORMAT       sqlite, csv, json, jsonl, xlsx or postgres; without it\n"
    "                        the format follows OUTPUT's extension (.sqlite,\n"
    "                        .sqlite3, .db, .csv, .json, .jsonl, .ndjson, .xlsx,\n"
    "                        .sql for a psql script);\n"
    "                        a name without an extension, or an existing folder,\n"
    "                        means csv. csv and jsonl write a folder with one file\n"
    "                        per table; an OUTPUT ending .csv or .jsonl is one\n"
    "                        table's file (the file's only table, or --tables\n"
    "                        naming one). OUTPUT - is standard output (json,\n"
    "                        jsonl or csv of one table, postgres' script).\n"
    "  -T, --tables NAME,... only these tables\n"
    "  -c, --containers DIR  write containers as files into DIR (default: OUTPUT\n"
    "                        followed by \"_files\" beside a file output,\n"
    "                        \"files\" inside a folder output; SQLite keeps them as\n"
    "                        BLOBs and writes files only with this option)\n"
    "      --text            no conversions: every value as the file stores it\n"
    "                        (line breaks are LF in every case)\n"
    "      --record-id       a first column record_id with each record's stable id\n"
    "                        (in SQL outputs the table's primary key)\n"
    "      --date-order ORDER\n"
    "                        mdy or dmy: read every date and timestamp of the\n"
    "                        file as month/day/year or day/month/year (default:\n"
    "                        the order the file's own values show; dates\n"
    "                        written with dots count as day first)\n"
    "      --strict          fail (status 1, nothing written) at the first loss or\n"
    "                        demotion that would otherwise be a warning: a value\n"
    "                        of a number, date, time or timestamp field left as\n"
    "                        text, a table without a name, values of undeclared\n"
    "                        repetitions, missing or damaged containers,\n"
    "                        repetitions in an overflow column, a warning of the\n"
    "                        server (a text written whole to a file is none)\n"
    "      --salvage         read a damaged file past its damage: write every value\n"
    "                        that can still be read, leave out what lay in a block\n"
    "                        that cannot (never a value under another record), and\n"
    "                        sum up what was lost per table; status 3 when the file\n"
    "                        was damaged (\"written with losses\"), 0 when not\n"
    "  -q, --quiet           no progress line\n"
    "      --schema NAME     (postgres) the schema to create (default: INPUT's name,\n"
    "                        lower case, other characters than a-z, 0-9, _ as _)\n"
    "      --constraints     (postgres) after the data, in the same transaction: NOT\n"
    "                        NULL and UNIQUE where a field is validated so and\n"
    "                        every value complies, sequences for serial numbers,\n"
    "                        comments (fields' comments and formulas) and foreign\n"
    "                        keys for relationships, as 'quarn schema --sql\n"
    "                        postgres' writes them\n"
    "  -f, --force           replace an existing output (postgres: drop and recreate\n"
    "                        an existing schema); never a FileMaker database, and\n"
    "                        a folder only when it holds nothing but an earlier\n"
    "                        export's files\n"
    "      --summary PATH    write a JSON summary of the run to PATH: inputs,\n"
    "                        outputs, records and values per table, warnings,\n"
    "                        status (also when the export fails)\n"
    "  -o, --outdir DIR      export every INPUT into DIR (made when missing), one\n"
    "                        output each, named after the input without its\n"
    "                        extension, plus the format's (.sqlite, .json, .xlsx;\n"
    "                        a folder for csv and jsonl); the format is --to's,\n"
    "                        sqlite without it. Inputs alike but for their\n"
    "                        extension keep it (books.fp7.sqlite); an input named\n"
    "                        twice is exported once; --containers DIR gets one\n"
    "                        folder per input. A failed input is reported and the\n"
    "                        others still convert; the status is 0 only when all\n"
    "                        succeeded. One line per finished input unless --quiet.\n"
    "  -j, --jobs N          with --outdir: N exports at a time (default: the\n"
    "                        number of processors), each on one thread\n"
    "      --threads N       1: read the file and write the output in turn on one\n"
    "                        thread; 2: read on one thread and write on another\n"
    "                        (the same output and messages); default 1\n"
    "  -h, --help            show this help\n"
    "\n"
    "Numbers become numbers, dates, times and timestamps ISO 8601 (in the date order\n"
    "the file's own values show, or --date-order's); a repeating field becomes one\n"
    "column per used repetition (Name, Name[2], ...; in SQLite Name, Name_2, ...),\n"
    "an array in JSON and PostgreSQL. The output appears only when the export\n"
    "succeeded.\n"
    "\n"
    "Into PostgreSQL: OUTPUT a postgresql:// (or postgres://) URI, or with --to\n"
    "postgres a key=value connection string (\"host=/run/postgresql dbname=x\"),\n"
    "loads one schema with a table per table in one transaction (libpq reads the\n"
    "PG* variables and ~/.pgpass); with --to postgres any other OUTPUT (or a .sql\n"
    "name) is a script of the same for 'psql -v ON_ERROR_STOP=1 -f OUTPUT'. Columns\n"
    "are text, numeric, date, time, timestamp, bytea, an array for a repeating field.\n"
    "\n"
    "Exit status: 0 on success, 1 when the export failed, 2 for a wrong command\n"
    "line, 130 when interrupted (Ctrl-C, SIGINT), 143 when terminated (SIGTERM);\n"
    "nothing is left of an output that was not completed.\n";

const char kInfoHelp[] =
    "Usage: quarn info INPUT... [--json]\n"
    "Shows each file's format (its generation and the date stamp of that format)\n"
    "and size, and for each table its records, fields, container fields and\n"
    "container values (the containers the table stores).\n"
    "\n"
    "      --json            the same as one JSON document\n"
    "  -h, --help            show this help\n";

// Describes what command_schema does: the graph, SQL, JSON, HTML and text branches.
const char kSchemaHelp[] =
    "Usage: quarn schema INPUT [--json | --sql [DIALECT] | --html FILE] [--graph FILE]\n"
    "Shows the design of the file: every table's fields with their data type,\n"
    "kind, global storage and repetitions, then each field's options (auto-enter,\n"
    "validation, storage, comment, summary) and formulas; the relationships in\n"
    "words, table occurrences, data sources, value lists, layouts, scripts with\n"
    "their steps, custom functions, accounts with their privilege sets, and the\n"
    "versions that saved the file. Account passwords are never read.\n"
    "\n"
    "      --json            the same as one JSON document\n"
    "      --html FILE       the same as one self-contained HTML page, with links\n"
    "                        between each field and the formulas, scripts and\n"
    "                        relationships that name it ('-': standard output)\n"
    "  -s, --sql[=DIALECT]   the tables as SQL: DIALECT sqlite (the default: what\n"
    "                        export --to sqlite creates) or postgres (what export\n"
    "                        --to postgres creates, in a schema named after INPUT),\n"
    "                        with NOT NULL and UNIQUE where a field is validated so\n"
    "                        and every stored value complies, relationships as\n"
    "                        FOREIGN KEY where the values allow, PostgreSQL\n"
    "                        sequences for serial numbers, fields' comments and\n"
    "                        formulas as comments; what is left out says why in a\n"
    "                        comment. Reads every value of the tables concerned.\n"
    "                        The word may follow as the next argument (--sql\n"
    "                        postgres); a file named so is then ./postgres\n"
    "      --text            (with --sql) as export --text would make them\n"
    "      --record-id       (with --sql) with the record_id column\n"
    "      --graph FILE      draw the relationship graph into FILE, as its extension\n"
    "                        says: .svg, .png or .dot (Graphviz's text): each table\n"
    "                        occurrence a box where FileMaker placed it, in its\n"
    "                        colour, with its fields, and a line per predicate\n"
    "                        between the two fields; alone it prints nothing else\n"
    "  -h, --help            show this help\n";

const char kDumpHelp[] =
    "Usage: quarn dump INPUT...\n"
    "Prints the internal structure of each file (header, blocks, chunks with their\n"
    "paths), exactly as quarn-dump prints it.\n"
    "\n"
    "  -h, --help            show this help\n";

/* A wrong command line: the message, a hint, status 2. */
int usage_error(const char *command, const std::string &text) {
    // Without a command the message reads "quarn: text", with one "quarn export: text"; the hint
    // names that command's help. Returning 2 lets callers write return usage_error(...).
    fprintf(stderr, "quarn%s%s: %s\n", command ? " " : "", command ? command : "", text.c_str());
    fprintf(stderr, "Try 'quarn%s%s --help'.\n", command ? " " : "", command ? command : "");
    return 2;
}

/* Options of one command, parsed by getopt_long: options may come before,
 * between or after the operands; "--" ends them. */
struct Parsed {
    // Every option as given, in order, repeats included: the callers' loops let a later value of a
    // single-valued option override an earlier one, while --tables adds to its list.
    std::vector<std::pair<int, std::string>> options; /* (short code, argument) */
    std::vector<std::string> operands;
    bool ok = true;
};

// argv[0] is the command's name, so options start at argv[1]. The leading ':' in shorts makes
// getopt return ':' for a missing argument rather than '?', and opterr = 0 keeps getopt's own
// messages off; the first bad option prints one line and the hint.
Parsed parse(const char *command, int argc, char **argv, const char *shorts, const option *longs) {
    Parsed parsed;
    optind = 0; /* start afresh (glibc), also for a second run in one process */
    opterr = 0;
    int code;
    while ((code = getopt_long(argc, argv, shorts, longs, nullptr)) != -1) {
        if (code == '?' || code == ':') {
            /* a long option without a short form has its code above the
             * characters: shown as written */
            const std::string shown = optopt > 0 && optopt < 0x80 ? std::string("-") + static_cast<char>(optopt)
                                                                  : argv[optind - 1];
            usage_error(command, (code == ':' ? "option needs an argument: " : "unknown option: ") + shown);
            parsed.ok = false;
            return parsed;
        }
        // An option without an argument, or --sql without its optional one, stores an empty
        // string.
        parsed.options.push_back({code, optarg ? optarg : ""});
    }
    // GNU getopt reorders argv so that the operands end up after the options, together with what
    // followed "--"; everything from optind on is an operand.
    for (int i = optind; i < argc; i++) parsed.operands.push_back(argv[i]);
    return parsed;
}

/* Options that take no argument but were given one (--json=x) reach here
 * as '?', like unknown ones. */
bool has(const Parsed &parsed, int code) {
    // Only whether the code appears; commands read the values in loops of their own.
    for (const auto &[c, _] : parsed.options)
        if (c == code) return true;
    return false;
}

// Empty names are dropped and names are not trimmed: "a,,b," gives a and b, "a, b" gives "a" and "
// b", and "" or "," give none, which --tables refuses.
std::vector<std::string> split_names(const std::string &list) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty()) names.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

// Codes from 1000 lie above every character a short option can be, so getopt's returns never mix
// the two.
enum { kText = 1000, kRecordId, kVersion, kStrict, kDateOrder, kSummary, kSalvage, kConstraints, kThreads };
/* long options without a short form, so that each short one means one
 * thing in every command */
enum { kJson = 1100, kSchema, kHtml, kGraph };

/* --jobs N: a whole number from 1. */
bool parse_jobs(const std::string &text, unsigned *jobs) {
    // At most six digits, so stoul cannot overflow and the value fits unsigned; "8" passes, "+8",
    // " 8", "0" and "1000000" fail.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long n = std::stoul(text);
    if (n == 0) return false;
    *jobs = static_cast<unsigned>(n);
    return true;
}

unsigned processors() {
    // sysconf gives -1 when it cannot tell; that, or 0, means one job.
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

/* Runs an export with SIGINT, SIGTERM and SIGHUP asking it to stop: it
 * ends the way a failure does, so that no temporary output is left; then
 * the signal ends the program, as the shell expects of an interrupted
 * command. SIGPIPE too: a reader of standard output that went away
 * (quarn export F - | head) ends the export so, not in mid-write. */
template <class Run>
int with_interrupts(Run run) {
    // static, since a captureless lambda becomes a plain function pointer and can reach only
    // static storage; volatile sig_atomic_t is the type a handler may store into.
    static volatile sig_atomic_t received = 0;
    struct sigaction action = {};
    action.sa_handler = [](int signal) {
        // The last signal received is kept; request_stop asks the export to stop, and run still
        // returns through its own ending path.
        received = signal;
        qexport::request_stop();
    };
    // No other signals are blocked while the handler runs; sa_flags stay zero from the
    // initializer.
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        /* a signal ignored when the program started (a background job's
         * SIGINT) stays ignored */
        struct sigaction current = {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        // Installed also when the current disposition could not be read.
        sigaction(signal, &action, nullptr);
    }
    const int status = run();
    // Back to the default action and raised again, so the process ends by that signal and the
    // shell shows 128 plus its number; the status is returned only when no signal came.
    if (received != 0) {
        std::signal(received, SIG_DFL);
        raise(received);
    }
    return status;
}

// Parses, checks the options against one another, then runs either a batch (--outdir) or one
// export under with_interrupts; each refusal before that returns 2 with nothing read or written.
int command_export(int argc, char **argv) {
    static const option longs[] = {{"to", required_argument, nullptr, 't'},
                                   {"tables", required_argument, nullptr, 'T'},
                                   {"containers", required_argument, nullptr, 'c'},
                                   {"text", no_argument, nullptr, kText},
                                   {"record-id", no_argument, nullptr, kRecordId},
                                   {"strict", no_argument, nullptr, kStrict},
                                   {"date-order", required_argument, nullptr, kDateOrder},
                                   {"salvage", no_argument, nullptr, kSalvage},
                                   {"quiet", no_argument, nullptr, 'q'},
                                   {"force", no_argument, nullptr, 'f'},
                                   {"schema", required_argument, nullptr, kSchema},
                                   {"constraints", no_argument, nullptr, kConstraints},
                                   {"outdir", required_argument, nullptr, 'o'},
                                   {"jobs", required_argument, nullptr, 'j'},
                                   {"threads", required_argument, nullptr, kThreads},
                                   {"summary", required_argument, nullptr, kSummary},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    // A letter followed by ':' takes an argument: t, T, c, o and j; q, f and h take none.
    const Parsed parsed = parse("export", argc, argv, ":t:T:c:qfo:j:h", longs);
    if (!parsed.ok) return 2;
    qexport::ExportOptions options;
    std::optional<std::string> outdir;
    unsigned jobs = 1;
    bool jobs_given = false;
    // Options are handled in the order given, and the first one refused ends the command.
    for (const auto &[code, value] : parsed.options) {
        switch (code) {
        case 'h': fputs(kExportHelp, stdout); return 0;
        case 't': options.to = value; break;
        // Repeated --tables add up: "-T a -T b,c" gives a, b and c.
        case 'T': {
            const std::vector<std::string> names = split_names(value);
            if (names.empty()) return usage_error("export", "--tables needs at least one table name");
            options.tables.insert(options.tables.end(), names.begin(), names.end());
            break;
        }
        case 'c':
            if (value.empty()) return usage_error("export", "--containers needs a folder");
            options.containers = value;
            break;
        case kText: options.text = true; break;
        case kRecordId: options.record_id = true; break;
        case kStrict: options.strict = true; break;
        case kDateOrder:
            if (value != "mdy" && value != "dmy")
                return usage_error("export", "--date-order is mdy or dmy: " + value);
            options.date_order = value;
            break;
        case kSummary:
            if (value.empty()) return usage_error("export", "--summary needs a file");
            options.summary = value;
            break;
        case kSalvage: options.salvage = true; break;
        case 'q': options.quiet = true; break;
        case 'f': options.force = true; break;
        case kSchema: options.schema = value; break;
        case kConstraints: options.constraints = true; break;
        case 'o':
            if (value.empty()) return usage_error("export", "--outdir needs a folder");
            outdir = value;
            break;
        case 'j':
            if (!parse_jobs(value, &jobs)) return usage_error("export", "--jobs needs a number from 1: " + value);
            jobs_given = true;
            break;
        case kThreads:
            if (value != "1" && value != "2") return usage_error("export", "--threads is 1 or 2: " + value);
            // value is "1" or "2" here, so subtracting '0' gives 1 or 2.
            options.threads = value[0] - '0';
            break;
        }
    }
    // A path that cannot take the summary ends the run with status 2 before any input is read,
    // with the message alone and no help hint.
    if (options.summary) {
        std::string why;
        if (!qexport::check_summary_path(*options.summary, &why)) {
            fprintf(stderr, "quarn: %s\n", why.c_str());
            return 2;
        }
    }
    if (options.salvage && options.strict) return usage_error("export", "--salvage and --strict exclude each other");
    // With --outdir every operand is an INPUT.
    if (outdir) {
        if (parsed.operands.empty()) return usage_error("export", "missing INPUT");
        // An empty output name gives no extension, so --to alone picks the format and an unknown
        // one is refused before any input is read.
        if (options.to && !qexport::find_format(qexport::choose_format(options.to, "")))
            return usage_error("export", "unknown format \"" + *options.to + "\" (sqlite, csv, json, jsonl or xlsx)");
        if (!options.to) options.to = "sqlite";
        /* one server and schema per input would need a naming scheme of
         * their own; a loop over quarn export does it plainly */
        if (qexport::choose_format(options.to, "") == "postgres")
            return usage_error("export", "--outdir writes files: postgres takes one INPUT and its server or script");
        if (options.schema) return usage_error("export", "--schema goes with PostgreSQL output");
        // Any nonzero threads value, which only --threads sets in this function, is refused here.
        if (options.threads != 0)
            return usage_error("export", "--threads goes with one INPUT: --outdir exports each on one thread");
        if (options.constraints) return usage_error("export", "--constraints goes with PostgreSQL output");
        qexport::BatchOptions batch;
        // The batch gets its own copy of the common options; input and output stay unset, as each
        // input gets its own.
        batch.common = options;
        batch.inputs = parsed.operands;
        batch.outdir = *outdir;
        // Without --jobs, one export per online processor.
        batch.jobs = jobs_given ? jobs : processors();
        // The lambda holds batch by reference; it runs within this call, while batch is alive.
        return with_interrupts([&] { return qexport::run_export_many(batch); });
    }
    if (jobs_given) return usage_error("export", "--jobs goes with --outdir");
    if (parsed.operands.empty()) return usage_error("export", "missing INPUT and OUTPUT");
    // Exactly two operands, INPUT then OUTPUT; each count is refused with its own message.
    if (parsed.operands.size() == 1) return usage_error("export", "missing OUTPUT");
    if (parsed.operands.size() > 2) return usage_error("export", "one INPUT and one OUTPUT: too many arguments");
    options.input = parsed.operands[0];
    options.output = parsed.operands[1];
    if (options.output.empty()) return usage_error("export", "OUTPUT is empty");
    // choose_format with the output lets --to or OUTPUT's extension decide; --constraints and
    // --schema are checked against that same choice.
    if (options.to && !qexport::find_format(qexport::choose_format(options.to, options.output)))
        return usage_error("export", "unknown format \"" + *options.to + "\" (sqlite, csv, json, jsonl, xlsx or postgres)");
    if (options.constraints && qexport::choose_format(options.to, options.output) != "postgres")
        return usage_error("export", "--constraints goes with PostgreSQL output");
    if (options.schema) {
        if (qexport::choose_format(options.to, options.output) != "postgres")
            return usage_error("export", "--schema goes with PostgreSQL output");
        // 1 to kPostgresIdentifierBytes bytes, counted in bytes, not characters.
        if (options.schema->empty() || options.schema->size() > qexport::kPostgresIdentifierBytes)
            return usage_error("export", "--schema needs a name of 1 to 63 bytes");
    }
    // No progress line when stderr is redirected or piped, even without --quiet.
    options.progress = !options.quiet && isatty(STDERR_FILENO);
    return with_interrupts([&] { return qexport::run_export(options); });
}
/* JSON on standard output. */
void print_stdout(void *, const char *text, size_t length) { fwrite(text, 1, length, stdout); }

struct StdoutJson {
    // Output goes through print_stdout into stdout's buffer, so a write error shows only in
    // flushed's ferror check.
    qexport::GenPtr gen{yajl_gen_alloc(nullptr)};
    StdoutJson() {
        yajl_gen_config(gen.get(), yajl_gen_print_callback, print_stdout, nullptr);
        // Pretty-printed with two-space indents.
        yajl_gen_config(gen.get(), yajl_gen_beautify, 1);
        yajl_gen_config(gen.get(), yajl_gen_indent_string, "  ");
    }
};

std::string release_date(const quarn_file_info_t &info) {
    // A release year of 0 stands for no date: "" here, null in info's JSON; otherwise 2003, 5, 7
    // gives "2003-05-07".
    if (info.release_year == 0) return "";
    char text[16];
    snprintf(text, sizeof text, "%04d-%02d-%02d", info.release_year, info.release_month, info.release_day);
    return text;
}

/* Ends output with a check that it reached standard output. */
int flushed(int status) {
    // fflush writes what stdio still holds; ferror also catches an earlier failed write, as to a
    // full disk or a reader that went away. Either makes the status 1.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "quarn: cannot write to standard output: %s\n", strerror(errno));
        return 1;
    }
    return status;
}

// Reports each INPUT in turn; one that cannot be opened, or whose tables cannot all be read, gets
// its message on stderr, sets status 1 and is left out, while the others still appear. With --json
// all files form one array.
int command_info(int argc, char **argv) {
    static const option longs[] = {{"json", no_argument, nullptr, kJson},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    const Parsed parsed = parse("info", argc, argv, ":h", longs);
    if (!parsed.ok) return 2;
    // Help wins once parsing succeeded, even with no INPUT.
    if (has(parsed, 'h')) {
        fputs(kInfoHelp, stdout);
        return 0;
    }
    const bool json = has(parsed, kJson);
    if (parsed.operands.empty()) return usage_error("info", "missing INPUT");

    int status = 0;
    // The generator is made in every case, but written to only with --json.
    StdoutJson out;
    qexport::JsonWriter doc(out.gen.get());
    if (json) doc.array_open();
    for (const std::string &path : parsed.operands) {
        qexport::Source source;
        std::string error;
        if (!source.open(path, &error)) {
            // Flushes first, so that earlier files' report comes ahead of the message when both
            // streams share one destination.
            fflush(stdout);
            fprintf(stderr, "quarn: %s\n", error.c_str());
            status = 1;
            continue;
        }
        const quarn_file_info_t &info = source.facts().info;
        /* containers: the containers the table stores (one shared by
         * several records counts once); container_fields: its fields of
         * the container type */
        struct Row {
            std::string name;
            uint64_t records, fields, containers, container_fields;
        };
        std::vector<Row> rows;
        bool failed = false;
        // All rows are gathered before anything is printed, so a file that fails at a later table
        // shows none of its rows.
        for (uint64_t t = 0; t < source.tables().count && !failed; t++) {
            const quarn_table_t &table = source.tables().tables[t];
            qexport::Failure failure;
            Row row{table.name, 0, 0, 0, 0};
            const quarn::FieldsPtr fields = source.fields(table, &failure);
            // Fields are read first, then records and containers counted; either failing ends this
            // file.
            if (!fields || !source.count(table, &row.records, &row.containers, &failure)) {
                fflush(stdout);
                fprintf(stderr, "quarn: %s\n", failure.message.c_str());
                failed = true;
                break;
            }
            row.fields = fields->count;
            // container_fields counts the fields of container type; containers (from count) counts
            // the stored values.
            for (uint64_t f = 0; f < fields->count; f++)
                if (fields->fields[f].data_type == QUARN_TYPE_CONTAINER) row.container_fields++;
            rows.push_back(row);
        }
        if (failed) {
            status = 1;
            continue;
        }
        if (json) {
            doc.map_open();
            doc.string("file");
            doc.string(path);
            doc.string("generation");
            doc.integer(info.generation);
            doc.string("version");
            doc.string(info.version);
            doc.string("release_date");
            // null rather than an empty text when the header has no year.
            if (info.release_year) doc.string(release_date(info));
            else doc.null();
            doc.string("release_date_text");
            doc.string(info.release_date_text);
            doc.string("size");
            doc.integer(static_cast<long long>(info.size));
            doc.string("tables");
            doc.array_open();
            for (const Row &row : rows) {
                doc.map_open();
                doc.string("name");
                doc.string(row.name);
                doc.string("records");
                doc.integer(static_cast<long long>(row.records));
                doc.string("fields");
                doc.integer(static_cast<long long>(row.fields));
                doc.string("containers");
                doc.integer(static_cast<long long>(row.containers));
                doc.string("container_fields");
                doc.integer(static_cast<long long>(row.container_fields));
                // The same count as "containers", under the name the text report's column uses.
                doc.string("container_values");
                doc.integer(static_cast<long long>(row.containers));
                doc.map_close();
            }
            doc.array_close();
            doc.map_close();
            // JSON mode skips the text layout below.
            continue;
        }
        /* The header's version text and date name the release that
         * introduced the file format ("Pro 12.0", 2011-01-25, in every
         * generation-12 file), not the application that wrote the file:
         * shown as the format's stamp. */
        const std::string date = release_date(info);
        printf("%s\n", path.c_str());
        // Generation 0 prints "before 7"; without a parsed date the stamp is the header's own text
        // in quotes.
        printf("  format: generation %s (stamp %s)\n",
               info.generation == 0 ? "before 7" : std::to_string(info.generation).c_str(),
               date.empty() ? (std::string("\"") + info.release_date_text + "\"").c_str() : date.c_str());
        // "1 table", otherwise "N tables", 0 included.
        printf("  %llu bytes, %zu table%s\n", static_cast<unsigned long long>(info.size), rows.size(),
               rows.size() == 1 ? "" : "s");
        // At least 5, the width of the "table" heading, widened to the widest name in display
        // columns, so names with multibyte characters still line up.
        size_t width = 5;
        for (const Row &row : rows) width = std::max(width, qexport::display_width(row.name));
        if (!rows.empty()) {
            printf("  %-*s %10s %7s %17s %17s\n", static_cast<int>(width), "table", "records", "fields",
                   "container fields", "container values");
            // Padding is width minus the name's display width, never negative, since width is at
            // least each name's.
            for (const Row &row : rows)
                printf("  %s%*s %10llu %7llu %17llu %17llu\n", row.name.c_str(),
                       static_cast<int>(width - qexport::display_width(row.name)), "",
                       static_cast<unsigned long long>(row.records), static_cast<unsigned long long>(row.fields),
                       static_cast<unsigned long long>(row.container_fields),
                       static_cast<unsigned long long>(row.containers));
        }
    }
    if (json) {
        doc.array_close();
        fputc('\n', stdout);
    }
    return flushed(status);
}

/* The design with a table for every table the file lists: the design's
 * own where it has it, else one made of the listed fields alone (a design
 * read short, an early file). */
struct ListedDesign {
    quarn_design_t design{};
    std::vector<quarn_table_design_t> tables;
    std::vector<std::vector<quarn_field_design_t>> fields;

    // For each plan, in plan order, takes the design's table of the same index; without one,
    // builds that table from the plan's fields, each marked stored and named as its field, the
    // rest value-initialized.
    ListedDesign(const quarn_design_t &read, const std::vector<qexport::TablePlan> &plans) : design(read) {
        // Room for every plan up front, so the vectors built below stay in place while the table
        // entries hold their data pointers.
        fields.reserve(plans.size());
        for (const qexport::TablePlan &plan : plans) {
            const quarn_table_design_t *own = nullptr;
            for (uint32_t t = 0; t < read.table_count && !own; t++)
                if (read.tables[t].index == plan.table.index) own = &read.tables[t];
            if (own) {
                tables.push_back(*own);
                continue;
            }
            std::vector<quarn_field_design_t> &listed = fields.emplace_back(plan.fields.size());
            for (size_t f = 0; f < plan.fields.size(); f++) {
                listed[f].field = plan.fields[f].field;
                listed[f].name = listed[f].field.name;
                listed[f].stored = 1;
            }
            tables.push_back({plan.table.index, plan.table.name, static_cast<uint32_t>(listed.size()), listed.data()});
        }
        // design.tables points into this object's vectors, so the object must outlive every use of
        // design; in command_schema, listed is declared before index and dies after it.
        design.tables = tables.data();
        design.table_count = static_cast<uint32_t>(tables.size());
    }
};

/* Writes the report to path ("-": standard output) under a temporary
 * name first, so that a failed write leaves nothing; an existing report is
 * replaced, a FileMaker database never. */
bool write_report(const std::string &path, const std::string &text, std::string *error) {
    // Standard output takes the text directly; command_schema checks it with flushed.
    if (path == "-") {
        fwrite(text.data(), 1, text.size(), stdout);
        return true;
    }
    qexport::StagedOutput output;
    // prepare refuses a path it cannot take, with *error set; work() names where the text goes
    // until commit puts it at path.
    if (!output.prepare(path, qexport::StagedOutput::Kind::file, true, error)) return false;
    FILE *file = fopen(output.work().c_str(), "wb");
    if (!file) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    // fwrite's errno is saved before fclose can change it; the message then uses fclose's errno
    // when the write was whole, fwrite's when it was short.
    const int saved = errno;
    if (fclose(file) != 0 || !written) {
        *error = path + ": " + strerror(written ? errno : saved);
        return false;
    }
    // Only a fully written and closed file reaches commit.
    return output.commit(error);
}

/* --sql takes its dialect attached (--sql=postgres, -spostgres) or as the
 * next argument when that is one of the dialects' words: "--sql postgres"
 * becomes "--sql=postgres" before getopt sees it. A FILE of that name
 * follows --sql as ./postgres. */
std::vector<std::string> attach_sql_dialect(int argc, char **argv) {
    // argv is copied into strings so that entries can be joined; args[0], the command's name, is
    // skipped.
    std::vector<std::string> args(argv, argv + argc);
    for (size_t i = 1; i + 1 < args.size(); i++) {
        // After "--" a dialect word is an operand.
        if (args[i] == "--") break;
        const std::string &next = args[i + 1];
        // "-s postgres" joins as well; "--sql books.fmp12" is left alone, since only the three
        // dialect words join.
        if ((args[i] == "--sql" || args[i] == "-s") &&
            (next == "sqlite" || next == "postgres" || next == "postgresql")) {
            args[i] = "--sql=" + next;
            // After the erase, the next pass looks at the word after the joined one, and the bound
            // i + 1 < args.size() is computed again.
            args.erase(args.begin() + static_cast<long>(i) + 1);
        }
    }
    return args;
}

int command_schema(int argc, char **argv) {
    std::vector<std::string> args = attach_sql_dialect(argc, argv);
    std::vector<char *> arg_pointers;
    for (std::string &arg : args) arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);
    argc = static_cast<int>(args.size());
    // argv now points into args, which lives until the function returns; the trailing null is the
    // argv[argc] getopt expects.
    argv = arg_pointers.data();
    static const option longs[] = {{"json", no_argument, nullptr, kJson},
                                   {"sql", optional_argument, nullptr, 's'},
                                   {"html", required_argument, nullptr, kHtml},
                                   {"graph", required_argument, nullptr, kGraph},
                                   {"text", no_argument, nullptr, kText},
                                   {"record-id", no_argument, nullptr, kRecordId},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    // "s::" gives -s an optional argument, taken only when attached (-spostgres, --sql=postgres).
    const Parsed parsed = parse("schema", argc, argv, ":s::h", longs);
    if (!parsed.ok) return 2;
    if (has(parsed, 'h')) {
        fputs(kSchemaHelp, stdout);
        return 0;
    }
    const bool json = has(parsed, kJson), sql = has(parsed, 's'), html = has(parsed, kHtml);
    qdesign::SqlDialect dialect = qdesign::SqlDialect::sqlite;
    // Any --sql naming postgres or postgresql selects postgres; an empty value or sqlite leaves
    // sqlite; anything else is refused.
    for (const auto &[code, value] : parsed.options) {
        if (code != 's' || value.empty() || value == "sqlite") continue;
        if (value != "postgres" && value != "postgresql")
            return usage_error("schema", "--sql takes sqlite or postgres: " + value);
        dialect = qdesign::SqlDialect::postgres;
    }
    // The booleans sum as 0 or 1, so two or more of the three outputs are refused.
    if (json + sql + html > 1) return usage_error("schema", "--json, --sql and --html exclude each other");
    std::string graph;
    for (const auto &[code, value] : parsed.options)
        if (code == kGraph) graph = value;
    // graph_format gives an empty text for an extension other than .svg, .png or .dot.
    if (has(parsed, kGraph) && qdesign::graph_format(graph).empty())
        return usage_error("schema", "--graph writes .svg, .png or .dot: " + graph);
    if ((has(parsed, kText) || has(parsed, kRecordId)) && !sql)
        return usage_error("schema", "--text and --record-id go with --sql");
    std::string html_path;
    for (const auto &[code, value] : parsed.options)
        if (code == kHtml) html_path = value;
    if (html && html_path.empty()) return usage_error("schema", "--html needs a path (- for standard output)");
    if (parsed.operands.empty()) return usage_error("schema", "missing INPUT");
    if (parsed.operands.size() > 1) return usage_error("schema", "one INPUT: too many arguments");
    const std::string &path = parsed.operands[0];

    qexport::Source source;
    std::string error;
    if (!source.open(path, &error)) {
        fprintf(stderr, "quarn: %s\n", error.c_str());
        return 1;
    }
    // The graph is drawn first, from read_design's design, apart from the planning below; a null
    // design is reported as out of memory, and with no other output asked the command ends here
    // with 0.
    if (has(parsed, kGraph)) {
        std::string warning;
        const quarn::DesignPtr design = qdesign::read_design(source, &warning);
        if (!warning.empty()) fprintf(stderr, "quarn: %s\n", warning.c_str());
        if (!design || !qdesign::write_graph(qdesign::DesignIndex(*design), graph, &error)) {
            fprintf(stderr, "quarn: %s\n", design ? error.c_str() : "out of memory");
            return 1;
        }
        if (!json && !sql && !html) return 0;
    }
    std::vector<const quarn_table_t *> tables;
    // Every table of the file is planned; schema has no --tables.
    for (uint64_t t = 0; t < source.tables().count; t++) tables.push_back(&source.tables().tables[t]);
    qexport::SourceOptions options;
    options.text = has(parsed, kText);
    options.record_id = has(parsed, kRecordId);
    options.numbers_by_field = sql && dialect == qdesign::SqlDialect::postgres; /* as export --to postgres */
    qexport::Reporter reporter;
    /* the statements are what export runs; its warnings are export's */
    reporter.warn = [](const std::string &) {};
    std::vector<qexport::TablePlan> plans;
    qexport::Failure failure;
    if (!source.plan(tables, options, reporter, &plans, &failure)) {
        fprintf(stderr, "quarn: %s\n", failure.message.c_str());
        return 1;
    }

    if (sql) {
        std::string text, warning;
        // The SQL comes from the plans and the values they read, in a schema named by
        // postgres_schema_name from the file's name.
        const bool ok = qdesign::schema_sql(source, plans, dialect, qexport::postgres_schema_name(source.facts().name),
                                            &text, &warning, &failure);
        // A warning is printed also when the SQL succeeded.
        if (!warning.empty()) fprintf(stderr, "quarn: %s\n", warning.c_str());
        if (!ok) {
            fprintf(stderr, "quarn: %s: %s\n", path.c_str(), failure.message.c_str());
            return 1;
        }
        fputs(text.c_str(), stdout);
        return flushed(0);
    }
    /* a design that cannot be read whole fails the report: a report
     * that leaves out what it could not read would pass for the whole */
    quarn::DesignPtr read;
    if (!source.design(&read, &failure)) {
        fprintf(stderr, "quarn: %s\n", failure.message.c_str());
        return 1;
    }
    // Built from the read design and the plans, so each planned table is in the report even when
    // the design lacks it.
    const ListedDesign listed(*read, plans);
    const qdesign::DesignIndex index(listed.design);
    qdesign::ReportFile file{path, source.facts().name, source.facts().info};
    if (json) {
        StdoutJson out;
        qexport::JsonWriter doc(out.gen.get());
        qdesign::write_design_document(doc, file, index);
        // doc.ok reports a failure of the generator; flushed(1) still pushes out what was written.
        if (!doc.ok(&failure)) {
            fflush(stdout);
            fprintf(stderr, "quarn: %s: %s\n", path.c_str(), failure.message.c_str());
            return flushed(1);
        }
        fputc('\n', stdout);
        return flushed(0);
    }
    if (html) {
        /* the page holds the graph as Graphviz draws it; without Graphviz
         * the page is whole but for the picture */
        std::string svg;
        // A failed drawing only warns; the page is then made with an empty svg.
        if (!qdesign::graph_svg(index, &svg, &error)) {
            fprintf(stderr, "quarn: %s: the report goes without the graph\n", error.c_str());
            svg.clear();
        }
        if (!write_report(html_path, qdesign::design_html(file, index, svg), &error)) {
            fprintf(stderr, "quarn: %s\n", error.c_str());
            return 1;
        }
        // Only standard output needs flushed; a file was already written and committed by
        // write_report.
        return html_path == "-" ? flushed(0) : 0;
    }
    fputs(qdesign::design_text(file, index).c_str(), stdout);
    return flushed(0);
}

int command_dump(int argc, char **argv) {
    static const option longs[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    const Parsed parsed = parse("dump", argc, argv, ":h", longs);
    if (!parsed.ok) return 2;
    if (has(parsed, 'h')) {
        fputs(kDumpHelp, stdout);
        return 0;
    }
    if (parsed.operands.empty()) return usage_error("dump", "missing INPUT");
    std::vector<char *> paths;
    // const_cast only fits dump_files' char ** parameter; the strings live in parsed for the whole
    // call.
    for (const std::string &operand : parsed.operands) paths.push_back(const_cast<char *>(operand.c_str()));
    // The status is dump_files' own.
    return converter::dump_files(static_cast<int>(paths.size()), paths.data());
}

} // namespace

int main(int argc, char **argv) {
    converter::sqlite_single_thread(); /* one thread: export forks for --jobs */
    // No command: the help goes to stderr and the status is 2, as for any wrong command line.
    if (argc < 2) {
        fputs(kMainHelp, stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        fputs(kMainHelp, stdout);
        return 0;
    }
    if (command == "--version") {
        printf("quarn (QUARN Tools) %s\n", QUARN_VERSION);
        return 0;
    }
    /* each command parses what follows it; argv[1] stands as its name */
    int sub_argc = argc - 1;
    char **sub_argv = argv + 1;
    if (command == "export") return command_export(sub_argc, sub_argv);
    if (command == "info") return command_info(sub_argc, sub_argv);
    if (command == "schema") return command_schema(sub_argc, sub_argv);
    if (command == "dump") return command_dump(sub_argc, sub_argv);
    if (command == "check") return quarn_check::command_check(sub_argc, sub_argv);
    // A first argument starting with '-' is reported as an unknown option, anything else as an
    // unknown command.
    if (!command.empty() && command[0] == '-') return usage_error(nullptr, "unknown option: " + command);
    return usage_error(nullptr, "unknown command \"" + command + "\"");
}
