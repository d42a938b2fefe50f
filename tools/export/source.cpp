/*
 * source.cpp: the reading side of quarn export (source.h): the plan of each
 * table from the field catalogue and a scan of its records, the records
 * walk that builds one Record at a time, and the two walks of the container
 * store (the index of streams and names, then the bytes).
 */
#include "source.h"

#include "file_header.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace qexport {

namespace {

// Date, time and timestamp are the cell types that parse_temporal handles; plan uses this test to
// decide which fields need the scan and the date-order checks.
bool is_temporal(CellType type) {
    return type == CellType::date || type == CellType::time || type == CellType::timestamp;
}

// Maps a temporal cell type to the Temporal kind that parse_temporal takes. Any type other than
// date or time falls through to timestamp, so callers only pass types that is_temporal accepts.
Temporal temporal_of(CellType type) {
    return type == CellType::date ? Temporal::date : type == CellType::time ? Temporal::time : Temporal::timestamp;
}

// Wraps text in double quotes for messages; quotes inside the text are not escaped.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

/* The orders a field's values are tried in during the scan. */
constexpr std::array<DateOrder, 4> kOrders = {DateOrder::unknown, DateOrder::month_day,
                                              DateOrder::day_month, DateOrder::conflicting};

/* What the scan learns of one field. */
struct FieldScan {
    // The highest repetition number seen for the field. It starts at 1, so a field with no values
    // still keeps one cell per record, and scan_value only ever raises it through std::max.
    int used = 1;
    /* per order of kOrders: the first value that does not convert, and why */
    std::array<std::optional<std::pair<std::string, std::string>>, 4> failure;
    /* a number field: the first value that is not a number */
    std::optional<std::string> not_number;
};

// State shared with scan_value during one walk. The pointers refer to vectors that are locals of
// plan, so a context must not outlive the call that built it. In slots, -1 marks a field index
// that has no place in the plan.
struct ScanCtx {
    const std::vector<int> *slots; /* field index -> position in the plan */
    const std::vector<CellType> *types;
    std::vector<FieldScan> *fields;
    DateOrderEvidence *evidence;
    // Set for the walk of unselected tables, where only the date-order evidence is gathered and no
    // per-order failures are recorded.
    bool evidence_only = false;
    bool numbers = false; /* look for number fields' other values */
    // The row of the previous value; each change of row counts as one more record. It starts at 0,
    // so values of row 0 are never counted as a record.
    int32_t last_row = 0;
    uint64_t records = 0;
    // Polled once per new record. When it returns true, the walk aborts and interrupted lets plan
    // report a stop instead of a read error.
    bool (*stopped)() = nullptr;
    bool interrupted = false;
};

// Handler for quarn_read_records and, through GlobalScan, for quarn_read_globals. It counts
// records, raises used, records the first value that is not a number, feeds date evidence, and
// keeps the first failing value for each date order.
int scan_value(const quarn_value_t *value, void *user_ctx) {
    auto &ctx = *static_cast<ScanCtx *>(user_ctx);
    // The stop check runs at each new row, before that row's first value is looked at.
    if (value->row != ctx.last_row) {
        ctx.last_row = value->row;
        ctx.records++;
        if (ctx.stopped && ctx.stopped()) {
            ctx.interrupted = true;
            return QUARN_HANDLER_ABORT;
        }
    }
    const int32_t index = value->field->index;
    // Values of fields that the plan does not hold (an index past slots, or a slot of -1) are
    // passed over.
    if (index < 0 || static_cast<size_t>(index) >= ctx.slots->size()) return QUARN_HANDLER_CONTINUE;
    const int slot = (*ctx.slots)[static_cast<size_t>(index)];
    if (slot < 0) return QUARN_HANDLER_CONTINUE;
    FieldScan &field = (*ctx.fields)[static_cast<size_t>(slot)];
    field.used = std::max(field.used, value->repetition);
    const CellType type = (*ctx.types)[static_cast<size_t>(slot)];
    // Only the first value that canonical_number rejects is kept, for the warning. Any such value
    // makes the whole number field text at the end of plan.
    if (ctx.numbers && type == CellType::number && value->text && !field.not_number &&
        !canonical_number(value->text))
        field.not_number = value->text;
    if (!is_temporal(type) || !value->text) return QUARN_HANDLER_CONTINUE;
    // Only date and timestamp values feed the day/month evidence; time values are still tried
    // against the orders below.
    if (type != CellType::time) ctx.evidence->add(value->text);
    if (ctx.evidence_only) return QUARN_HANDLER_CONTINUE;
    // Each order of kOrders is tried on its own. Once an order has a failure it is not parsed
    // again for this field, so at most one failing value is kept per order, and plan later reads
    // only the slot of the order it chooses.
    for (size_t o = 0; o < kOrders.size(); o++) {
        if (field.failure[o]) continue;
        const ParseResult result = parse_temporal(value->text, temporal_of(type), kOrders[o]);
        if (!result.ok) field.failure[o] = std::make_pair(std::string(value->text), result.why);
    }
    return QUARN_HANDLER_CONTINUE;
}

// Counts one for each container begun and returns STOP, as the bytes walk in export_table does for
// a container it passes over.
int count_container(const quarn_container_event_t *event, void *user_ctx) {
    if (event->type == QUARN_CONTAINER_BEGIN) {
        ++*static_cast<uint64_t *>(user_ctx);
        return QUARN_HANDLER_STOP;
    }
    return QUARN_HANDLER_CONTINUE;
}

} // namespace

