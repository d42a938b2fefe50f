/*
 * check.cpp: quarn check (check.h). Each file is opened as a damaged file
 * is (a cut file with the sectors it has), every block of the chain is
 * read and decoded (quarn_check_blocks), and every table's records are
 * counted with salvage on; the report gives the header, the blocks read
 * and damaged (each with its number and why, from the library's damage
 * list), the tables with their records readable and incomplete, and what
 * the catalogue does not name: tables holding records without a name in
 * it, and blocks no link of the chain leads to.
 */
#include "check.h"
#include "export/progress.h"

#include "export/json_values.h"
#include "export/names.h"
#include "export/source.h"
#include "quarn.hpp"

#include <yajl/yajl_gen.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

namespace quarn_check {

namespace {

// Printed by -h or --help; the exit statuses it lists are the ones command_check returns.
const char kCheckHelp[] =
    "Usage: quarn check INPUT... [--json]\n"
    "Reads every block and walks every table of each file, and reports: the\n"
    "header and generation, blocks read, blocks damaged (each with its number and\n"
    "why), the tables with their records readable and records incomplete, and\n"
    "data the catalogue does not name. A damaged file can still be read with\n"
    "'quarn export --salvage'.\n"
    "\n"
    "      --json            the same as one JSON document\n"
    "  -h, --help            show this help\n"
    "\n"
    "Exit status: 0 when every file is clean, 1 when any is damaged or cannot be\n"
    "read, 2 for a wrong command line.\n";

// Returns 2 so that the caller can return its result directly as the exit status for a wrong
// command line.
int usage_error(const std::string &text) {
    fprintf(stderr, "quarn check: %s\n", text.c_str());
    fprintf(stderr, "Try 'quarn check --help'.\n");
    return 2;
}

// One row per table that quarn_list_tables gives. records comes from quarn_count_records;
// incomplete and blocks_skipped come from the read losses taken right after that count.
struct TableReport {
    std::string name;
    int32_t index = 0;
    uint64_t records = 0;
    uint64_t incomplete = 0;
    uint64_t blocks_skipped = 0;
    /* the catalogue names no such table: the library made the name up */
    bool unnamed = false;
};

// Everything check_file gathers for one path, printed afterwards by print_text or print_json.
struct FileReport {
    std::string path;
    quarn_file_info_t info{};
    quarn_block_report_t blocks{};
    std::vector<quarn_damage_t> damage;
    std::vector<TableReport> tables;
    /* a walk failed for another reason than damage (memory) */
    std::string failure;
    // Only the damage list and a chain cut short mark a file damaged. A failure does not, though
    // command_check still exits 1 for it.
    bool damaged() const { return !damage.empty() || blocks.cut_short != 0; }
};

/* The library lists a later file's table that holds records but has no
 * name in the catalogue as "table_" and its key. */
bool made_up_name(const quarn_file_info_t &info, const quarn_table_t &table) {
    // Only files of generation 7 or later qualify. The name must equal "table_" followed by index
    // + 128; for index 3 that is "table_131".
    return info.generation >= 7 && std::string(table.name) == "table_" + std::to_string(table.index + 128);
}

/* Opens and reads the file; false (with the message in *error) when it
 * does not open at all. */
bool check_file(const std::string &path, FileReport *report, std::string *error) {
    report->path = path;
    quarn_error_t code = QUARN_OK;
    // The salvage flag lets a damaged or cut file open, so it can be checked rather than refused.
    quarn::FilePtr file(quarn_open_file_ex(path.c_str(), QUARN_OPEN_SALVAGE, &code));
    if (!file) {
        *error = path + (code == QUARN_ERROR_OPEN ? ": " + std::string(strerror(errno)) : qexport::describe_error(code));
        return false;
    }
    quarn_get_file_info(file.get(), &report->info);
    // A failed block check is recorded but does not stop the table walk. A later failure
    // overwrites this message, so failure holds only the last one.
    code = quarn_check_blocks(file.get(), &report->blocks);
    if (code != QUARN_OK) report->failure = path + qexport::describe_error(code);
    quarn::TablesPtr tables(quarn_list_tables(file.get(), &code));
    // A null list is treated as a memory failure even when the code reads QUARN_OK.
    if (!tables || code != QUARN_OK) {
        report->failure = path + qexport::describe_error(tables ? code : QUARN_ERROR_MALLOC);
    } else {
        for (uint64_t t = 0; t < tables->count; t++) {
            const quarn_table_t &table = tables->tables[t];
            TableReport row;
            row.name = table.name;
            row.index = table.index;
            row.unnamed = made_up_name(report->info, table);
            // Counting walks the table's records. The losses read just after it are then taken as
            // this table's.
            code = quarn_count_records(file.get(), &table, &row.records);
            if (code != QUARN_OK) {
                report->failure = path + qexport::describe_error(code);
                // The walk stops at the first table that cannot be counted. Tables already counted
                // stay in the report.
                break;
            }
            quarn_read_losses_t losses;
            quarn_get_read_losses(file.get(), &losses);
            row.incomplete = losses.records_incomplete;
            row.blocks_skipped = losses.blocks_skipped;
            report->tables.push_back(row);
        }
    }
    // The damage list is read after both the block check and the table walk. An entry that
    // quarn_get_damage does not return with 0 is left out.
    const uint64_t count = quarn_damage_count(file.get());
    for (uint64_t i = 0; i < count; i++) {
        quarn_damage_t damage;
        if (quarn_get_damage(file.get(), i, &damage) == 0) report->damage.push_back(damage);
    }
    // A file that opened returns true even with failure set; the caller checks failure itself.
    return true;
}

// A year of 0 means there is no date, and the result is empty. Callers then print
// release_date_text (text) or null (JSON). Sixteen bytes hold the four-two-two digit form and its
// terminator.
std::string release_date(const quarn_file_info_t &info) {
    if (info.release_year == 0) return "";
    char text[16];
    snprintf(text, sizeof text, "%04d-%02d-%02d", info.release_year, info.release_month, info.release_day);
    return text;
}

// Gives the names the JSON output uses for damage kinds; any kind not listed becomes "other".
const char *kind_name(int32_t kind) {
    switch (kind) {
    case QUARN_DAMAGE_DECODE: return "decode";
    case QUARN_DAMAGE_UNREADABLE: return "unreadable";
    case QUARN_DAMAGE_HEADER: return "header";
    case QUARN_DAMAGE_LINK: return "link";
    case QUARN_DAMAGE_MISSING: return "missing";
    case QUARN_DAMAGE_OUT_OF_PLACE: return "out_of_place";
    default: return "other";
    }
}

// A linear search of the tables counted. It returns empty when no counted table has the index,
// including tables after a walk that stopped early.
std::string table_name(const FileReport &report, int32_t index) {
    for (const TableReport &table : report.tables)
        if (table.index == index) return table.name;
    return "";
}

void print_text(const FileReport &report) {
    const quarn_file_info_t &info = report.info;
    printf("%s: %s\n", report.path.c_str(), report.damaged() ? "damaged" : "ok");
    const std::string date = release_date(info);
    // Generation 0 is printed as "before 7". The temporary strings built in the argument list last
    // until printf returns, so their c_str pointers stay valid.
    printf("  generation %s, version \"%s\", released %s, %llu bytes\n",
           info.generation == 0 ? "before 7" : std::to_string(info.generation).c_str(), info.version,
           date.empty() ? ("\"" + std::string(info.release_date_text) + "\"").c_str() : date.c_str(),
           static_cast<unsigned long long>(info.size));
    const quarn_block_report_t &b = report.blocks;
    printf("  blocks: %llu held", static_cast<unsigned long long>(b.blocks));
    // The declared count is shown only when it differs from the blocks held.
    if (b.blocks_declared != b.blocks) printf(" of %llu declared", static_cast<unsigned long long>(b.blocks_declared));
    printf(", %llu read, %llu damaged\n", static_cast<unsigned long long>(b.blocks_read),
           static_cast<unsigned long long>(b.blocks_damaged));
    for (const quarn_damage_t &damage : report.damage) {
        std::string where;
        // A table of 0 means the damage belongs to no table. An index with no counted name is
        // shown as a number.
        if (damage.table != 0) {
            const std::string name = table_name(report, damage.table);
            where = name.empty() ? " (table " + std::to_string(damage.table) + ")" : " (table \"" + name + "\")";
        }
        printf("  block %d%s %s\n", damage.block, where.c_str(), qexport::describe_damage(damage).c_str());
    }
    if (!report.tables.empty()) {
        // The column is at least 5 wide, the width of the "table" heading. Names are padded by
        // hand with display_width, because printf's %-*s counts bytes, not columns.
        size_t width = 5;
        for (const TableReport &table : report.tables) width = std::max(width, qexport::display_width(table.name));
        printf("  %-*s %10s %11s\n", static_cast<int>(width), "table", "records", "incomplete");
        for (const TableReport &table : report.tables)
            printf("  %s%*s %10llu %11llu\n", table.name.c_str(),
                   static_cast<int>(width - qexport::display_width(table.name)), "",
                   static_cast<unsigned long long>(table.records), static_cast<unsigned long long>(table.incomplete));
    }
    // Listed after the grid, these are the tables whose names made_up_name judged to be invented
    // by the library.
    for (const TableReport &table : report.tables)
        if (table.unnamed)
            printf("  not named by the catalogue: table %d holds %llu records (listed as \"%s\")\n", table.index,
                   static_cast<unsigned long long>(table.records), table.name.c_str());
    // This line appears only when the block check found blocks that no link reaches.
    if (b.blocks_unreached != 0)
        printf("  not named by the chain: %llu blocks no link leads to\n",
               static_cast<unsigned long long>(b.blocks_unreached));
}

// Writes one object per file. Unsigned counts are cast to long long for the writer.
void print_json(qexport::JsonWriter &doc, const FileReport &report) {
    const quarn_file_info_t &info = report.info;
    const quarn_block_report_t &b = report.blocks;
    doc.map_open();
    doc.string("file");
    doc.string(report.path);
    doc.string("status");
    doc.string(report.damaged() ? "damaged" : "ok");
    doc.string("generation");
    // Here generation 0 is written as 0, unlike the text form.
    doc.integer(info.generation);
    doc.string("version");
    doc.string(info.version);
    doc.string("release_date");
    // Without a parsed date this is null; the raw date text is not written.
    if (info.release_year) doc.string(release_date(info));
    else doc.null();
    doc.string("size");
    doc.integer(static_cast<long long>(info.size));
    doc.string("blocks");
    doc.map_open();
    doc.string("held");
    doc.integer(static_cast<long long>(b.blocks));
    doc.string("declared");
    doc.integer(static_cast<long long>(b.blocks_declared));
    doc.string("read");
    doc.integer(static_cast<long long>(b.blocks_read));
    doc.string("damaged");
    doc.integer(static_cast<long long>(b.blocks_damaged));
    doc.string("unreached");
    doc.integer(static_cast<long long>(b.blocks_unreached));
    doc.string("cut_short");
    doc.boolean(b.cut_short != 0);
    doc.map_close();
    doc.string("damage");
    doc.array_open();
    for (const quarn_damage_t &damage : report.damage) {
        doc.map_open();
        doc.string("block");
        doc.integer(damage.block);
        doc.string("kind");
        doc.string(kind_name(damage.kind));
        doc.string("why");
        doc.string(qexport::describe_damage(damage));
        doc.string("table");
        // The name is null both for table 0 and for an index no counted table has.
        const std::string name = damage.table != 0 ? table_name(report, damage.table) : "";
        if (name.empty()) doc.null();
        else doc.string(name);
        doc.string("skipped");
        doc.boolean(damage.skipped != 0);
        // The decode error and offset are written only for decode damage. The link fields are
        // written only for link and missing damage, and a resumed_at of 0 becomes null.
        if (damage.kind == QUARN_DAMAGE_DECODE) {
            doc.string("error");
            doc.integer(damage.error);
            doc.string("offset");
            doc.integer(static_cast<long long>(damage.offset));
        }
        if (damage.kind == QUARN_DAMAGE_LINK || damage.kind == QUARN_DAMAGE_MISSING) {
            doc.string("link");
            doc.integer(damage.link);
            doc.string("resumed_at");
            if (damage.resumed_at) doc.integer(damage.resumed_at);
            else doc.null();
        }
        doc.map_close();
    }
    doc.array_close();
    doc.string("tables");
    doc.array_open();
    for (const TableReport &table : report.tables) {
        doc.map_open();
        doc.string("name");
        doc.string(table.name);
        doc.string("records");
        doc.integer(static_cast<long long>(table.records));
        doc.string("incomplete");
        doc.integer(static_cast<long long>(table.incomplete));
        doc.string("blocks_skipped");
        doc.integer(static_cast<long long>(table.blocks_skipped));
        doc.string("named");
        doc.boolean(!table.unnamed);
        doc.map_close();
    }
    doc.array_close();
    doc.map_close();
}

// yajl calls this as it generates, so JSON goes straight to standard output; the context pointer
// is unused.
void print_stdout(void *, const char *text, size_t length) { fwrite(text, 1, length, stdout); }

} // namespace

int command_check(int argc, char **argv) {
    // 1000 lies outside the char range, so this value cannot clash with a short option's code.
    enum { kJson = 1000 };
    static const option longs[] = {{"json", no_argument, nullptr, kJson},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    // Setting optind to 0 makes glibc's getopt start afresh, even if arguments were parsed before.
    // opterr 0 and the leading ':' keep getopt silent, so usage_error writes the only message.
    optind = 0;
    opterr = 0;
    bool json = false;
    int code;
    while ((code = getopt_long(argc, argv, ":h", longs, nullptr)) != -1) {
        if (code == 'h') {
            fputs(kCheckHelp, stdout);
            return 0;
        }
        if (code == kJson) {
            json = true;
            continue;
        }
        // An unknown short option leaves its character in optopt, so "-x" shows as "-x". An
        // unknown long option leaves optopt 0, so the argument just passed is shown as typed.
        const std::string shown = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
        return usage_error("unknown option: " + shown);
    }
    if (optind >= argc) return usage_error("missing INPUT");

    int status = 0;
    // The generator is set up even for text output; it indents by two spaces.
    qexport::GenPtr gen{yajl_gen_alloc(nullptr)};
    yajl_gen_config(gen.get(), yajl_gen_print_callback, print_stdout, nullptr);
    yajl_gen_config(gen.get(), yajl_gen_beautify, 1);
    yajl_gen_config(gen.get(), yajl_gen_indent_string, "  ");
    qexport::JsonWriter doc(gen.get());
    // With --json every file goes into one array, so the whole output is a single JSON document.
    if (json) doc.array_open();
    for (int i = optind; i < argc; i++) {
        FileReport report;
        std::string error;
        if (!check_file(argv[i], &report, &error)) {
            // Standard output is flushed first, so this message follows the reports already
            // written. The file counts as a failure, and the loop moves on to the next one.
            fflush(stdout);
            fprintf(stderr, "quarn: %s\n", error.c_str());
            status = 1;
            continue;
        }
        // A damaged or failed file sets status 1 but is still reported.
        if (report.damaged() || !report.failure.empty()) status = 1;
        if (json) print_json(doc, report);
        else print_text(report);
        if (!report.failure.empty()) {
            fflush(stdout);
            fprintf(stderr, "quarn: %s\n", report.failure.c_str());
        }
    }
    if (json) {
        doc.array_close();
        fputc('\n', stdout);
    }
    // The final flush catches write errors such as a full disk. Exit status 1 then replaces the
    // status gathered so far.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "quarn: cannot write to standard output: %s\n", strerror(errno));
        return 1;
    }
    return status;
}

} // namespace quarn_check
