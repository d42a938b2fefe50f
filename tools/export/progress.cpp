/*
 * progress.cpp: the progress line (progress.h).
 */
#include "progress.h"

#include "file_header.h"
#include "names.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qexport {

namespace {

/* Whether a character takes two columns: the East Asian wide and full-width
 * blocks. */
bool wide(uint32_t c) {
    // Code points outside these ranges, combining and zero-width ones included, count as one
    // column.
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

/* The characters of text as (start, columns). */
struct Glyph {
    size_t start, columns;
};

std::vector<Glyph> glyphs(const std::string &text) {
    std::vector<Glyph> out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The byte count comes from the lead byte alone. A stray continuation byte (0x80 to 0xBF)
        // counts as a one-byte character, and continuation bytes are not checked.
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (i + length > text.size()) length = text.size() - i;
        // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. For "é" (C3 A9) that gives (0x03 << 6) | 0x29 = 0xE9.
        uint32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (size_t k = 1; k < length; k++) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        /* control characters would move the cursor: the name shows them as one column of "?" */
        out.push_back({i, wide(code) ? 2u : 1u});
        i += length;
    }
    return out;
}

/* text cut to at most columns columns, at a character boundary. */
std::string cut_columns(const std::string &text, size_t columns) {
    size_t used = 0;
    for (const Glyph &g : glyphs(text)) {
        // Stops before the first character that would overflow, so a two-column character at the
        // limit is left out whole: "日本" cut to 3 columns gives "日".
        if (used + g.columns > columns) return text.substr(0, g.start);
        used += g.columns;
    }
    return text;
}

/* text within columns: its start and end joined by "…". */
std::string shorten_columns(const std::string &text, size_t columns) {
    if (display_width(text) <= columns) return text;
    // Under 3 columns there is no room for a head, "…" and a tail.
    if (columns < 3) return cut_columns(text, columns);
    const std::vector<Glyph> all = glyphs(text);
    // One column goes to "…" and the tail gets the smaller half of the rest: at 10 columns, 5 of
    // head and 4 of tail, as in "abcde…wxyz".
    const size_t tail_room = (columns - 1) / 2, head_room = columns - 1 - tail_room;
    const std::string head = cut_columns(text, head_room);
    size_t used = 0, from = text.size();
    // Walks back from the last character while the tail still fits; if not even the last one fits,
    // from stays at the end and the tail is empty.
    for (size_t g = all.size(); g-- > 0;) {
        if (used + all[g].columns > tail_room) break;
        used += all[g].columns;
        from = all[g].start;
    }
    return head + "\u2026" + text.substr(from);
}

/* A table name as one line: control characters (a line break in a name)
 * would move the cursor. */
std::string printable(const std::string &name) {
    std::string out;
    // Only bytes below 0x20 and DEL are replaced; the bytes of multibyte UTF-8 characters pass
    // through unchanged.
    for (char c : name) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    return out;
}

} // namespace

size_t display_width(const std::string &text) {
    size_t columns = 0;
    for (const Glyph &g : glyphs(text)) columns += g.columns;
    return columns;
}