// Returns a suffix for the file's display name, so every text starts with ": " or " is". With a
// positive block, five errors name that block; all other cases use the general texts.
// QUARN_ERROR_READ reads as "changed while read" when a block is given, but as "too short" without
// one. Codes outside the switch get the numbered fallback.
std::string describe_error(quarn_error_t error, int32_t block) {
    if (block > 0) {
        const std::string where = "block " + std::to_string(block);
        switch (error) {
        case QUARN_ERROR_READ: return ": changed while it was read (" + where + " no longer reads as it did)";
        case QUARN_ERROR_BAD_BLOCK: return " is damaged: " + where + " is malformed";
        case QUARN_ERROR_INCOMPLETE_CHUNK: return " is damaged: " + where + " ends inside a chunk";
        case QUARN_ERROR_UNRECOGNIZED_CODE: return " is damaged: " + where + " holds a chunk of an unknown kind";
        case QUARN_ERROR_RECORD_KEY: return ": " + where + " holds a record keyed in a form this version cannot read";
        default: break;
        }
    }
    switch (error) {
    case QUARN_OK: return ": no error";
    case QUARN_ERROR_OPEN: return ": cannot be opened";
    case QUARN_ERROR_READ: return ": too short to be a FileMaker database file";
    case QUARN_ERROR_SEEK: return ": cannot be read to its end";
    case QUARN_ERROR_MALLOC: return ": out of memory";
    case QUARN_ERROR_BAD_MAGIC: return ": not a FileMaker database file";
    case QUARN_ERROR_BAD_BLOCK: return " is damaged: a block is malformed";
    case QUARN_ERROR_BAD_SECTOR_COUNT: return " is damaged: its block count disagrees with its size";
    case QUARN_ERROR_INCOMPLETE_CHUNK: return " is damaged: a block ends inside a chunk";
    case QUARN_ERROR_UNRECOGNIZED_CODE: return " is damaged: a chunk of an unknown kind";
    case QUARN_ERROR_ICONV: return ": its text cannot be converted (no Mac Roman converter)";
    case QUARN_ERROR_USER_ABORTED: return ": the read was stopped";
    case QUARN_ERROR_RECORD_KEY: return ": holds a record keyed in a form this version cannot read";
    }
    return " is damaged (error " + std::to_string(static_cast<int>(error)) + ")";
}

// Text that follows a block's name, starting with a verb. The code is masked to one byte, so "0x"
// plus two hex digits and the terminator always fit in the 8 bytes of the buffer; it is shown only
// for an unknown chunk with a code of 0 or more.
std::string describe_damage(const quarn_damage_t &damage) {
    char code[8];
    snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(damage.code & 0xFF));
    const std::string at = " at offset " + std::to_string(damage.offset);
    switch (damage.kind) {
    case QUARN_DAMAGE_DECODE:
        if (damage.error == QUARN_ERROR_UNRECOGNIZED_CODE)
            return "holds a chunk of an unknown kind" + (damage.code >= 0 ? " (code " + std::string(code) + ")" : "") + at;
        if (damage.error == QUARN_ERROR_INCOMPLETE_CHUNK) return "ends inside a chunk" + at;
        if (damage.error == QUARN_ERROR_BAD_BLOCK) return "is malformed" + at;
        return "does not decode" + at;
    case QUARN_DAMAGE_UNREADABLE: return "no longer reads as it did when the file was opened";
    case QUARN_DAMAGE_HEADER: return "has a sector header that does not read";
    case QUARN_DAMAGE_LINK: return "links to block " + std::to_string(damage.link) + ", which leads nowhere";
    // Here damage.block and damage.link are the first and last blocks of the range that is cut
    // off.
    case QUARN_DAMAGE_MISSING:
        return "is missing: the file is cut short (blocks " + std::to_string(damage.block) + " to " +
               std::to_string(damage.link) + ")";
    case QUARN_DAMAGE_OUT_OF_PLACE: return "decodes, but its keys do not fit its place in the chain";
    default: return "is damaged";
    }
}

// Index of the stream that holds the container's content. First the preferred tags are tried, in
// list order, so a FILE stream wins over a JPEG stream that comes before it. Failing that, the
// first stream whose tag is not in the never list is taken. -1 means there is nothing to export.
// Tags are compared as 4 raw bytes.
int main_stream(const quarn_container_t &container) {
    static const char *const preferred[] = {"FILE", "PDF ", "PNGf", "JPEG", "GIFf", "BMPf", "SVG ", "PICT"};
    static const char *const never[] = {"SIZE", "FNAM", "DPI_", "FRM#"};
    for (const char *tag : preferred)
        for (uint32_t i = 0; i < container.stream_count; i++)
            if (memcmp(container.streams[i].tag, tag, 4) == 0) return static_cast<int>(i);
    for (uint32_t i = 0; i < container.stream_count; i++) {
        bool excluded = false;
        for (const char *tag : never) excluded = excluded || memcmp(container.streams[i].tag, tag, 4) == 0;
        if (!excluded) return static_cast<int>(i);
    }
    return -1;
}

// At most 4 characters, with trailing spaces and NULs dropped: "PDF " becomes "PDF" and "SVG "
// becomes "SVG".
std::string tag_text(std::string_view tag) {
    std::string out(tag.substr(0, std::min<size_t>(tag.size(), 4)));
    while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
    return out;
}

// Known tags map to fixed extensions. Any other tag is lower-cased, and each character outside a-z
// and 0-9 becomes '_': "TIFF" gives "tiff", "X-1 " gives "x_1". A tag left empty gives "bin".
std::string tag_extension(std::string_view tag) {
    static const std::pair<const char *, const char *> known[] = {
        {"JPEG", "jpg"}, {"GIFf", "gif"}, {"PNGf", "png"}, {"PICT", "pict"}, {"BMPf", "bmp"},
        {"PDF ", "pdf"}, {"SVG ", "svg"}, {"FILE", "bin"}, {"MAIN", "bin"}, {"FORK", "bin"}};
    for (const auto &[t, ext] : known)
        if (tag.substr(0, 4) == t) return ext;
    std::string ext;
    for (char c : tag_text(tag)) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        ext += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
    }
    return ext.empty() ? "bin" : ext;
}

// Keeps ids as disjoint inclusive runs, mapped from start to end. It returns false for an id
// already inside a run. Ids that arrive in rising order only touch the last run. Example: with
// runs {1-3, 7-9}, inserting 4 extends to {1-4, 7-9}, 6 turns 7-9 into 6-9, and then 5 joins both
// runs into {1-9}.
bool RecordIdSet::insert(uint64_t id) {
    if (runs_.empty()) {
        runs_.emplace(id, id);
        return true;
    }
    const auto last = std::prev(runs_.end());
    // An id above every run either extends the last run when it is adjacent (10 after 7-9) or
    // starts a new run at the end.
    if (id > last->second) {
        if (id - 1 == last->second) last->second = id;
        else runs_.emplace_hint(runs_.end(), id, id);
        return true;
    }
    const auto next = runs_.upper_bound(id); /* the first run that starts after id */
    // before is the last run starting at or below id, or end() when none does.
    const auto before = next == runs_.begin() ? runs_.end() : std::prev(next);
    // id lies inside that run: a duplicate.
    if (before != runs_.end() && before->second >= id) return false;
    const bool joins_before = before != runs_.end() && before->second + 1 == id;
    /* id is below the last run's end here, so id + 1 does not overflow */
    const bool joins_next = next != runs_.end() && next->first == id + 1;
    if (joins_before && joins_next) {
        before->second = next->second;
        runs_.erase(next);
    } else if (joins_before) {
        before->second = id;
    } else if (joins_next) {
        const uint64_t end = next->second;
        // A map key cannot change, so the next run is erased and added again with its new start,
        // using the iterator that erase returns as the hint.
        runs_.emplace_hint(runs_.erase(next), id, end);
    } else {
        runs_.emplace_hint(next, id, id);
    }
    return true;
}

