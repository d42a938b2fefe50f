/*
 * progress.h: the progress line of a long export on a terminal: which
 * table of how many is being read, its records so far, the share of the
 * input's records done, the rate in MB/s of the values handed over and the
 * time left, on one line of standard error redrawn at most five times a
 * second ("\r", the line, then "clear to end of line"). The line is made
 * to fit the terminal's width at each redraw, so that it never wraps into
 * a trail of lines when the window is narrow: the least needed parts go
 * first. While a workbook is compressed and written at the end, the line
 * says so. Cleared before every message and at the end; disabled, it
 * prints nothing.
 */
#ifndef QUARN_EXPORT_PROGRESS_H
#define QUARN_EXPORT_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qexport {

/* What one drawing of the line shows. */
struct ProgressState {
    std::string table;
    size_t table_number = 0; /* 1-based */
    size_t tables = 0;
    uint64_t records = 0;    /* of this table so far */
    double fraction = -1;    /* of the input's records done, 0 to 1; < 0: unknown */
    double rate = -1;        /* MB/s; < 0: unknown */
    double seconds_left = -1; /* < 0: unknown */
    bool writing_workbook = false;
};

/* The line for state, at most width - 1 columns wide (a line that reaches
 * the last column makes some terminals wrap): in full "table 2 of 5,
 * Orders: 59,392 records, 47%, 35.8 MB/s, 0:42 left"; narrower, the rate,
 * then the records go, the table count becomes "2/5", the table's name is
 * shortened in the middle, then dropped; whatever still does not fit is
 * cut. Wide characters (CJK) count two columns. */
std::string progress_line(const ProgressState &state, size_t width);

/* Time left as the line shows it: "0:42", "12:05", "1:02:03". */
std::string clock_text(double seconds);

/* Columns that text takes on a terminal. */
size_t display_width(const std::string &text);

class Progress {
  public:
    explicit Progress(bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()) {}
    ~Progress() { clear(); }
    /* The tables to come, with their records (0 where unknown: the share
     * then counts them as empty). */
    void plan(const std::vector<uint64_t> &records);
    /* Table k (0-based) of the plan starts. */
    void begin_table(size_t k);
    void update(const char *table, uint64_t records, uint64_t bytes);
    /* The last step, the workbook's writing, has begun: shown at once. */
    void writing_workbook();
    /* Removes the line (before a message, and at the end). */
    void clear();

  private:
    void draw(const ProgressState &state);

    bool enabled_;
    bool shown_ = false;
    std::vector<uint64_t> planned_;
    uint64_t planned_total_ = 0, done_before_ = 0;
    size_t table_ = 0, drawn_table_ = 0;
    uint64_t total_before_ = 0, last_bytes_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
};

} // namespace qexport

#endif
