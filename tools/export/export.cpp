/*
 * export.cpp: the run of quarn export (export.h), in its steps: choose
 * where the output goes (output.h), plan the tables through the reading
 * side (source.h), stage the outputs, walk the tables into the format
 * (format.h) with containers written through ContainerFiles, and commit
 * the outputs only when all of that succeeded. What was written is counted
 * on the way for the run summary (summary.h).
 */
#include "export.h"

#include "container_files.h"
#include "design_sql.h"
#include "format.h"
#include "format_postgres.h"
#include "output.h"
#include "pipeline.h"
#include "progress.h"
#include "source.h"
#include "xlsx_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace qexport {

namespace {

std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string without_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

/* The extension of the path's last part, lower-cased, without its dot. */
std::string extension(const std::string &path) {
    const std::string p = without_slashes(path);
    const size_t slash = p.rfind('/');
    const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return lower(base.substr(dot + 1));
}

/* A format that counts what passes through it into the run summary:
 * records and the cells that hold a value, per table. */
class CountingFormat : public Format {
  public:
    CountingFormat(std::unique_ptr<Format> inner, std::vector<ExportSummary::Table> *tables)
        : inner_(std::move(inner)), tables_(tables) {}

    bool begin_table(const TablePlan &plan, Failure *failure) override {
        tables_->push_back({plan.table.name, 0, 0});
        return inner_->begin_table(plan, failure);
    }
    bool write_record(const Record &record, Failure *failure) override {
        ExportSummary::Table &table = tables_->back();
        table.records++;
        for (const std::vector<Cell> &cells : record.fields)
            for (const Cell &cell : cells) table.values += cell.type != CellType::null;
        return inner_->write_record(record, failure);
    }
    bool write_globals(const Record &globals, Failure *failure) override {
        return inner_->write_globals(globals, failure);
    }
    bool stores_containers() const override { return inner_->stores_containers(); }
    bool begin_container(const quarn_container_key_t &key, uint64_t size, Failure *failure) override {
        return inner_->begin_container(key, size, failure);
    }
    bool container_piece(uint64_t offset, std::span<const uint8_t> bytes, Failure *failure) override {
        return inner_->container_piece(offset, bytes, failure);
    }
    bool end_container(Failure *failure) override { return inner_->end_container(failure); }
    bool end_table(Failure *failure) override { return inner_->end_table(failure); }
    bool prepare(Failure *failure) override { return inner_->prepare(failure); }
    bool finish(Failure *failure) override { return inner_->finish(failure); }
    void abandon() override { inner_->abandon(); }

  private:
    std::unique_ptr<Format> inner_;
    std::vector<ExportSummary::Table> *tables_;
};

void message(Progress &progress, const std::string &text) {
    progress.clear();
    fprintf(stderr, "quarn: %s\n", text.c_str());
}

/* After a failure for the file's damage: --salvage reads past it. */
void hint_salvage(Progress &progress, const ExportOptions &options, const Source &source) {
    if (!options.salvage && source.damage_failed())
        message(progress, "hint: quarn export --salvage writes every record of a damaged file that can be read");
}

/* The summary of a salvaged export: every damaged block met, and per
 * table what its records walk passed over. False when nothing was. */
bool report_losses(Progress &progress, const Source &source, ExportSummary *done) {
    quarn_file_t *file = source.handle();
    const uint64_t count = quarn_damage_count(file);
    if (count == 0 && source.losses().empty()) return false;
    const std::string &name = source.display_name();
    /* each line is shown and kept for the run summary */
    auto lost = [&](const std::string &text) {
        message(progress, text);
        done->losses.push_back(text);
    };
    lost(name + ": written with losses: the file is damaged");
    for (uint64_t i = 0; i < count; i++) {
        quarn_damage_t damage;
        if (quarn_get_damage(file, i, &damage) != 0) continue;
        lost(name + ": block " + std::to_string(damage.block) + " " + describe_damage(damage) +
             (damage.skipped ? ": passed over" : ""));
    }
    for (const auto &[table, losses] : source.losses()) {
        lost(name + ": table \"" + table + "\": " + std::to_string(losses.blocks_skipped) +
             (losses.blocks_skipped == 1 ? " block" : " blocks") + " passed over, " +
             std::to_string(losses.records_incomplete) +
             (losses.records_incomplete == 1 ? " record" : " records") + " may be incomplete");
        for (ExportSummary::Table &written : done->tables)
            if (written.name == table) {
                written.blocks_skipped = losses.blocks_skipped;
                written.records_incomplete = losses.records_incomplete;
            }
    }
    return true;
}

std::atomic<bool> stop_flag{false};

/* Set when an export with --strict met its first warning: the walks stop
 * as they do for an interrupt. */
std::atomic<bool> strict_flag{false};

bool stopped_or_strict() {
    return stop_flag.load(std::memory_order_relaxed) || strict_flag.load(std::memory_order_relaxed);
}

} // namespace