/* The errors of a damaged file, which --salvage reads past. */
static bool is_damage(quarn_error_t error) {
    // These are the errors counted as damage. The open paths set damage_failed_ from this test but
    // leave out QUARN_ERROR_READ, since a file too short for its header is not damage that can be
    // read past.
    return error == QUARN_ERROR_READ || error == QUARN_ERROR_BAD_BLOCK || error == QUARN_ERROR_BAD_SECTOR_COUNT ||
           error == QUARN_ERROR_INCOMPLETE_CHUNK || error == QUARN_ERROR_UNRECOGNIZED_CODE;
}

// Builds the Failure for a library error during a run, naming the failed block while the file is
// open and marking damage. It is const yet sets damage_failed_, so that member must be mutable.
Failure Source::read_failure(quarn_error_t error) const {
    if (is_damage(error)) damage_failed_ = true;
    return {display_ + describe_error(error, file_ ? quarn_failed_block(file_.get()) : 0)};
}

// stat comes first, to give the system's own error text and to refuse a folder before the library
// sees the path. Its st_size is reused for the truncation message.
bool Source::open(const std::string &path, std::string *error, bool salvage) {
    display_ = path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = path + ": is a folder, not a database file";
        return false;
    }
    quarn_error_t code = QUARN_OK;
    file_.reset(quarn_open_file_ex(path.c_str(), salvage ? QUARN_OPEN_SALVAGE : 0, &code));
    if (!file_) {
        /* a read short of the header is no damage salvage can read past */
        damage_failed_ = is_damage(code) && code != QUARN_ERROR_READ;
        // open_error_ keeps the library's code after a failed open.
        open_error_ = code;
        *error = path + describe_error(code);
        /* a file shorter than its blocks say was cut off (a copy or a
         * download that stopped): that says more than "damaged" */
        const std::optional<uint64_t> declared =
            code == QUARN_ERROR_BAD_SECTOR_COUNT ? declared_size(path) : std::nullopt;
        // Only a bad sector count leads to asking declared_size. A file of 1000000 bytes whose
        // header declares 4096000 then gets the truncation message instead of the "damaged" one.
        if (declared && static_cast<uint64_t>(st.st_size) < *declared)
            *error = path + " is truncated: it has " + thousands(static_cast<uint64_t>(st.st_size)) + " of the " +
                     thousands(*declared) + " bytes its header declares";
        return false;
    }
    // The table list is read during open, so an unreadable catalogue fails the open itself.
    // facts_.name, the last path component, is set only on success.
    if (!list_tables(error)) return false;
    const size_t slash = path.rfind('/');
    facts_.name = slash == std::string::npos ? path : path.substr(slash + 1);
    return true;
}

// A null list with QUARN_OK is reported as out of memory. On success the file's facts are filled
// in from the library.
bool Source::list_tables(std::string *error) {
    quarn_error_t code = QUARN_OK;
    tables_.reset(quarn_list_tables(file_.get(), &code));
    if (!tables_ || code != QUARN_OK) {
        damage_failed_ = is_damage(code);
        open_error_ = code != QUARN_OK ? code : QUARN_ERROR_MALLOC;
        *error = display_ + describe_error(code, quarn_failed_block(file_.get()));
        return false;
    }
    quarn_get_file_info(file_.get(), &facts_.info);
    return true;
}

// Same as open, but for bytes in memory: no stat, so there is no folder or truncation check, and
// the display name is used as the file's name.
bool Source::open_buffer(const void *data, size_t size, const std::string &display, std::string *error,
                         bool salvage) {
    display_ = display;
    quarn_error_t code = QUARN_OK;
    file_.reset(quarn_open_buffer_ex(data, size, salvage ? QUARN_OPEN_SALVAGE : 0, &code));
    if (!file_) {
        damage_failed_ = is_damage(code) && code != QUARN_ERROR_READ;
        open_error_ = code;
        *error = display + describe_error(code);
        return false;
    }
    if (!list_tables(error)) return false;
    facts_.name = display;
    return true;
}

bool Source::count_records(const quarn_table_t &table, uint64_t *records, Failure *failure) {
    const quarn_error_t code = quarn_count_records(file_.get(), &table, records);
    if (code != QUARN_OK) {
        *failure = read_failure(code);
        return false;
    }
    return true;
}

// A null design that comes with QUARN_OK counts as out of memory.
bool Source::design(quarn::DesignPtr *design, Failure *failure) {
    quarn_error_t code = QUARN_OK;
    design->reset(quarn_read_design(file_.get(), &code));
    if (*design && code == QUARN_OK) return true;
    *failure = read_failure(*design ? code : QUARN_ERROR_MALLOC);
    return false;
}

quarn::FieldsPtr Source::fields(const quarn_table_t &table, Failure *failure) {
    quarn_error_t code = QUARN_OK;
    quarn::FieldsPtr fields(quarn_list_fields(file_.get(), &table, &code));
    /* a failed catalogue walk means a damaged block: later walks could not
     * be trusted, so it ends the run as a failed read does */
    if (!fields || code != QUARN_OK) {
        *failure = read_failure(fields ? code : QUARN_ERROR_MALLOC);
        return nullptr;
    }
    return fields;
}

// Records first, then containers through count_container. containers is zeroed first because the
// handler only adds to it.
bool Source::count(const quarn_table_t &table, uint64_t *records, uint64_t *containers, Failure *failure) {
    quarn_error_t code = quarn_count_records(file_.get(), &table, records);
    if (code != QUARN_OK) {
        *failure = read_failure(code);
        return false;
    }
    *containers = 0;
    code = quarn_read_containers(file_.get(), &table, count_container, containers);
    if (code != QUARN_OK) {
        *failure = read_failure(code);
        return false;
    }
    return true;
}