std::string clock_text(double seconds) {
    // Negative seconds show as 0:00 and the rest round to the nearest second: 65 gives "1:05", and
    // 3725.4 gives "1:02:05".
    const long total = seconds < 0 ? 0 : static_cast<long>(std::lround(seconds));
    char text[32];
    if (total >= 3600)
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

std::string progress_line(const ProgressState &state, size_t width) {
    // One column fewer than the terminal has, so the line stops short of its last column; a width
    // of 0 or 1 leaves no room.
    const size_t room = width > 1 ? width - 1 : 0;
    if (state.writing_workbook) return cut_columns("writing the workbook\u2026", room);

    const std::string name = printable(state.table);
    const std::string count_long =
        "table " + std::to_string(state.table_number) + " of " + std::to_string(state.tables);
    const std::string count_short = std::to_string(state.table_number) + "/" + std::to_string(state.tables);
    const std::string records = thousands(state.records) + (state.records == 1 ? " record" : " records");
    std::string share;
    // Floored and capped, so 0.999 shows "99%" and "100%" appears only once the fraction reaches
    // 1; a negative fraction shows no share.
    if (state.fraction >= 0) share = std::to_string(static_cast<int>(std::floor(std::min(state.fraction, 1.0) * 100))) + "%";
    std::string rate;
    if (state.rate >= 0) {
        char text[32];
        snprintf(text, sizeof text, "%.1f MB/s", state.rate);
        rate = text;
    }
    const std::string left = state.seconds_left >= 0 ? clock_text(state.seconds_left) + " left" : "";

    /* the figures after the name, with the least needed dropped first */
    auto figures = [&](bool with_records, bool with_rate) {
        std::string out;
        const std::string *parts[] = {with_records ? &records : nullptr, &share, with_rate ? &rate : nullptr, &left};
        for (const std::string *part : parts) {
            if (!part || part->empty()) continue;
            out += (out.empty() ? "" : ", ") + *part;
        }
        return out;
    };
    /* "table 2 of 5, Orders: …" or "2/5 Orders: …" */
    auto line = [&](const std::string &count, const std::string &shown_name, const std::string &after) {
        std::string out = count;
        // The separator depends on which string count is by address, so only count_long itself is
        // followed by ", ".
        if (!shown_name.empty()) out += (&count == &count_long ? ", " : " ") + shown_name;
        if (!after.empty()) out += (shown_name.empty() ? " " : ": ") + after;
        return out;
    };
    // Tries the fullest line first, then drops the rate, then the record count, then shortens the
    // count to the "2/5" form; the first line that fits is used.
    for (const auto &[with_records, with_rate, count] :
         {std::tuple{true, true, &count_long}, std::tuple{true, false, &count_long},
          std::tuple{false, false, &count_long}, std::tuple{false, false, &count_short}}) {
        const std::string candidate = line(*count, name, figures(with_records, with_rate));
        if (display_width(candidate) <= room) return candidate;
    }
    /* the name shortened, as long as at least a few of its characters show */
    const std::string after = figures(false, false);
    // Measured with the one-column name "x" less that column, fixed is what the line needs besides
    // the name; with room 40 and fixed 30 the name is shortened to 10 columns.
    const size_t fixed = display_width(line(count_short, "x", after)) - 1;
    if (fixed + 6 <= room) return line(count_short, shorten_columns(name, room - fixed), after);
    // With fewer than 6 columns left for the name, it is left out and the rest is cut to fit.
    return cut_columns(line(count_short, "", after), room);
}

void Progress::plan(const std::vector<uint64_t> &records) {
    planned_ = records;
    planned_total_ = 0;
    for (uint64_t n : records) planned_total_ += n;
}

void Progress::begin_table(size_t k) {
    done_before_ = 0;
    // done_before_ sums the planned records of the tables before k; a k past the plan sums them
    // all.
    for (size_t t = 0; t < k && t < planned_.size(); t++) done_before_ += planned_[t];
    table_ = k;
    // Adds the previous table's last byte count, since update's bytes are taken as the current
    // table's own; begin_table has to come before a table's first update.
    total_before_ += last_bytes_;
    last_bytes_ = 0;
}

void Progress::update(const char *table, uint64_t records, uint64_t bytes) {
    if (!enabled_) return;
    // Kept before the throttle below, so that begin_table adds the latest count even when it was
    // not drawn.
    last_bytes_ = bytes;
    const auto now = std::chrono::steady_clock::now();
    /* a table's start is shown at once, its records at most five times a
     * second */
    if (shown_ && drawn_table_ == table_ && now - last_ < std::chrono::milliseconds(200)) return;
    drawn_table_ = table_;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    ProgressState state;
    state.table = table;
    state.table_number = table_ + 1;
    state.tables = planned_.empty() ? 1 : planned_.size();
    state.records = records;
    // Megabytes of 10^6 bytes per second since start_, over all tables so far.
    state.rate = seconds > 0 ? static_cast<double>(total_before_ + bytes) / 1e6 / seconds : 0.0;
    if (planned_total_ > 0) {
        // The records are capped at the table's planned count so a table never counts past its
        // share: with plans of 100 and 300 and 150 records into the second, (100 + 150) / 400
        // shows 62%.
        const uint64_t here = table_ < planned_.size() ? std::min(records, planned_[table_]) : 0;
        state.fraction = static_cast<double>(done_before_ + here) / static_cast<double>(planned_total_);
    } else if (!planned_.empty()) {
        state.fraction = static_cast<double>(table_) / static_cast<double>(planned_.size());
    }
    /* a guess needs something to go on: a second and a percent */
    if (state.fraction >= 0.01 && seconds >= 1.0) state.seconds_left = seconds * (1.0 - state.fraction) / state.fraction;
    draw(state);
}

void Progress::writing_workbook() {
    if (!enabled_) return;
    ProgressState state;
    state.writing_workbook = true;
    draw(state);
}

void Progress::draw(const ProgressState &state) {
    struct winsize size = {};
    // Falls back to 80 columns when standard error is not a terminal or reports no width.
    const size_t width = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    // "\r" returns to the line's start, and "\033[K" erases whatever a longer earlier line left to
    // the right.
    fprintf(stderr, "\r%s\033[K", progress_line(state, width).c_str());
    fflush(stderr);
    shown_ = true;
}

void Progress::clear() {
    if (!shown_) return;
    // Leaves the cursor at the start of an empty line, so the next message does not follow the
    // progress text.
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
}

} // namespace qexport