void request_stop() { stop_flag.store(true, std::memory_order_relaxed); }

bool stop_requested() { return stop_flag.load(std::memory_order_relaxed); }

void clear_stop_request() { stop_flag.store(false, std::memory_order_relaxed); }

std::string choose_format(const std::optional<std::string> &to, const std::string &output) {
    if (to) return lower(*to) == "postgresql" ? "postgres" : lower(*to);
    if (postgres_uri(output)) return "postgres";
    struct stat st;
    if (stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "csv";
    const std::string ext = extension(output);
    if (ext == "sqlite" || ext == "sqlite3" || ext == "db") return "sqlite";
    if (ext == "json") return "json";
    if (ext == "jsonl" || ext == "ndjson") return "jsonl";
    if (ext == "csv") return "csv";
    if (ext == "xlsx") return "xlsx";
    if (ext == "sql") return "postgres";
    if (ext.empty()) return "csv";
    return "";
}

namespace {

/* The tables asked for, in the file's order; false with *missing set to
 * a name the file has no table of. */
bool select_tables(const Source &source, const std::vector<std::string> &wanted,
                   std::vector<const quarn_table_t *> *selected, std::string *missing) {
    const quarn_table_array_t &tables = source.tables();
    for (const std::string &name : wanted) {
        bool found = false;
        for (uint64_t t = 0; t < tables.count; t++) found = found || name == tables.tables[t].name;
        if (!found) {
            *missing = name;
            return false;
        }
    }
    for (uint64_t t = 0; t < tables.count; t++) {
        const quarn_table_t *table = &tables.tables[t];
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), table->name) != wanted.end())
            selected->push_back(table);
    }
    return true;
}

/* The message for a one-table output given other than one table. */
std::string one_table_message(const OutputChoice &choice, const Source &source,
                              const std::vector<const quarn_table_t *> &selected, bool all) {
    std::string names;
    for (const quarn_table_t *table : selected) names += std::string(names.empty() ? "" : ", ") + table->name;
    std::string text = choice.shown + " takes one table as one file, and ";
    if (selected.empty()) return text + source.display_name() + " has no table";
    text += std::to_string(selected.size()) + " tables are " + (all ? "in " + source.display_name() : "asked for") +
            " (" + names + "): name one with --tables";
    if (choice.where == OutputChoice::Where::file) text += ", or give a folder (OUTPUT without an extension)";
    return text;
}