// Builds one TablePlan per selected table: field names, cell types and slots, then a scan of
// records and of global values where needed. Next it settles the date order, searching unselected
// tables if it is still unknown. Last, it turns to text every field with a value that will not
// convert.
bool Source::plan(const std::vector<const quarn_table_t *> &selected, const SourceOptions &options,
                  const Reporter &reporter, std::vector<TablePlan> *plans, Failure *failure) {
    options_ = options;
    plans->clear();
    DateOrderEvidence evidence;
    std::vector<std::vector<FieldScan>> scans;
    bool dated = false; /* a date or timestamp field waits for the order */

    // plans and scans grow together, so the last loop pairs them by the same index t. The warning
    // compares the table name with "table_" followed by index + 128.
    for (const quarn_table_t *table : selected) {
        /* the library names a table that holds records but has no name in
         * the catalogue after its key */
        if (table->name == "table_" + std::to_string(table->index + 128))
            reporter.warn(display_ + ": table " + std::to_string(table->index) +
                          " has no name in the file; exported as " + quoted(table->name));
        TablePlan plan;
        plan.table = *table;
        plan.record_id = options.record_id;
        const quarn::FieldsPtr fields = this->fields(*table, failure);
        if (!fields) return false;
        UniqueNames names("_", "");
        std::vector<int> slots;
        std::vector<CellType> types;
        bool scan = false;
        for (uint64_t i = 0; i < fields->count; i++) {
            FieldPlan field;
            field.field = fields->fields[i];
            field.name = names.take(field.field.name);
            // With options.text, numbers, dates, times and timestamps all become text; containers
            // stay containers, and every other type is text.
            switch (field.field.data_type) {
            case QUARN_TYPE_NUMBER: field.type = options.text ? CellType::text : CellType::number; break;
            case QUARN_TYPE_DATE: field.type = options.text ? CellType::text : CellType::date; break;
            case QUARN_TYPE_TIME: field.type = options.text ? CellType::text : CellType::time; break;
            case QUARN_TYPE_TIMESTAMP: field.type = options.text ? CellType::text : CellType::timestamp; break;
            case QUARN_TYPE_CONTAINER: field.type = CellType::container; break;
            default: field.type = CellType::text; break;
            }
            // The records are read only when a field repeats (to learn used_repetitions), is
            // temporal, or is a number checked by field. Otherwise plan.records keeps its default.
            scan = scan || field.field.repetitions > 1 || is_temporal(field.type) ||
                   (options.numbers_by_field && field.type == CellType::number);
            // Only date and timestamp fields wait for the order, matching the values that feed the
            // evidence.
            dated = dated || field.type == CellType::date || field.type == CellType::timestamp;
            const int32_t index = field.field.index;
            // A field with a negative index gets no slot, so no walk ever fills its cells.
            if (index >= 0) {
                if (static_cast<size_t>(index) >= slots.size()) slots.resize(static_cast<size_t>(index) + 1, -1);
                slots[static_cast<size_t>(index)] = static_cast<int>(plan.fields.size());
            }
            types.push_back(field.type);
            plan.fields.push_back(std::move(field));
        }
        if (options.record_id) plan.record_id_name = names.take("record_id");

        // Made even without a scan, so that scans[t][f] exists later. With nothing recorded, such
        // fields are never turned to text.
        std::vector<FieldScan> field_scans(plan.fields.size());
        if (scan) {
            // The first four members are set in declaration order: slots, types, fields, evidence.
            ScanCtx ctx{&slots, &types, &field_scans, &evidence};
            ctx.numbers = options.numbers_by_field;
            ctx.stopped = reporter.stopped;
            const quarn_error_t code = quarn_read_records(file_.get(), table, scan_value, &ctx);
            if (ctx.interrupted) {
                failure->message = "interrupted";
                return false;
            }
            if (code != QUARN_OK) {
                *failure = read_failure(code);
                return false;
            }
            // plan.records is set only when the records were scanned.
            plan.records = ctx.records;
            for (size_t f = 0; f < plan.fields.size(); f++) plan.fields[f].used_repetitions = field_scans[f].used;
        }
        /* the global values count as the field's values: their repetitions,
         * and whether they convert */
        if (std::any_of(plan.fields.begin(), plan.fields.end(),
                        [](const FieldPlan &f) { return f.field.global != 0; })) {
            // Wraps ScanCtx to count the global values as well; plan.globals is true only when at
            // least one came. stopped is left unset, so this read cannot be interrupted.
            struct GlobalScan {
                ScanCtx scan;
                uint64_t values = 0;
            } ctx{{&slots, &types, &field_scans, &evidence}};
            ctx.scan.numbers = options.numbers_by_field;
            auto handler = [](const quarn_value_t *value, void *user_ctx) -> int {
                auto &c = *static_cast<GlobalScan *>(user_ctx);
                c.values++;
                return scan_value(value, &c.scan);
            };
            const quarn_error_t code = quarn_read_globals(file_.get(), table, handler, &ctx);
            if (code != QUARN_OK) {
                *failure = read_failure(code);
                return false;
            }
            plan.globals = ctx.values != 0;
            // Recomputed so that used_repetitions also covers the repetitions of global values.
            for (size_t f = 0; f < plan.fields.size(); f++) plan.fields[f].used_repetitions = field_scans[f].used;
        }
        scans.push_back(std::move(field_scans));
        plans->push_back(std::move(plan));
    }

    /* The other tables may tell the order where the selected ones do not;
     * an order given decides without them. */
    const bool given = options.date_order != DateOrder::unknown;
    // Other tables are read only when a date or timestamp field exists, no order was given, and
    // the evidence is still undecided. The loop ends as soon as the evidence decides. Selected
    // tables are skipped by index, since their values are already in the evidence.
    if (dated && !given && evidence.order() == DateOrder::unknown) {
        for (uint64_t t = 0; t < tables_->count && evidence.order() == DateOrder::unknown; t++) {
            const quarn_table_t &table = tables_->tables[t];
            if (std::any_of(selected.begin(), selected.end(),
                            [&](const quarn_table_t *s) { return s->index == table.index; }))
                continue;
            const quarn::FieldsPtr fields = this->fields(table, failure);
            if (!fields) return false;
            std::vector<int> slots;
            std::vector<CellType> types;
            for (uint64_t i = 0; i < fields->count; i++) {
                const int type = fields->fields[i].data_type;
                const int32_t index = fields->fields[i].index;
                // Only date and timestamp fields with an index of 0 or more get a slot; time
                // fields carry no day/month order.
                if ((type != QUARN_TYPE_DATE && type != QUARN_TYPE_TIMESTAMP) || index < 0) continue;
                if (static_cast<size_t>(index) >= slots.size()) slots.resize(static_cast<size_t>(index) + 1, -1);
                slots[static_cast<size_t>(index)] = static_cast<int>(types.size());
                types.push_back(type == QUARN_TYPE_DATE ? CellType::date : CellType::timestamp);
            }
            if (types.empty()) continue;
            std::vector<FieldScan> field_scans(types.size());
            // The fifth member, evidence_only, is true: failures are not kept, and the record
            // count is not used.
            ScanCtx ctx{&slots, &types, &field_scans, &evidence, true};
            ctx.stopped = reporter.stopped;
            const quarn_error_t code = quarn_read_records(file_.get(), &table, scan_value, &ctx);
            if (ctx.interrupted) {
                failure->message = "interrupted";
                return false;
            }
            if (code != QUARN_OK) {
                *failure = read_failure(code);
                return false;
            }
        }
    }
    // order_ is kept for export_table, which parses every temporal value with it.
    order_ = given ? options.date_order : evidence.order();
    // The position of order_ in kOrders: day_month gives 2, so failure[2] decides for each
    // temporal field.
    const size_t order_slot = static_cast<size_t>(std::find(kOrders.begin(), kOrders.end(), order_) - kOrders.begin());

    for (size_t t = 0; t < plans->size(); t++) {
        TablePlan &plan = (*plans)[t];
        for (size_t f = 0; f < plan.fields.size(); f++) {
            FieldPlan &field = plan.fields[f];
            // A number field with any non-number becomes text and skips the temporal check. A
            // temporal field becomes text when its scan kept a failure under the chosen order; the
            // warning quotes that value and the reason.
            if (field.type == CellType::number && scans[t][f].not_number) {
                field.type = CellType::text;
                reporter.warn(display_ + ": table " + quoted(plan.table.name) + ", field " + quoted(field.field.name) +
                              " kept its text: " + quoted(*scans[t][f].not_number) + " is not a number");
                continue;
            }
            if (!is_temporal(field.type)) continue;
            const auto &failed = scans[t][f].failure[order_slot];
            if (!failed) continue;
            field.type = CellType::text;
            reporter.warn(display_ + ": table " + quoted(plan.table.name) + ", field " + quoted(field.field.name) +
                          " kept its text: " + quoted(failed->first) + " " + failed->second);
        }
    }
    return true;
}

