/*
 * source.h: the reading side of quarn export. It opens the database file,
 * plans each table (its fields, how many repetitions each really uses, how
 * its values are typed, the file's date order), and walks the records and
 * the container store, handing records and container bytes to a Format.
 * It knows the library and nothing of output formats.
 *
 * The work per table: a scan of the records only where the plan needs one
 * (a field declared with repetitions, or date, time and timestamp fields
 * whose conversion is decided for the whole field before anything is
 * written), one look at the container store where the table has container
 * fields (each container's streams and name, no bytes), the table's
 * global values (read in the plan and again before the records, which
 * each get them), the records walk, and a second walk of the container
 * store that hands over the bytes of the referenced containers. Memory holds one record, the container index
 * and the references of one table: never a value's worth of bytes beyond
 * what the library hands out.
 */
#ifndef QUARN_EXPORT_SOURCE_H
#define QUARN_EXPORT_SOURCE_H

#include "format.h"
#include "names.h"
#include "quarn.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qexport {

/* Where messages go: warnings (one line each, without "quarn: ") and the
 * progress display. */
struct Reporter {
    /* a loss or a demotion, which --strict makes the export's failure */
    std::function<void(const std::string &)> warn;
    /* what the export did that loses nothing (a text written whole to a
     * file), shown as the warnings are; null: warn takes it */
    std::function<void(const std::string &)> note;
    /* polled during the walks; true ends them as a failure "interrupted" */
    bool (*stopped)() = nullptr;
    /* table name, records done so far, bytes of values handed over */
    std::function<void(const char *, uint64_t, uint64_t)> progress;
};

/* Receives the bytes of each referenced container's main stream: the files
 * written beside the output. */
class ContainerFileSink {
  public:
    virtual ~ContainerFileSink() = default;
    /* paths: relative to the files folder, one per reference */
    virtual bool begin(const std::vector<std::string> &paths, Failure *failure) = 0;
    virtual bool piece(std::span<const uint8_t> bytes, Failure *failure) = 0;
    virtual bool end(Failure *failure) = 0;
};

struct SourceOptions {
    bool text = false;      /* no conversions: values as the library hands them */
    /* The date order every date and timestamp of the file is read in
     * (--date-order); unknown: the order the file's values show. */
    DateOrder date_order = DateOrder::unknown;
    bool record_id = false; /* a first column record_id */
    /* A number field becomes numbers only when every value of it is a
     * number (canonical_number); one other value keeps the whole field as
     * text, with a warning (for formats whose columns have one type:
     * PostgreSQL). Otherwise each value that is no number stays text, and
     * one warning per field counts them. */
    bool numbers_by_field = false;
    /* Container cells get a path: the files folder as seen from the
     * output's folder ("out.json_files", "files"); empty: no files. */
    std::optional<std::string> files_prefix;
    /* Texts longer than this many characters (0: no limit) are written
     * whole into the files folder as TABLE/FIELD/ROW.txt (ROW-r.txt for
     * repetition r), beside the container files, and the cell gets the
     * file's path (Cell::file), with one warning per field counting them.
     * Needs files_prefix. */
    size_t cell_characters = 0;
};

/* What the library's error numbers mean to a user: "not a FileMaker
 * database file", "is damaged: block 812 ends inside a chunk", ... (the
 * text after "quarn: NAME"; it starts with ": " or " "). block is where a
 * walk failed (quarn_failed_block), 0 for a failure of the open, which
 * names no block. */
std::string describe_error(quarn_error_t error, int32_t block = 0);

/* What one entry of a file's damage list means to a user: "holds a chunk
 * of an unknown kind (code 0x9c) at offset 112", "is missing: the file is
 * cut short (blocks 12 to 20)", ... (without the block's number). */
std::string describe_damage(const quarn_damage_t &damage);

/* The main stream of a container: the first present of FILE, PDF, PNGf,
 * JPEG, GIFf, BMPf, SVG, PICT, then any other, never SIZE, FNAM, DPI_ or
 * FRM#. -1 when there is none. */
int main_stream(const quarn_container_t &container);

/* The file name extension for a stream tag ("jpg" for JPEG, ...). */
std::string tag_extension(std::string_view tag);

/* A stream tag without its trailing spaces ("PDF "  -> "PDF"). */
std::string tag_text(std::string_view tag);

/* The record ids of one table met so far, to tell a record whose id was
 * met before (the file's keys are then not what the reader believes, and
 * an export would hold two rows under one key). Kept as runs of
 * consecutive ids: the ids of a sound file ascend, with gaps where records
 * were deleted, so a table costs one run per gap whatever its size, and
 * an id that ascends is checked against the last run alone. Ids in any
 * other order are checked and kept all the same. */
