/*
 * summary.h: the run summary of quarn export (--summary PATH), for
 * pipelines: one JSON document with the run's status, its inputs and the
 * outputs put in place, and per export its tables with the records and
 * values written, every warning and, for a salvaged file, what was lost. Each export's part is JSON of its own,
 * so that a batch's children hand theirs to the parent as text.
 */
#ifndef QUARN_EXPORT_SUMMARY_H
#define QUARN_EXPORT_SUMMARY_H

#include <cstdint>
#include <string>
#include <vector>

namespace qexport {

/* What one export did. */
struct ExportSummary {
    struct Table {
        std::string name;
        uint64_t records = 0; /* records written */
        uint64_t values = 0;  /* cells written that hold a value */
        /* --salvage on a damaged file: the table's blocks passed over, and
         * its records that may lack values that were in them */
        uint64_t blocks_skipped = 0;
        uint64_t records_incomplete = 0;
    };
    std::string input, output;       /* as given */
    std::vector<std::string> written; /* put in place: the output, its files folder */
    std::vector<Table> tables;        /* as far as the export came */
    std::vector<std::string> warnings; /* each as shown, without "quarn: " */
    /* --salvage: what was lost (the damaged blocks and the tables' losses),
     * each line as shown, without "quarn: "; empty when nothing was */
    std::vector<std::string> losses;
    std::string error;                /* the failure's message; empty when none */
    int status = 0;
};

/* One export's part of the summary, a JSON object. */
std::string summary_json(const ExportSummary &summary);

/* Reads back what summary_json wrote; false when text is not that. */
bool read_summary_json(const std::string &text, ExportSummary *summary);

/* Whether path can take the summary (not a folder, a FileMaker database,
 * a socket); false with *error set (the message after "quarn: "). */
bool check_summary_path(const std::string &path, std::string *error);

/* Writes the document {"status", "inputs", "outputs", "exports"} to path:
 * a file through a temporary name and a rename (an earlier summary is
 * replaced), a character device or FIFO straight through. False with
 * *error set when it cannot be written. */
bool write_summary(const std::string &path, int status, const std::vector<ExportSummary> &exports,
                   std::string *error);

} // namespace qexport

#endif