// The key as a string clamped to QUARN_CONTAINER_KEY_MAX bytes. It is the common key of the index,
// references and stored.
Source::KeyBytes Source::key_bytes(const quarn_container_key_t &key) {
    return KeyBytes(reinterpret_cast<const char *>(key.bytes), std::min<uint32_t>(key.size, QUARN_CONTAINER_KEY_MAX));
}

// One walk of the container store before the records. It maps each key to its main stream's tag,
// length and damage flag, and to the container's name, and returns STOP after each begin.
bool Source::index_containers(const quarn_table_t &table, std::map<KeyBytes, ContainerEntry> *index,
                              Failure *failure) {
    struct Ctx {
        std::map<KeyBytes, ContainerEntry> *index;
    } ctx{index};
    auto handler = [](const quarn_container_event_t *event, void *user_ctx) -> int {
        auto &c = *static_cast<Ctx *>(user_ctx);
        if (event->type != QUARN_CONTAINER_BEGIN) return QUARN_HANDLER_STOP;
        const quarn_container_t &container = *event->container;
        const KeyBytes key = key_bytes(container.key);
        // The bytes walk also passes over a key met again (its done set), so both walks use the
        // same container for a key.
        if (c.index->count(key) != 0) return QUARN_HANDLER_STOP; /* the first of a key is the one used */
        ContainerEntry entry;
        entry.main = main_stream(container);
        // main stays below 0 when no stream qualifies; set_container then counts the reference as
        // missing.
        if (entry.main >= 0) {
            const quarn_stream_t &stream = container.streams[entry.main];
            // The tag is at most 4 bytes, ending early at a NUL.
            entry.tag.assign(stream.tag, strnlen(stream.tag, 4));
            entry.size = stream.length;
            entry.damaged = stream.damaged != 0;
        }
        if (container.name) entry.name = container.name;
        c.index->emplace(key, std::move(entry));
        return QUARN_HANDLER_STOP;
    };
    const quarn_error_t code = quarn_read_containers(file_.get(), &table, handler, &ctx);
    if (code != QUARN_OK) {
        *failure = read_failure(code);
        return false;
    }
    return true;
}