/* The export itself; run_export adds the summary. */
int run_one(const ExportOptions &options, ExportSummary *done) {
    Progress progress(options.progress);
    /* every failure's message is shown and kept for the summary */
    auto refuse = [&](int status, const std::string &text) {
        message(progress, text);
        done->error = text;
        return status;
    };

    /* choose: the format, and where the output goes */
    std::string error;
    if (const int status = refuse_database(options.output, options.input, &error)) return refuse(status, error);
    const std::string name = choose_format(options.to, options.output);
    const FormatInfo *info = find_format(name);
    if (!info) {
        if (options.to)
            return refuse(2, "unknown format \"" + *options.to + "\" (sqlite, csv, json, jsonl, xlsx or postgres)");
        return refuse(2, options.output + ": cannot tell the format from the extension; give --to FORMAT");
    }
    OutputChoice choice;
    if (const int status = choose_output({options.output, options.input, info, options.containers, options.force},
                                         &choice, &error))
        return refuse(status, error);

    /* before the input is read: what the allocator does for the reading
     * decides where the workbook's sheets go */
    if (info->id == FormatId::xlsx) converter::keep_sheet_arrays_untouched();

    Source source;
    if (!source.open(options.input, &error, options.salvage)) {
        refuse(1, error);
        hint_salvage(progress, options, source);
        return 1;
    }
    std::vector<const quarn_table_t *> selected;
    std::string missing;
    if (!select_tables(source, options.tables, &selected, &missing))
        return refuse(2, options.input + ": no table named \"" + missing + "\"");
    if (choice.one_file && selected.size() != 1)
        return refuse(2, one_table_message(choice, source, selected, options.tables.empty()));

    /* With --strict the first warning becomes the failure's message, and
     * the others (which follow from going on) are not shown. */
    strict_flag.store(false, std::memory_order_relaxed);
    std::string strict_failure;
    Reporter reporter;
    reporter.warn = [&](const std::string &text) {
        if (!options.strict) {
            message(progress, text);
            done->warnings.push_back(text);
            return;
        }
        if (strict_failure.empty()) strict_failure = text;
        strict_flag.store(true, std::memory_order_relaxed);
    };
    /* a text written whole to a file is no loss: told, never a failure */
    reporter.note = [&](const std::string &text) {
        message(progress, text);
        done->warnings.push_back(text);
    };
    reporter.stopped = options.strict ? stopped_or_strict : stop_requested;
    if (options.progress)
        reporter.progress = [&](const char *table, uint64_t records, uint64_t bytes) {
            progress.update(table, records, bytes);
        };
    /* Ends a failed export: what the format wrote is released, the staged
     * outputs go with their object. */
    auto fail = [&](std::unique_ptr<Format> &format, const std::string &why) {
        if (format) format->abandon();
        /* an interrupt names the input, as a user running several exports
         * needs to know which one stopped */
        const int status = refuse(1, !strict_failure.empty()  ? strict_failure
                                     : why == "interrupted" ? options.input + ": interrupted"
                                                            : why);
        hint_salvage(progress, options, source);
        return status;
    };

    /* stage: the output under its temporary name; the files folder when
     * the first file comes */
    Outputs outputs(choice, options.force);
    if (!outputs.stage(&error)) return refuse(1, error);
    ContainerFiles files(
        [&](std::string *root, Failure *failure) { return outputs.files_root(root, &failure->message); },
        choice.files_path);

    SourceOptions source_options;
    source_options.text = options.text;
    source_options.record_id = options.record_id;
    if (options.date_order == "mdy") source_options.date_order = DateOrder::month_day;
    if (options.date_order == "dmy") source_options.date_order = DateOrder::day_month;
    source_options.numbers_by_field = info->id == FormatId::postgres;
    source_options.cell_characters = info->cell_characters;
    const bool write_files = !choice.files_path.empty();
    if (write_files) source_options.files_prefix = choice.files_prefix;

    /* The JSON document carries the design (relationships, value lists,
     * the fields' options); a design that cannot be read whole fails the
     * export as a table that cannot be read does. */
    quarn::DesignPtr design;
    if (info->id == FormatId::json) {
        Failure design_failure;
        if (!source.design(&design, &design_failure)) {
            refuse(1, design_failure.message);
            hint_salvage(progress, options, source);
            return 1;
        }
    }

    FormatSettings settings;
    settings.design = design.get();
    settings.work_path = outputs.work();
    settings.output_path = choice.where == OutputChoice::Where::server ? choice.path : choice.shown;
    settings.facts = source.facts();
    settings.input_name = source.display_name();
    settings.warn = reporter.warn;
    settings.schema = options.schema ? *options.schema : postgres_schema_name(settings.facts.name);
    settings.force = options.force;
    settings.to_server = choice.where == OutputChoice::Where::server;
    settings.finishing = [&] { progress.writing_workbook(); };
    settings.one_file = choice.one_file;
    if (options.constraints) {
        std::string warning;
        design = qdesign::read_design(source, &warning);
        if (!design) return refuse(1, "out of memory");
        if (!warning.empty()) reporter.warn(warning);
        settings.design = design.get();
    }
    settings.files_folder = [&](std::string *folder, std::string *shown, Failure *failure) {
        if (!write_files) {
            failure->message = "the global values of a one-table output need a files folder (--containers DIR)";
            return false;
        }
        *shown = choice.files_path;
        return outputs.files_root(folder, &failure->message);
    };
    std::unique_ptr<Format> format =
        std::make_unique<CountingFormat>(info->create(settings), &done->tables);
    Failure failure;
    if (!format->prepare(&failure)) return fail(format, failure.message);

    /* plan */
    std::vector<TablePlan> plans;
    if (!source.plan(selected, source_options, reporter, &plans, &failure) || !strict_failure.empty())
        return fail(format, failure.message);

    /* The progress line's share of the input counts records: those of a
     * table the plan did not scan are counted first (a walk without
     * conversions), only when the line is shown. */
    if (options.progress) {
        std::vector<uint64_t> records;
        for (const TablePlan &plan : plans) {
            uint64_t n = plan.records;
            if (n == 0 && !source.count_records(plan.table, &n, &failure)) return fail(format, failure.message);
            records.push_back(n);
        }
        progress.plan(records);
    }
    const int threads = options.threads > 0 ? options.threads : default_export_threads();
    if (threads < 2) {
        for (size_t t = 0; t < plans.size(); t++) {
            progress.begin_table(t);
            if (!source.export_table(plans[t], *format, write_files ? &files : nullptr, reporter, &failure) ||
                !strict_failure.empty())
                return fail(format, failure.message);
        }
    } else {
        /* The walk goes on here, the format writes on the pipeline's
         * thread: until finish, the progress line, the messages, the
         * summary's lists and the outputs are the writing thread's. A
         * failure of the writing side came first: what the walk met after
         * it would not have been reached on one thread. */
        Pipeline pipeline(*format, write_files ? &files : nullptr, reporter,
                          options.queue_bytes ? options.queue_bytes : kPipelineBytes);
        bool walked = true;
        for (size_t t = 0; t < plans.size() && walked; t++) {
            pipeline.call([&progress, t] { progress.begin_table(t); });
            walked = source.export_table(plans[t], pipeline.format(), pipeline.files(), pipeline.reporter(), &failure);
        }
        Failure written;
        if (!pipeline.finish(&written)) return fail(format, written.message);
        if (!walked || !strict_failure.empty()) return fail(format, failure.message);
    }
    /* an interrupt that came after the last record must not commit */
    if (stop_requested()) return fail(format, "interrupted");
    if (!format->finish(&failure) || !strict_failure.empty()) return fail(format, failure.message);
    format.reset();
    progress.clear();
    /* an interrupt names the input, as a user running several exports
     * needs to know which one stopped */
    if (stop_requested()) return refuse(1, options.input + ": interrupted");

    /* commit */
    if (!outputs.commit(&error)) return refuse(1, error);
    done->written.push_back(choice.where == OutputChoice::Where::server ? postgres_display(choice.path)
                                                                        : choice.path);
    if (outputs.files_made() && !choice.files_inside) done->written.push_back(choice.files_path);
    if (options.salvage && report_losses(progress, source, done)) return kWrittenWithLosses;
    return 0;
}

} // namespace

int run_export(const ExportOptions &options, ExportSummary *summary) {
    ExportSummary own;
    ExportSummary &done = summary ? *summary : own;
    done = ExportSummary();
    done.input = options.input;
    done.output = options.output;
    const int status = run_one(options, &done);
    done.status = status;
    if (!options.summary) return status;
    std::string error;
    if (!write_summary(*options.summary, status, {done}, &error)) {
        fprintf(stderr, "quarn: %s\n", error.c_str());
        return status == 0 ? 1 : status;
    }
    return status;
}

} // namespace qexport