class RecordIdSet {
  public:
    /* Adds id; false when it was there already. */
    bool insert(uint64_t id);
    /* Runs of consecutive ids kept. */
    size_t runs() const { return runs_.size(); }

  private:
    std::map<uint64_t, uint64_t> runs_; /* first id -> last id */
};

/* What a salvaged export could not read of one table. */
struct TableLosses {
    uint64_t blocks_skipped = 0;
    uint64_t records_incomplete = 0;
};

class Source {
  public:
    /* Opens the file; on failure *error holds the message after "quarn: ".
     * With salvage the file is opened as damaged files are (a cut file
     * with the sectors it has) and every walk passes over what it cannot
     * read. */
    bool open(const std::string &path, std::string *error, bool salvage = false);

    /* As open, over size bytes at data (copied by the library), which
     * messages call display. */
    bool open_buffer(const void *data, size_t size, const std::string &display, std::string *error,
                     bool salvage = false);

    /* The library's error number of a failed open (0 when the open failed
     * before the library was asked, or succeeded). */
    quarn_error_t open_error() const { return open_error_; }

    /* A failure so far was the file's damage, which --salvage reads past. */
    bool damage_failed() const { return damage_failed_; }
    /* With salvage: the file's damage list, and per table name the losses
     * of its records walk. */
    quarn_file_t *handle() const { return file_.get(); }
    const std::map<std::string, TableLosses> &losses() const { return losses_; }

    const std::string &display_name() const { return display_; }
    const FileFacts &facts() const { return facts_; }
    const quarn_table_array_t &tables() const { return *tables_; }

    /* Plans the tables: fields, used repetitions, date order (options'
     * when given, else what the values show), field types.
     * Prints a warning for every table without a name in the file (the
     * library lists it as "table_" and its key) and every field that
     * keeps its text. Needs a pass over the records of some tables (see above);
     * all_tables are looked at for the date order when the selected tables
     * do not decide it. */
    bool plan(const std::vector<const quarn_table_t *> &selected, const SourceOptions &options,
              const Reporter &reporter, std::vector<TablePlan> *plans, Failure *failure);

    /* The file's date order found by plan. */
    DateOrder date_order() const { return order_; }

    /* Takes the options and date order of an earlier plan of the same file
     * (made by another Source), so that export_table follows that plan
     * without planning again. */
    void adopt_plan(const SourceOptions &options, DateOrder order) {
        options_ = options;
        order_ = order;
    }

    /* Walks one planned table into format (begin_table .. end_table),
     * writing container files through files when given. */
    bool export_table(const TablePlan &plan, Format &format, ContainerFileSink *files,
                      const Reporter &reporter, Failure *failure);

    /* Counts the records (every one the file holds, by quarn_count_records)
     * and containers of a table (for quarn info). */
    bool count(const quarn_table_t &table, uint64_t *records, uint64_t *containers, Failure *failure);

    /* Counts the records of a table only (a walk of its values without
     * their conversion), for the progress line's share of the input. */
    bool count_records(const quarn_table_t &table, uint64_t *records, Failure *failure);

    /* The fields of a table. */
    quarn::FieldsPtr fields(const quarn_table_t &table, Failure *failure);

    /* The file's design (quarn_read_design). *design receives what was
     * read also when the walk failed; false then, with *failure set as a
     * failed read sets it (and damage_failed()). */
    bool design(quarn::DesignPtr *design, Failure *failure);

  private:
    struct ContainerEntry {
        int main = -1;     /* index of the main stream; -1: none */
        std::string tag;
        uint64_t size = 0;
        std::string name;
        bool damaged = false; /* the main stream is damaged */
        bool warned = false;
    };
    using KeyBytes = std::string;
    static KeyBytes key_bytes(const quarn_container_key_t &key);
    bool index_containers(const quarn_table_t &table, std::map<KeyBytes, ContainerEntry> *index,
                          Failure *failure);
    Failure read_failure(quarn_error_t error) const;

    bool list_tables(std::string *error);

    std::string display_;
    quarn_error_t open_error_ = QUARN_OK;
    mutable bool damage_failed_ = false;
    std::map<std::string, TableLosses> losses_;
    quarn::FilePtr file_;
    quarn::TablesPtr tables_;
    FileFacts facts_;
    SourceOptions options_;
    DateOrder order_ = DateOrder::unknown;
    UniqueNames table_folders_{"~", ""};
};

} // namespace qexport

#endif