namespace {

/* Everything the records walk of one table needs. */
struct WalkCtx {
    const TablePlan *plan;
    Format *format;
    const Reporter *reporter;
    // Field index to position in the plan, -1 for none, built as in plan.
    std::vector<int> slots;
    // The record being filled. After each flush it is reshaped to the plan and cleared.
    Record record;
    /* a record has begun and is not written yet: every record the library
     * hands over is written, also one without values (its cells empty) */
    bool pending = false;
    Failure failure;
    bool failed = false;
    // records is the count passed to the format; bytes is the size of the value texts before line
    // breaks are unified, for progress.
    uint64_t records = 0, bytes = 0;
    DateOrder order = DateOrder::unknown;
    // Both functions are set by export_table; they capture its locals by reference.
    std::function<void(const quarn_value_t &, Cell &)> set_container;
    /* writes a text longer than cell_characters to its file */
    size_t cell_characters = 0;
    std::function<bool(const quarn_value_t &, size_t, Cell &)> set_long_text;
    // Indexed by plan position, as are not_numbers and first_not_number.
    std::vector<uint64_t> beyond; /* per field: values past used_repetitions */
    /* per field of type number: the values that are not numbers, and the
     * first of them */
    std::vector<uint64_t> not_numbers;
    std::vector<std::string> first_not_number;
    /* the table's global values, written into every record: the fields
     * that have one, and their cells */
    std::vector<size_t> global_slots;
    // A copy of the record after the globals walk; only the global_slots fields are copied into
    // each record.
    Record globals;
    /* the ids of the records begun so far, and the file as messages name it */
    RecordIdSet ids;
    const std::string *input = nullptr;
};

/* The record's cells as the plan has them: used_repetitions per field. */
void shape_record(Record &record, const TablePlan &plan) {
    // Every field gets at least one cell, even when used_repetitions is 0 or less.
    record.fields.resize(plan.fields.size());
    for (size_t f = 0; f < plan.fields.size(); f++)
        record.fields[f].resize(static_cast<size_t>(std::max(1, plan.fields[f].used_repetitions)));
}

// Only type, text and file are reset; the cell vectors keep their sizes.
void clear_record(Record &record) {
    for (auto &cells : record.fields)
        for (Cell &cell : cells) {
            cell.type = CellType::null;
            cell.text.clear();
            cell.file.clear();
        }
}

// Writes the pending record. The stop check runs first, even with nothing pending, so every new
// row and the final call also poll for a stop. Global cells replace the record's own cells in
// their slots. Progress is reported at every 1024th record written (1024, 2048, ...), since
// records & 1023 is 0 only then.
bool flush(WalkCtx &ctx) {
    if (ctx.reporter->stopped && ctx.reporter->stopped()) {
        ctx.failure.message = "interrupted";
        ctx.failed = true;
        return false;
    }
    if (!ctx.pending) return true;
    for (size_t slot : ctx.global_slots) ctx.record.fields[slot] = ctx.globals.fields[slot];
    if (!ctx.format->pass_record(ctx.record, &ctx.failure)) {
        ctx.failed = true;
        return false;
    }
    ctx.records++;
    if ((ctx.records & 1023) == 0 && ctx.reporter->progress)
        ctx.reporter->progress(ctx.plan->table.name, ctx.records, ctx.bytes);
    // Reshaped, then cleared, ready for the next row.
    shape_record(ctx.record, *ctx.plan);
    clear_record(ctx.record);
    ctx.pending = false;
    return true;
}

// Handler for both the records walk and the globals walk. A new row flushes the previous record
// and must carry a record id not seen before in this table; a repeated id aborts the walk with its
// own message.
int walk_value(const quarn_value_t *value, void *user_ctx) {
    auto &ctx = *static_cast<WalkCtx *>(user_ctx);
    if (value->row != ctx.record.row) {
        if (!flush(ctx)) return QUARN_HANDLER_ABORT;
        if (!ctx.ids.insert(value->record_id)) {
            ctx.failure.message = *ctx.input + ": table " + quoted(ctx.plan->table.name) + " holds record id " +
                                  std::to_string(value->record_id) + " twice";
            ctx.failed = true;
            return QUARN_HANDLER_ABORT;
        }
        ctx.record.row = value->row;
        ctx.record.record_id = value->record_id;
        ctx.pending = true;
    }
    /* a record without values comes as one value of field 0, which no
     * slot holds */
    const int32_t index = value->field->index;
    if (index < 0 || static_cast<size_t>(index) >= ctx.slots.size()) return QUARN_HANDLER_CONTINUE;
    const int slot = ctx.slots[static_cast<size_t>(index)];
    if (slot < 0) return QUARN_HANDLER_CONTINUE;
    const FieldPlan &field = ctx.plan->fields[static_cast<size_t>(slot)];
    auto &cells = ctx.record.fields[static_cast<size_t>(slot)];
    // Repetitions outside 1 to used_repetitions are counted per field and dropped; the count
    // becomes a warning after the walk.
    if (value->repetition < 1 || value->repetition > field.used_repetitions) {
        ctx.beyond[static_cast<size_t>(slot)]++;
        return QUARN_HANDLER_CONTINUE;
    }
    Cell &cell = cells[static_cast<size_t>(value->repetition) - 1];
    // A value without text leaves the cell empty. A container field with a key then gets its cell
    // from the index through set_container.
    if (!value->text) {
        cell.type = CellType::null;
        cell.text.clear();
        if (value->container_key.size != 0 && field.type == CellType::container) ctx.set_container(*value, cell);
        return QUARN_HANDLER_CONTINUE;
    }
    // The bytes are counted before line breaks are unified, so progress measures the text as the
    // library handed it over.
    cell.text.assign(value->text);
    ctx.bytes += cell.text.size();
    unify_line_breaks(cell.text);
    switch (field.type) {
    case CellType::number:
        // make_canonical_number rewrites the text in place when it is a number. Otherwise the cell
        // is text, and the first such value of the field is kept for the warning.
        if (make_canonical_number(cell.text)) {
            cell.type = CellType::number;
        } else {
            cell.type = CellType::text;
            const size_t slot_index = static_cast<size_t>(slot);
            if (ctx.not_numbers[slot_index]++ == 0) ctx.first_not_number[slot_index] = cell.text;
        }
        break;
    case CellType::date:
    case CellType::time:
    case CellType::timestamp: {
        const Temporal kind = temporal_of(field.type);
        // Parsed with the table-wide order; on success the moment is stored and the text rewritten
        // in ISO form, and on failure the original text stays.
        const ParseResult parsed = parse_temporal(cell.text, kind, ctx.order);
        if (parsed.ok) {
            cell.type = field.type;
            cell.moment = parsed.value;
            iso_text(parsed.value, kind, &cell.text);
        } else {
            cell.type = CellType::text;
        }
        break;
    }
    default: cell.type = CellType::text; break;
    }
    // A text stays in its cell unless it is moved to a file just below.
    cell.file.clear();
    // Only when cell_characters is non-zero. The byte size is checked first, as a cheap filter: a
    // UTF-8 text has no more characters than bytes. A failed write aborts the walk.
    if (cell.type == CellType::text && ctx.cell_characters != 0 && cell.text.size() > ctx.cell_characters &&
        character_count(cell.text) > ctx.cell_characters && !ctx.set_long_text(*value, static_cast<size_t>(slot), cell))
        return QUARN_HANDLER_ABORT;
    return QUARN_HANDLER_CONTINUE;
}

} // namespace

// Order of steps: index the containers, name the container folders, read the globals, begin the
// table, write the globals, walk the records, flush the last record, warn per field, stream the
// container bytes, end the table.
bool Source::export_table(const TablePlan &plan, Format &format, ContainerFileSink *files,
                          const Reporter &reporter, Failure *failure) {
    const quarn_table_t &table = plan.table;
    const bool has_containers = std::any_of(plan.fields.begin(), plan.fields.end(),
                                            [](const FieldPlan &f) { return f.type == CellType::container; });
    std::map<KeyBytes, ContainerEntry> index;
    if (has_containers && !index_containers(table, &index, failure)) return false;

    /* folders of this table's files: those of the container fields first,
     * in field order; a text field's when its first long text comes */
    const bool write_files = options_.files_prefix.has_value() && files != nullptr;
    std::string table_folder;
    std::vector<std::string> field_folders(plan.fields.size());
    UniqueNames field_names("~", "");
    // Names the table folder and each field folder once, on first use. table_folders_ lives across
    // tables, so two tables keep separate folders. Container fields are named first, in field
    // order, by the loop below; text fields get names in the order their first long text comes.
    auto folder_of = [&](size_t f) -> std::string {
        if (table_folder.empty())
            table_folder = table_folders_.take(safe_file_name(table.name, "table " + std::to_string(table.index)));
        if (field_folders[f].empty())
            field_folders[f] = field_names.take(
                safe_file_name(plan.fields[f].field.name, "field " + std::to_string(plan.fields[f].field.index)));
        return table_folder + "/" + field_folders[f];
    };
    if (has_containers && write_files)
        for (size_t f = 0; f < plan.fields.size(); f++)
            if (plan.fields[f].type == CellType::container) folder_of(f);
    /* one file name per row and repetition, as container files have */
    auto file_stem = [](const quarn_value_t &value) {
        /* a global value (row 0) has one file for every record */
        std::string stem = value.row == 0 ? "globals" : std::to_string(value.row);
        // Row 12, repetition 3 gives "12-3"; a global in repetition 2 gives "globals-2".
        if (value.repetition > 1) stem += "-" + std::to_string(value.repetition);
        return stem;
    };
    std::vector<uint64_t> long_texts(plan.fields.size(), 0);

    // Each referencing cell adds its relative path. The bytes walk writes a container once, to all
    // of its paths, through one files->begin.
    std::map<KeyBytes, std::vector<std::string>> references; /* key -> file paths */
    std::set<KeyBytes> stored;                               /* keys whose bytes the format keeps */
    std::vector<uint64_t> missing(plan.fields.size(), 0);

    WalkCtx ctx;
    ctx.plan = &plan;
    ctx.format = &format;
    ctx.reporter = &reporter;
    ctx.order = order_;
    ctx.input = &display_;
    ctx.beyond.assign(plan.fields.size(), 0);
    ctx.not_numbers.assign(plan.fields.size(), 0);
    ctx.first_not_number.assign(plan.fields.size(), std::string());
    shape_record(ctx.record, plan);
    for (size_t f = 0; f < plan.fields.size(); f++) {
        const int32_t idx = plan.fields[f].field.index;
        if (idx < 0) continue;
        if (static_cast<size_t>(idx) >= ctx.slots.size()) ctx.slots.resize(static_cast<size_t>(idx) + 1, -1);
        ctx.slots[static_cast<size_t>(idx)] = static_cast<int>(f);
    }
    // A key missing from the index, or with no main stream, counts as missing and the cell stays
    // empty. A damaged container is warned about once (entry.warned) and also left empty. File
    // names: row 12 with no name and tag "JPEG" gives "12.jpg"; with a name, the stem, "_" and the
    // safe name.
    ctx.set_container = [&](const quarn_value_t &value, Cell &cell) {
        const size_t slot = static_cast<size_t>(ctx.slots[static_cast<size_t>(value.field->index)]);
        const KeyBytes key = key_bytes(value.container_key);
        const auto found = index.find(key);
        if (found == index.end() || found->second.main < 0) {
            missing[slot]++;
            return;
        }
        ContainerEntry &entry = found->second;
        if (entry.damaged) {
            if (!entry.warned)
                reporter.warn(display_ + ": table " + quoted(table.name) + ", field " + quoted(value.field->name) +
                              ", row " + std::to_string(value.row) + ": the container is damaged and was skipped");
            entry.warned = true;
            return;
        }
        cell.type = CellType::container;
        cell.container.key = value.container_key;
        cell.container.tag = entry.tag;
        cell.container.size = entry.size;
        cell.container.name = entry.name;
        cell.container.path.clear();
        if (write_files) {
            std::string file = file_stem(value);
            file += entry.name.empty() ? "." + tag_extension(entry.tag) : "_" + safe_file_name(entry.name, "file");
            const std::string relative = folder_of(slot) + "/" + file;
            cell.container.path = *options_.files_prefix + "/" + relative;
            references[key].push_back(relative);
        }
        if (format.stores_containers()) stored.insert(key);
    };

    // cell_characters is set only when files are written, so set_long_text, which uses files, is
    // never reached without a sink.
    if (write_files) ctx.cell_characters = options_.cell_characters;
    // Writes the whole text as one piece to the field's folder as stem.txt; the cell then keeps
    // the path instead of the text.
    ctx.set_long_text = [&](const quarn_value_t &value, size_t slot, Cell &cell) {
        const std::string relative = folder_of(slot) + "/" + file_stem(value) + ".txt";
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(cell.text.data()), cell.text.size());
        if (!files->begin({relative}, &ctx.failure) || !files->piece(bytes, &ctx.failure) ||
            !files->end(&ctx.failure)) {
            ctx.failed = true;
            return false;
        }
        cell.file = *options_.files_prefix + "/" + relative;
        cell.text.clear();
        long_texts[slot]++;
        return true;
    };

    /* The global values, converted as the records' values are (row 0
     * never starts a record). The records of a format that keeps
     * container bytes in its cells leave a global container out: one
     * copy, with the globals, rather than one per record. */
    if (plan.globals) {
        // The globals pass through walk_value like record values. The record filled this way is
        // copied to ctx.globals and then cleared.
        const quarn_error_t code = quarn_read_globals(file_.get(), &table, walk_value, &ctx);
        if (ctx.failed) {
            *failure = ctx.failure;
            return false;
        }
        if (code != QUARN_OK) {
            *failure = read_failure(code);
            return false;
        }
        ctx.globals = ctx.record;
        clear_record(ctx.record);
        // global_slots takes every field with a non-null global cell, except container fields when
        // the format stores container bytes.
        for (size_t f = 0; f < plan.fields.size(); f++) {
            const auto &cells = ctx.globals.fields[f];
            const bool held =
                std::any_of(cells.begin(), cells.end(), [](const Cell &c) { return c.type != CellType::null; });
            if (held && !(plan.fields[f].type == CellType::container && format.stores_containers()))
                ctx.global_slots.push_back(f);
        }
    }

    // begin_table must come before write_globals, which comes before any record; progress starts
    // at zero.
    if (!format.begin_table(plan, failure)) return false;
    if (plan.globals && !format.write_globals(ctx.globals, failure)) return false;
    if (reporter.progress) reporter.progress(table.name, 0, 0);
    const quarn_error_t code = quarn_read_records(file_.get(), &table, walk_value, &ctx);
    if (ctx.failed) {
        *failure = ctx.failure;
        return false;
    }
    if (code != QUARN_OK) {
        *failure = read_failure(code);
        return false;
    }
    // Losses are read after the records walk and kept per table name only when something was lost.
    quarn_read_losses_t losses;
    quarn_get_read_losses(file_.get(), &losses);
    if (losses.blocks_skipped != 0 || losses.records_incomplete != 0)
        losses_[table.name] = {losses.blocks_skipped, losses.records_incomplete};
    // The final flush writes the last pending record and polls for a stop once more.
    if (!flush(ctx)) {
        *failure = ctx.failure;
        return false;
    }
    if (reporter.progress) reporter.progress(table.name, ctx.records, ctx.bytes);

    for (size_t f = 0; f < plan.fields.size(); f++) {
        const std::string where = display_ + ": table " + quoted(table.name) + ", field " + quoted(plan.fields[f].field.name);
        if (ctx.not_numbers[f] == 1)
            reporter.warn(where + ": 1 value is not a number and stayed text (first: " +
                          quoted(ctx.first_not_number[f]) + ")");
        else if (ctx.not_numbers[f] != 0)
            reporter.warn(where + ": " + std::to_string(ctx.not_numbers[f]) +
                          " values are not numbers and stayed text (first: " + quoted(ctx.first_not_number[f]) + ")");
        if (ctx.beyond[f] != 0)
            reporter.warn(where + ": " + std::to_string(ctx.beyond[f]) +
                          " values of repetitions the field does not declare were left out");
        // Notes fall back to warnings when the reporter has no note function.
        const auto &note = reporter.note ? reporter.note : reporter.warn;
        if (long_texts[f] == 1)
            note(where + ": 1 text longer than a cell holds was written to a file");
        else if (long_texts[f] != 0)
            note(where + ": " + std::to_string(long_texts[f]) + " texts longer than a cell holds were written to files");
        if (missing[f] != 0)
            reporter.warn(where + ": " + std::to_string(missing[f]) +
                          " references to containers that the file does not hold were left empty");
    }

    // The bytes walk runs only when a file or the format wants some container's bytes.
    if (!references.empty() || !stored.empty()) {
        struct BytesCtx {
            const std::map<KeyBytes, std::vector<std::string>> *references;
            const std::set<KeyBytes> *stored;
            ContainerFileSink *files;
            Format *format;
            int main = -1;
            bool to_files = false, to_format = false;
            Failure failure;
            bool failed = false;
            uint64_t bytes = 0;
            std::set<KeyBytes> done; /* a key met again in the store is passed over */
            bool (*stopped)() = nullptr;
        } bytes_ctx{&references, &stored, files, &format, -1, false, false, {}, false, 0, {}, reporter.stopped};
        auto handler = [](const quarn_container_event_t *event, void *user_ctx) -> int {
            auto &c = *static_cast<BytesCtx *>(user_ctx);
            const quarn_container_t &container = *event->container;
            if (c.stopped && c.stopped()) {
                c.failure.message = "interrupted";
                c.failed = true;
                return QUARN_HANDLER_ABORT;
            }
            if (event->type == QUARN_CONTAINER_BEGIN) {
                const KeyBytes key = key_bytes(container.key);
                const auto refs = c.references->find(key);
                c.to_files = refs != c.references->end();
                c.to_format = c.stored->count(key) != 0;
                c.main = main_stream(container);
                // A key met again in the store is not written a second time.
                if (!c.done.insert(key).second) c.to_files = c.to_format = false;
                // Containers with no main stream, a damaged main stream or no taker get STOP and
                // no bytes.
                if (c.main < 0 || container.streams[c.main].damaged || (!c.to_files && !c.to_format)) {
                    c.to_files = c.to_format = false;
                    return QUARN_HANDLER_STOP;
                }
                if (c.to_files && !c.files->begin(refs->second, &c.failure)) return c.failed = true, QUARN_HANDLER_ABORT;
                if (c.to_format && !c.format->begin_container(container.key, container.streams[c.main].length, &c.failure))
                    return c.failed = true, QUARN_HANDLER_ABORT;
                return QUARN_HANDLER_CONTINUE;
            }
            if (event->type == QUARN_CONTAINER_DATA) {
                // Only the main stream's bytes are passed on; other streams' data is ignored.
                if (static_cast<int>(event->stream) != c.main) return QUARN_HANDLER_CONTINUE;
                const std::span<const uint8_t> piece(event->bytes.start, static_cast<size_t>(event->bytes.size));
                c.bytes += piece.size();
                if (c.to_files && !c.files->piece(piece, &c.failure)) return c.failed = true, QUARN_HANDLER_ABORT;
                if (c.to_format && !c.format->container_piece(event->offset, piece, &c.failure))
                    return c.failed = true, QUARN_HANDLER_ABORT;
                return QUARN_HANDLER_CONTINUE;
            }
            // Any other event ends the container: both targets are closed, and the flags are reset
            // for the next container.
            if (c.to_files && !c.files->end(&c.failure)) return c.failed = true, QUARN_HANDLER_ABORT;
            if (c.to_format && !c.format->end_container(&c.failure)) return c.failed = true, QUARN_HANDLER_ABORT;
            c.to_files = c.to_format = false;
            return QUARN_HANDLER_CONTINUE;
        };
        const quarn_error_t rc = quarn_read_containers(file_.get(), &table, handler, &bytes_ctx);
        if (bytes_ctx.failed) {
            *failure = bytes_ctx.failure;
            return false;
        }
        if (rc != QUARN_OK) {
            *failure = read_failure(rc);
            return false;
        }
    }
    // end_table comes after the bytes walk, so a format that stores containers has received them
    // all before the table closes.
    return format.end_table(failure);
}

} // namespace qexport
