/*
 * quarn_module.cpp: the native part of the Python package quarn. It reads
 * through the export's reading side (qexport::Source), so that a record
 * comes to Python with exactly the names, repetitions, types and global
 * values that `quarn export --to json` writes for it, and turns its cells
 * into Python objects with the CPython API directly (the per-value work,
 * where pybind11's conversions would cost more than the reading).
 *
 * Walks are push-based (the library calls back per value), and Python pulls
 * records one at a time. A walk therefore runs in a producer thread of its
 * own, with a file handle of its own, filling batches of records in a
 * compact C++ form (no Python objects, so without the GIL, and in
 * parallel with the interpreter building the previous batch's objects);
 * at most kQueued batches wait, so memory stays bounded whatever the
 * table's size. The consumer waits with the GIL released, waking to let
 * Ctrl-C through. Closing a walk (the generator closed, broken out of or
 * collected) cancels it: the producer's next record or scan step ends the
 * library's walk, and the thread is joined. A resumable walk would need
 * the library's walks to stop and resume in the middle, which they cannot.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>
#include <datetime.h>

#include "export.h"
#include "format.h"
#include "json_values.h"
#include "names.h"
#include "quarn.h"
#include "source.h"
#include "summary.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace py = pybind11;
using namespace qexport;

namespace {

/* ------------------------------------------------------------------ */
/* Errors                                                              */
/* ------------------------------------------------------------------ */

/* The exception classes, defined in Python (quarn/__init__.py) and handed
 * over by _set_errors. */
struct ErrorClasses {
    // One member per ErrorKind except general, which uses base; each member stays a null object
    // until _set_errors assigns it from the dict the package passes in.
    py::object base, not_a_database, damaged, truncated, unsupported, open_error, unknown_table, closed;
};
// Every call returns the same instance; _set_errors writes into it and class_of reads it, both
// with the GIL held.
ErrorClasses *errors() {
    static ErrorClasses *classes = new ErrorClasses(); /* lives as long as the interpreter */
    return classes;
}

/* What a failure is, for the exception class. */
enum class ErrorKind { general, not_a_database, damaged, truncated, unsupported, open, unknown_table, closed };

// A failure held without Python objects, so a producer thread can build one without the GIL and
// hand it over through Channel::finish; raise turns it into an exception later, on the Python
// side.
struct QuarnError {
    ErrorKind kind;
    std::string message;
};

// Picks the class in two fallback steps: a kind with no class of its own (general), or one whose
// class is unset or None, gets base, and with base unset too it gets RuntimeError; example:
// ErrorKind::closed before _set_errors ran gives RuntimeError.
py::object class_of(ErrorKind kind) {
    ErrorClasses &c = *errors();
    py::object chosen;
    switch (kind) {
    case ErrorKind::not_a_database: chosen = c.not_a_database; break;
    case ErrorKind::damaged: chosen = c.damaged; break;
    case ErrorKind::truncated: chosen = c.truncated; break;
    case ErrorKind::unsupported: chosen = c.unsupported; break;
    case ErrorKind::open: chosen = c.open_error; break;
    case ErrorKind::unknown_table: chosen = c.unknown_table; break;
    case ErrorKind::closed: chosen = c.closed; break;
    default: break;
    }
    if (!chosen || chosen.is_none()) chosen = c.base;
    if (!chosen || chosen.is_none()) chosen = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    return chosen;
}

/* The kind of the library's error number. */
ErrorKind kind_of_code(quarn_error_t code) {
    // Several codes share one kind, and any code not listed here, QUARN_OK included, becomes
    // general.
    switch (code) {
    case QUARN_ERROR_OPEN:
    case QUARN_ERROR_SEEK: return ErrorKind::open;
    case QUARN_ERROR_READ:
    case QUARN_ERROR_BAD_MAGIC: return ErrorKind::not_a_database;
    case QUARN_ERROR_BAD_BLOCK:
    case QUARN_ERROR_BAD_SECTOR_COUNT:
    case QUARN_ERROR_INCOMPLETE_CHUNK:
    case QUARN_ERROR_UNRECOGNIZED_CODE: return ErrorKind::damaged;
    case QUARN_ERROR_RECORD_KEY: return ErrorKind::unsupported;
    default: return ErrorKind::general;
    }
}

/* The kind of a walk's failure, from what the reading side knows. */
ErrorKind kind_of_failure(const Source &source, const std::string &message) {
    // The message text is tested before damage_failed, so an unreadable record key is reported as
    // unsupported even when the source also counted damage; only then does damage decide between
    // damaged and general.
    if (message.find("keyed in a form this version cannot read") != std::string::npos) return ErrorKind::unsupported;
    if (source.damage_failed()) return ErrorKind::damaged;
    return ErrorKind::general;
}

/* Text for Python: the library hands over UTF-8, but a damaged header's
 * bytes are whatever they are, and become U+FFFD rather than an error. */
py::str text_of(const std::string &text) {
    // The "replace" handler turns each invalid byte sequence into U+FFFD, so decoding fails only
    // when Python cannot build the object, and that error is rethrown as the pending Python error.
    PyObject *object = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!object) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(object);
}

// Sets an exception of the kind's class with the decoded message as its argument, then throws
// error_already_set for pybind11 to pass on; it builds Python objects, so the GIL must be held.
[[noreturn]] void raise(const QuarnError &error) {
    py::object cls = class_of(error.kind);
    PyErr_SetObject(cls.ptr(), text_of(error.message).ptr());
    throw py::error_already_set();
}

/* ------------------------------------------------------------------ */
/* The input, shared by every handle opened on it                      */
/* ------------------------------------------------------------------ */

struct Input {
    std::string path;                       /* when opened by path */
    // Open reads from data when it is set and from path otherwise, so only one of the two is in
    // use for a given input.
    std::shared_ptr<const std::string> data; /* when opened from bytes */
    std::string display;                    /* the file as messages name it */
    // Passed to every open, so each handle of one database is opened with the same salvage
    // setting.
    bool salvage = false;
    // The date order the caller chose; unknown when none was given.
    DateOrder order = DateOrder::unknown;

    /* Opens source on the input; false with *error set. */
    bool open(Source &source, QuarnError *error) const {
        std::string message;
        // The buffer form passes a pointer into the string data holds, which the shared_ptr keeps
        // alive for as long as the Input exists.
        const bool ok = data ? source.open_buffer(data->data(), data->size(), display, &message, salvage)
                             : source.open(path, &message, salvage);
        if (ok) return true;
        const quarn_error_t code = source.open_error();
        // A failed open that left the library's code at QUARN_OK counts as an open error;
        // otherwise the code picks the kind.
        ErrorKind kind = code == QUARN_OK ? ErrorKind::open : kind_of_code(code);
        // The message decides over the code for truncation, so a short file reads as truncated
        // whatever code the library reported.
        if (message.find(" is truncated: ") != std::string::npos) kind = ErrorKind::truncated;
        *error = {kind, message};
        return false;
    }
};

/* What the walks of one database share: handles that are open and idle
 * (a walk takes one, or opens one when none is idle, and gives it back
 * when it ended well), and the plans made so far. The file stays as it
 * was while it is open (the library's condition), so a table's plan
 * holds for every later walk of it with the same options. */
struct Shared {
    // A plan together with the options and date order it was made under, so a later walk can adopt
    // all three instead of planning the table again.
    struct Plan {
        TablePlan plan;
        SourceOptions options;
        DateOrder order = DateOrder::unknown;
    };
    std::mutex mutex;
    std::vector<std::unique_ptr<Source>> idle;
    // Keyed by table index, typed and record id, the walk options that vary between walks; the
    // date order comes from the Input, so it is the same for every key of one database.
    std::map<std::tuple<int, bool, bool>, Plan> plans; /* table, typed, record id */

    // Hands out the handle given back most recently, or nullptr when none is idle, in which case
    // the caller opens a new one.
    std::unique_ptr<Source> take() {
        std::lock_guard lock(mutex);
        if (idle.empty()) return nullptr;
        std::unique_ptr<Source> source = std::move(idle.back());
        idle.pop_back();
        return source;
    }
    void give_back(std::unique_ptr<Source> source) {
        std::lock_guard lock(mutex);
        // At most 4 idle handles are kept; a handle beyond that, or any handle once the database
        // is closed, is destroyed when the parameter goes out of scope.
        if (!closed && idle.size() < 4) idle.push_back(std::move(source));
    }
    /* The database was closed: handles given back are closed, not kept. */
    void close() {
        std::lock_guard lock(mutex);
        // Set under the same mutex that give_back reads it under, so a walk ending after close
        // cannot put its handle back into the pool.
        closed = true;
        idle.clear();
    }
    bool closed = false;
    // Returns a copy, so the caller can keep using the plan after the lock is released while other
    // threads add plans.
    std::optional<Plan> plan(const std::tuple<int, bool, bool> &key) {
        std::lock_guard lock(mutex);
        const auto found = plans.find(key);
        if (found == plans.end()) return std::nullopt;
        return found->second;
    }
    void keep_plan(const std::tuple<int, bool, bool> &key, Plan plan) {
        std::lock_guard lock(mutex);
        // emplace keeps the first plan stored under a key; when two walks plan the same table at
        // the same time, the later plan is not kept.
        plans.emplace(key, std::move(plan));
    }
};

/* ------------------------------------------------------------------ */
/* Records in compact form                                             */
/* ------------------------------------------------------------------ */

enum class Kind : uint8_t {
    null, text, integer, big_integer, floating, decimal, date, time, timestamp, container
};

/* One cell: its kind, and the bytes in the batch's arena (text, big
 * integer, decimal), the number, or the moment. */
struct Item {
    Kind kind = Kind::null;
    // The parts of a moment for date, time and timestamp items; micro holds the fraction as
    // exactly six digits.
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint16_t year = 0;
    uint32_t micro = 0;
    // Byte length of the item's text in the batch's arena.
    uint32_t length = 0;
    // offset is an arena position (text, big integer, decimal, and a moment's ISO text) or, for a
    // container, an index into Batch::containers; integer and floating hold the value itself, and
    // only one member is meaningful for each kind.
    union {
        uint64_t offset;
        int64_t integer;
        double floating;
    };
    // Zeroes the union through offset, so an item that never got a value holds 0.
    Item() : offset(0) {}
};

// All records of a batch share one arena and one container list, so each item is a small
// fixed-size value and a whole batch moves into the channel as a single object.
struct Batch {
    // The record count; ids has one entry per record, and items has Layout::cells entries per
    // record in field order, with each field's repetitions next to one another.
    size_t records = 0;
    std::vector<uint64_t> ids;
    std::vector<Item> items; /* cells_per_record per record */
    std::string arena;
    std::vector<ContainerCell> containers;
};

/* The layout of a table's records: fields with their names and the
 * repetitions each has in every record. */
struct Layout {
    std::string record_id_name; /* empty: no record id */
    struct Field {
        std::string name;
        // Always at least 1, because begin_table takes the larger of 1 and the plan's used
        // repetitions; a field with more than one becomes a list in each record dict.
        int repetitions = 1;
        CellType type = CellType::text;
    };
    std::vector<Field> fields;
    // The sum of the fields' repetitions: the number of items per record, which next_batch and
    // columns use as the stride through Batch::items.
    size_t cells = 0;
    // A column with a negative field is the record id; any other column names a field and a
    // 1-based repetition of it.
    std::vector<FlatColumn> columns; /* as the CSV export has them */
};

/* Significant digits and the decimal exponent of a number's text (value =
 * 0.DIGITS x 10^exponent, DIGITS without leading or trailing zeros). */
void decimal_digits(std::string_view text, bool *negative, std::string *digits, long *exponent) {
    // Example: "-012.340e2" collects the digits 012340 with the point after 3 of them and an
    // exponent of 2; dropping the leading zero gives 12340 with point 2, dropping the trailing
    // zero gives 1234, so exponent is 2 + 2 = 4 and the value is -0.1234 x 10^4.
    size_t i = 0;
    *negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i++;
    digits->clear();
    long point = -1, count = 0;
    for (; i < text.size(); i++) {
        const char c = text[i];
        // point counts the digits seen before a decimal point; any character other than a digit or
        // a point ends the digits.
        if (c == '.') point = count;
        else if (c >= '0' && c <= '9') {
            digits->push_back(c);
            count++;
        } else
            break;
    }
    // Without a point, every digit lies before it.
    if (point < 0) point = count;
    long exp = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        const char *start = text.data() + i + 1;
        // from_chars does not accept a leading plus, so it is skipped here; when the exponent
        // cannot be read, from_chars leaves exp at 0.
        if (*start == '+') start++;
        std::from_chars(start, text.data() + text.size(), exp);
    }
    size_t lead = 0;
    while (lead < digits->size() && (*digits)[lead] == '0') lead++;
    digits->erase(0, lead);
    point -= static_cast<long>(lead);
    while (!digits->empty() && digits->back() == '0') digits->pop_back();
    *exponent = digits->empty() ? 0 : point + exp;
    // Zero has no sign and an exponent of 0, so "-0.0" and "0" give the same result.
    if (digits->empty()) *negative = false;
}

/* The kind a canonical number's text becomes: an integer (int64 or
 * larger), a float when the float's shortest text has the same digits, a
 * Decimal otherwise. */
void number_item(const std::string &text, Item &item, Batch &batch) {
    // Any '.', 'e' or 'E' makes the text non-integral, so "1e3" becomes a float or a Decimal and
    // never an int.
    const bool integral = text.find_first_of(".eE") == std::string::npos;
    if (integral) {
        int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Only a parse of the whole text that fits in int64 gives a plain integer; anything else,
        // such as a 20-digit number, falls through to big_integer and is kept as text for
        // PyLong_FromString.
        if (ec == std::errc() && end == text.data() + text.size()) {
            item.kind = Kind::integer;
            item.integer = value;
            return;
        }
        item.kind = Kind::big_integer;
    } else {
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        bool exact = false;
        if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(value)) {
            // thread_local buffers keep their capacity across calls, so the digit strings are not
            // reallocated for each number; every producer thread has buffers of its own.
            thread_local std::string a, b;
            bool na = false, nb = false;
            long ea = 0, eb = 0;
            decimal_digits(text, &na, &a, &ea);
            /* up to 15 significant digits a double keeps the digits */
            if (a.size() <= 15 && ea > -300 && ea < 300) {
                exact = true;
            } else {
                // Otherwise the double's shortest text is compared in the same normalized form:
                // "0.1000000000000000055511" has 22 digits, its double prints as "0.1" with digits
                // 1, the digits differ, and the number becomes a Decimal.
                char shortest[64];
                const auto r = std::to_chars(shortest, shortest + sizeof shortest, value);
                decimal_digits(std::string_view(shortest, static_cast<size_t>(r.ptr - shortest)), &nb, &b, &eb);
                exact = na == nb && a == b && ea == eb;
            }
        }
        if (exact) {
            item.kind = Kind::floating;
            item.floating = value;
            return;
        }
        // A text that does not parse as a finite double also ends here, so its digits reach Python
        // unchanged.
        item.kind = Kind::decimal;
    }
    // Big integers and decimals keep the canonical text in the arena, to be converted on the
    // Python side.
    item.offset = batch.arena.size();
    item.length = static_cast<uint32_t>(text.size());
    batch.arena += text;
}

// Copies the text into the batch's arena and records where it lies; from here on the batch owns
// the bytes.
void text_item(Kind kind, const std::string &text, Item &item, Batch &batch) {
    item.kind = kind;
    item.offset = batch.arena.size();
    item.length = static_cast<uint32_t>(text.size());
    batch.arena += text;
}

// Turns one cell into its compact item, adding any bytes or container it needs to the batch.
void cell_item(const Cell &cell, Item &item, Batch &batch) {
    switch (cell.type) {
    case CellType::null: item.kind = Kind::null; return;
    case CellType::number: number_item(cell.text, item, batch); return;
    case CellType::date:
    case CellType::time:
    case CellType::timestamp: {
        const DateTime &m = cell.moment;
        /* Python's times hold microseconds: more digits keep the ISO text */
        if (m.fraction.size() > 6 || m.year < 0 || m.year > 9999) {
            text_item(Kind::text, cell.text, item, batch);
            return;
        }
        item.kind = cell.type == CellType::date ? Kind::date : cell.type == CellType::time ? Kind::time : Kind::timestamp;
        item.year = static_cast<uint16_t>(m.year);
        item.month = static_cast<uint8_t>(m.month);
        item.day = static_cast<uint8_t>(m.day);
        item.hour = static_cast<uint8_t>(m.hour);
        item.minute = static_cast<uint8_t>(m.minute);
        item.second = static_cast<uint8_t>(m.second);
        uint32_t micro = 0;
        // Pads or cuts the fraction to six digits: a fraction of "25" gives 250000 and "123456"
        // gives 123456; each character is taken as an ASCII digit.
        for (size_t i = 0; i < 6; i++) micro = micro * 10 + (i < m.fraction.size() ? static_cast<uint32_t>(m.fraction[i] - '0') : 0);
        item.micro = micro;
        /* the ISO text, for a moment Python cannot hold (second 60) */
        item.offset = batch.arena.size();
        item.length = static_cast<uint32_t>(cell.text.size());
        batch.arena += cell.text;
        return;
    }
    case CellType::container:
        item.kind = Kind::container;
        // For a container, offset is an index into batch.containers, not an arena position.
        item.offset = batch.containers.size();
        batch.containers.push_back(cell.container);
        return;
    // Any other cell type, text included, becomes a text item holding the cell's text.
    default: text_item(Kind::text, cell.text, item, batch); return;
    }
}

/* ------------------------------------------------------------------ */
/* A bounded queue between a producer thread and Python                */
/* ------------------------------------------------------------------ */

template <class T> class Channel {
  public:
    // capacity is how many items may wait at once; put blocks beyond it, and that is what keeps a
    // walk's memory bounded.
    explicit Channel(size_t capacity) : capacity_(capacity) {}

    /* Producer: waits for room; false when the consumer cancelled. */
    bool put(T item) {
        std::unique_lock lock(mutex_);
        // Wakes when the consumer takes an item or cancels; cancel takes precedence even when
        // there is room, so a cancelled producer stops at its next put.
        room_.wait(lock, [&] { return queue_.size() < capacity_ || cancelled_; });
        if (cancelled_) return false;
        queue_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }
    /* Producer: the end, with the failure when there was one. */
    void finish(std::optional<QuarnError> error) {
        // The producer's last call; get hands out the items already queued first, and only after
        // them reports the end or raises the error.
        std::lock_guard lock(mutex_);
        finished_ = true;
        error_ = std::move(error);
        ready_.notify_one();
    }
    // A relaxed load: a stale false only delays the stop until the next poll, and put checks the
    // flag again under the mutex.
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    // Its address goes into current_cancel, so the reading side's polls can see it without access
    // to the Channel.
    const std::atomic<bool> *cancel_flag() const { return &cancelled_; }
    // The flag is set under the mutex, so a producer about to wait in put cannot miss the notify.
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        room_.notify_all();
    }

    /* Consumer, with the GIL held: the next item; false at the end (the
     * failure raised as its exception). Waits with the GIL released,
     * letting signals (Ctrl-C) through every 50 ms. */
    bool get(T *item) {
        // Each pass waits at most 50 ms with the GIL released, then takes it back to run
        // PyErr_CheckSignals, so a KeyboardInterrupt raised there becomes the exception of get.
        for (;;) {
            {
                py::gil_scoped_release release;
                std::unique_lock lock(mutex_);
                ready_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !queue_.empty() || finished_; });
                if (!queue_.empty()) {
                    *item = std::move(queue_.front());
                    queue_.pop_front();
                    // Taking an item frees a place in the queue, so one waiting producer is woken.
                    room_.notify_one();
                    return true;
                }
                // Reached only with the queue empty, so every item put before finish comes out
                // before its error.
                if (finished_) {
                    if (!error_) return false;
                    const QuarnError error = *error_;
                    // The error is cleared once it is raised, so any later get just reports the
                    // end.
                    error_.reset();
                    // The mutex is released before the GIL is taken back, so this thread never
                    // holds the mutex while it waits for the GIL.
                    lock.unlock();
                    py::gil_scoped_acquire acquire;
                    raise(error);
                }
            }
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }

  private:
    size_t capacity_;
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<T> queue_;
    bool finished_ = false;
    std::optional<QuarnError> error_;
    std::atomic<bool> cancelled_{false};
};

/* The cancel flag of the walk running in this thread, for the reading
 * side's polls (Reporter::stopped takes no context). */
thread_local const std::atomic<bool> *current_cancel = nullptr;
// Polled by the reading side through Reporter::stopped; it answers false in any thread where no
// walk set a flag.
bool walk_stopped() { return current_cancel && current_cancel->load(std::memory_order_relaxed); }

constexpr size_t kQueued = 4;            /* batches waiting at most */
constexpr size_t kBatchRecords = 512;    /* records per batch at most */
// A batch is handed over when it reaches 512 records or about 1 MiB of arena, whichever comes
// first, so a table of large texts still moves in bounded pieces.
constexpr size_t kBatchBytes = 1u << 20; /* ... and about this many bytes */

/* The format the producer's reading side writes into: records go into
 * batches of the channel. */
class BatchFormat : public Format {
  public:
    // The layout and the counter belong to the Walk; the layout is written under layout_mutex
    // because the consumer reads it from another thread.
    BatchFormat(Channel<Batch> &channel, Layout *layout, std::mutex *layout_mutex, std::atomic<uint64_t> *produced)
        : channel_(channel), layout_(layout), layout_mutex_(layout_mutex), produced_(produced) {}

    // Runs before any record is written, so the layout is complete before the first batch reaches
    // the consumer, which reads it when that batch arrives.
    bool begin_table(const TablePlan &plan, Failure *) override {
        std::lock_guard lock(*layout_mutex_);
        layout_->record_id_name = plan.record_id ? plan.record_id_name : std::string();
        layout_->fields.clear();
        layout_->cells = 0;
        for (const FieldPlan &field : plan.fields) {
            layout_->fields.push_back({field.name, std::max(1, field.used_repetitions), field.type});
            layout_->cells += static_cast<size_t>(std::max(1, field.used_repetitions));
        }
        std::vector<std::string> overflowed;
        // The names of the columns that overflowed are not used here.
        flat_columns(plan, 0, &layout_->columns, &overflowed);
        return true;
    }
    bool write_record(const Record &record, Failure *failure) override {
        // Checked for every record, so a cancelled walk stops at its next record even when its
        // batch is not full; the failure makes the library end its walk.
        if (channel_.cancelled()) {
            failure->message = "interrupted";
            return false;
        }
        batch_.records++;
        // Counts the record as read, whether or not its batch has been handed over yet.
        produced_->fetch_add(1, std::memory_order_relaxed);
        batch_.ids.push_back(record.record_id);
        for (const auto &cells : record.fields)
            for (const Cell &cell : cells) {
                batch_.items.emplace_back();
                cell_item(cell, batch_.items.back(), batch_);
            }
        // The limits are tested after the record is added, so a batch can pass either of them by
        // one record.
        if (batch_.records >= kBatchRecords || batch_.arena.size() >= kBatchBytes) return flush(failure);
        return true;
    }
    // The last, partly filled batch goes out when the table ends.
    bool end_table(Failure *failure) override { return flush(failure); }
    bool finish(Failure *) override { return true; }
    void abandon() override {}

    /* Hands over the records read so far: those before a failure come
     * before its exception. */
    bool flush(Failure *failure) {
        if (batch_.records == 0) return true;
        // put blocks while kQueued batches wait; false means the consumer cancelled.
        if (!channel_.put(std::move(batch_))) {
            failure->message = "interrupted";
            return false;
        }
        batch_ = Batch();
        // Reserves room for the items of a full batch, so filling the next batch does not
        // reallocate.
        batch_.items.reserve(layout_->cells * kBatchRecords);
        return true;
    }
    Channel<Batch> &channel_;
    Layout *layout_;
    std::mutex *layout_mutex_;
    std::atomic<uint64_t> *produced_;
    Batch batch_;
};

/* ------------------------------------------------------------------ */
/* Python objects of cells                                             */
/* ------------------------------------------------------------------ */

/* What the conversion of one table's cells needs: the interned keys, the
 * Container class and the database it reads from. */
struct Converter {
    // Interned key objects in field order, reused for every dict the walk produces.
    std::vector<py::object> keys; /* per field */
    py::object record_id_key;     /* None when no record id */
    py::object container_class;   /* quarn.Container */
    py::object database;          /* passed to Container */
    py::object table_index;
    py::object decimal;           /* decimal.Decimal */

    // Decodes one arena slice; invalid UTF-8 becomes U+FFFD.
    PyObject *text(const Batch &batch, const Item &item) const {
        return PyUnicode_DecodeUTF8(batch.arena.data() + item.offset, static_cast<Py_ssize_t>(item.length), "replace");
    }

    /* A new reference, or nullptr with a Python error set. */
    PyObject *value(const Batch &batch, const Item &item) const {
        switch (item.kind) {
        case Kind::null: Py_RETURN_NONE;
        case Kind::text: return text(batch, item);
        case Kind::integer: return PyLong_FromLongLong(item.integer);
        case Kind::floating: return PyFloat_FromDouble(item.floating);
        case Kind::big_integer: {
            const std::string digits(batch.arena.data() + item.offset, item.length);
            // The arena text is copied into a std::string so that it is NUL-terminated, as
            // PyLong_FromString requires.
            return PyLong_FromString(digits.c_str(), nullptr, 10);
        }
        case Kind::decimal: {
            PyObject *text_object = text(batch, item);
            if (!text_object) return nullptr;
            // Decimal receives the exact canonical text, so no digits pass through a double.
            PyObject *result = PyObject_CallOneArg(decimal.ptr(), text_object);
            Py_DECREF(text_object);
            return result;
        }
        case Kind::date: return PyDate_FromDate(item.year, item.month, item.day);
        case Kind::time: {
            PyObject *v = PyTime_FromTime(item.hour, item.minute, item.second, static_cast<int>(item.micro));
            // When Python refuses the parts, its error is cleared and the item becomes its ISO
            // text from the arena.
            if (!v) PyErr_Clear(), v = text(batch, item);
            return v;
        }
        case Kind::timestamp: {
            PyObject *v = PyDateTime_FromDateAndTime(item.year, item.month, item.day, item.hour, item.minute,
                                                     item.second, static_cast<int>(item.micro));
            if (!v) PyErr_Clear(), v = text(batch, item);
            return v;
        }
        case Kind::container: {
            const ContainerCell &c = batch.containers[item.offset];
            // The key is cut to QUARN_CONTAINER_KEY_MAX bytes, the same limit read_container and
            // NativeContainerStream apply when they compare keys, so a Container's key finds its
            // container again.
            py::bytes key(reinterpret_cast<const char *>(c.key.bytes), std::min<uint32_t>(c.key.size, QUARN_CONTAINER_KEY_MAX));
            try {
                // A Python exception raised while building the Container is restored as the
                // pending error and nullptr is returned, following the contract of value.
                py::object made = container_class(database, table_index, key, tag_text(c.tag),
                                                  media_type(c.tag, c.name), c.size,
                                                  c.name.empty() ? py::object(py::none()) : py::object(text_of(c.name)));
                return made.release().ptr();
            } catch (py::error_already_set &e) {
                e.restore();
                return nullptr;
            }
        }
        }
        // Reached only for a kind outside the switch.
        Py_RETURN_NONE;
    }
};

/* ------------------------------------------------------------------ */
/* A walk of one table in a producer thread                            */
/* ------------------------------------------------------------------ */

enum class WalkMode { records, globals };

class Walk {
  public:
    Walk(std::shared_ptr<const Input> input, std::shared_ptr<Shared> shared, int table_index, bool typed,
         bool record_id, WalkMode mode)
        : input_(std::move(input)), shared_(std::move(shared)), table_index_(table_index), typed_(typed), record_id_(record_id), mode_(mode),
          channel_(mode == WalkMode::globals ? 1 : kQueued) {
        // The producer starts here in the body, when every member, channel_ included, is already
        // constructed.
        thread_ = std::thread([this] { run(); });
    }
    // Joins the producer before the members are destroyed, because the producer uses channel_,
    // layout_ and shared_.
    ~Walk() { close(); }

    /* Ends the walk and waits for its thread. */
    void close() {
        // Cancels first, so a producer blocked in put, or between two records, ends its walk and
        // the join returns.
        channel_.cancel();
        if (thread_.joinable()) {
            // PyGILState_Check tells whether this thread holds the GIL; it is released for the
            // join only in that case, so other Python threads run meanwhile.
            if (PyGILState_Check()) {
                py::gil_scoped_release release;
                thread_.join();
            } else {
                thread_.join();
            }
        }
    }

    // Blocks until the next batch arrives; false at the end, and a failure of the walk is raised
    // from here.
    bool next(Batch *batch) { return channel_.get(batch); }

    /* The layout, known once the first batch (or the end) came. */
    Layout layout() {
        // A copy taken under the mutex; it is empty until the producer's begin_table has run.
        std::lock_guard lock(layout_mutex_);
        return layout_;
    }

  private:
    void run() {
        // Set for this thread so that walk_stopped, polled by the reading side, sees this walk's
        // cancellation.
        current_cancel = channel_.cancel_flag();
        std::unique_ptr<Source> taken = shared_->take();
        if (!taken) {
            taken = std::make_unique<Source>();
            QuarnError open_error;
            if (!input_->open(*taken, &open_error)) {
                channel_.finish(open_error);
                return;
            }
        }
        Source &source = *taken;
        // Only a handle whose walk ended well goes back to the pool; after a failure or a
        // cancellation it is destroyed with taken.
        if (walk(source)) shared_->give_back(std::move(taken));
    }

    /* The walk over an open source; true when it ended well. */
    bool walk(Source &source) {
        const quarn_table_t *table = nullptr;
        // The table is looked up by index in this handle's own table list, not in the list the
        // database read when it opened.
        for (uint64_t t = 0; t < source.tables().count; t++)
            if (source.tables().tables[t].index == table_index_) table = &source.tables().tables[t];
        if (!table) {
            channel_.finish(QuarnError{ErrorKind::general, input_->display + ": the file changed: a table is gone"});
            return false;
        }
        SourceOptions options;
        // An untyped walk asks the reading side for text cells.
        options.text = !typed_;
        options.record_id = record_id_;
        options.date_order = input_->order;
        Reporter reporter;
        reporter.warn = [](const std::string &) {};
        reporter.stopped = walk_stopped;
        std::vector<TablePlan> plans;
        Failure failure;
        const auto key = std::make_tuple(table_index_, typed_, record_id_);
        // A kept plan skips planning; adopt_plan puts this source on the options and date order
        // the plan was made with.
        if (const std::optional<Shared::Plan> kept = shared_->plan(key)) {
            plans.push_back(kept->plan);
            source.adopt_plan(kept->options, kept->order);
        } else {
            if (!source.plan({table}, options, reporter, &plans, &failure)) {
                finish_failure(source, failure);
                return false;
            }
            // Stores the source's date order after planning, not the option passed in, so an
            // adopting walk reads dates the same way.
            shared_->keep_plan(key, {plans[0], options, source.date_order()});
        }
        if (mode_ == WalkMode::globals) {
            GlobalsFormat format(channel_, &layout_, &layout_mutex_, &produced_);
            // A table without global values still needs its layout, so begin_table runs and the
            // walk ends without a batch; next_batch then answers None.
            if (!plans[0].globals) {
                format.begin_table(plans[0], &failure);
                channel_.finish(std::nullopt);
                return true;
            }
            // GlobalsFormat stops the export itself once the globals are written, so a failure
            // with done set is the normal end.
            if (!source.export_table(plans[0], format, nullptr, reporter, &failure) && !format.done) {
                finish_failure(source, failure);
                return false;
            }
            channel_.finish(std::nullopt);
            return true;
        }
        BatchFormat format(channel_, &layout_, &layout_mutex_, &produced_);
        if (!source.export_table(plans[0], format, nullptr, reporter, &failure)) {
            Failure ignored;
            // Records read before the failure are handed over first, so Python gets them before
            // the exception; after a cancellation nothing more is sent.
            if (!channel_.cancelled()) format.flush(&ignored);
            finish_failure(source, failure);
            return false;
        }
        channel_.finish(std::nullopt);
        return true;
    }

    void finish_failure(const Source &source, const Failure &failure) {
        // A cancelled walk ends without an error, because its consumer has stopped and raises
        // nothing.
        if (channel_.cancelled()) channel_.finish(std::nullopt);
        else channel_.finish(QuarnError{kind_of_failure(source, failure.message), failure.message});
    }

    /* Hands over the global values (as one record), then ends the walk
     * before the records. */
    class GlobalsFormat : public Format {
      public:
        GlobalsFormat(Channel<Batch> &channel, Layout *layout, std::mutex *mutex, std::atomic<uint64_t> *produced)
            : inner_(channel, layout, mutex, produced) {}
        bool begin_table(const TablePlan &plan, Failure *failure) override { return inner_.begin_table(plan, failure); }
        // Writes the globals as the only record and flushes it at once, then fails with "done" so
        // that the library ends the walk before the first record.
        bool write_globals(const Record &record, Failure *failure) override {
            done = true;
            if (inner_.write_record(record, failure)) inner_.end_table(failure);
            failure->message = "done";
            return false;
        }
        // A record written before any globals also ends the walk, with done still false, so walk
        // reports it as a failure.
        bool write_record(const Record &, Failure *failure) override {
            failure->message = "done";
            return false;
        }
        bool end_table(Failure *) override { return true; }
        bool finish(Failure *) override { return true; }
        void abandon() override {}
        // Tells walk that the export stopped because the globals were written, not because it
        // failed.
        bool done = false;

      private:
        // Shares the Walk's channel and layout, so the globals travel as an ordinary one-record
        // batch.
        BatchFormat inner_;
    };

    std::shared_ptr<const Input> input_;
    std::shared_ptr<Shared> shared_;
    int table_index_;
    bool typed_, record_id_;
    WalkMode mode_;
    Channel<Batch> channel_;
    std::mutex layout_mutex_;
    Layout layout_;
    // Atomic because the producer counts while Python reads the count through produced().
    std::atomic<uint64_t> produced_{0};
    std::thread thread_;

  public:
    /* Records the producer has read so far. */
    uint64_t produced() const { return produced_.load(std::memory_order_relaxed); }
};

/* ------------------------------------------------------------------ */
/* The database                                                        */
/* ------------------------------------------------------------------ */

class NativeDatabase;

/* A running walk as Python sees it: batches of dicts. */
class NativeWalk {
  public:
    // database is the Python object given to each Container that this walk creates.
    NativeWalk(std::unique_ptr<Walk> walk, py::object database, int table_index)
        : walk_(std::move(walk)), database_(std::move(database)), table_index_(table_index) {}

    /* The next batch of records as a list of dicts; None at the end. */
    py::object next_batch() {
        // After the end or a close the walk is gone, and every later call returns None.
        if (!walk_) return py::none();
        Batch batch;
        if (!walk_->next(&batch)) {
            // The producer has already finished, so close joins at once and keeps the produced
            // count.
            close();
            return py::none();
        }
        // Keys and classes are prepared on the first batch, when the layout is certain to be
        // filled.
        prepare();
        const size_t cells = layout_.cells;
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(batch.records));
        if (!list) throw py::error_already_set();
        py::object owned = py::reinterpret_steal<py::object>(list);
        for (size_t r = 0; r < batch.records; r++) {
            // Presized for the fields plus a possible record id key.
            PyObject *dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(layout_.fields.size() + 1));
            if (!dict) throw py::error_already_set();
            // The list steals the dict's reference, so an exception below leaves the dict owned by
            // the list and freed with it.
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(r), dict);
            // When present, the record id is the first key of each dict, under the plan's record
            // id name.
            if (!converter_.record_id_key.is_none()) {
                PyObject *id = PyLong_FromUnsignedLongLong(batch.ids[r]);
                if (!id || PyDict_SetItem(dict, converter_.record_id_key.ptr(), id) != 0) {
                    Py_XDECREF(id);
                    throw py::error_already_set();
                }
                Py_DECREF(id);
            }
            // Each record's items start at r times the cells per record, and item advances by one
            // for each repetition, in field order.
            const Item *item = batch.items.data() + r * cells;
            for (size_t f = 0; f < layout_.fields.size(); f++) {
                const int repetitions = layout_.fields[f].repetitions;
                PyObject *value;
                if (repetitions <= 1) {
                    value = converter_.value(batch, *item++);
                } else {
                    value = PyList_New(repetitions);
                    // A failure partway through clears the partly filled list; list deallocation
                    // passes over its slots that are still NULL.
                    for (int k = 0; value && k < repetitions; k++) {
                        PyObject *one = converter_.value(batch, *item++);
                        if (!one) {
                            Py_CLEAR(value);
                            break;
                        }
                        PyList_SET_ITEM(value, k, one);
                    }
                }
                if (!value) throw py::error_already_set();
                // PyDict_SetItem takes references of its own, so value is released afterwards
                // whether the call succeeded or not.
                const int status = PyDict_SetItem(dict, converter_.keys[f].ptr(), value);
                Py_DECREF(value);
                if (status != 0) throw py::error_already_set();
            }
        }
        return owned;
    }

    /* The walk's whole content as columns, as the CSV export lays them
     * out: a list of (name, kind, data...) tuples for to_pandas. */
    py::list columns();

    void close() {
        if (walk_) {
            walk_->close();
            // The count is kept so that produced() still answers after the Walk is freed.
            produced_ = walk_->produced();
        }
        walk_.reset();
    }

    uint64_t produced() const { return walk_ ? walk_->produced() : produced_; }

  private:
    uint64_t produced_ = 0;

    // Runs once per walk, with the GIL held.
    void prepare() {
        if (prepared_) return;
        prepared_ = true;
        layout_ = walk_->layout();
        for (const auto &field : layout_.fields) {
            // Field names are interned, so every dict of the walk shares one key object per field.
            PyObject *key = PyUnicode_DecodeUTF8(field.name.data(), static_cast<Py_ssize_t>(field.name.size()), "replace");
            if (!key) throw py::error_already_set();
            PyUnicode_InternInPlace(&key);
            converter_.keys.push_back(py::reinterpret_steal<py::object>(key));
        }
        converter_.record_id_key =
            layout_.record_id_name.empty() ? py::object(py::none()) : py::object(text_of(layout_.record_id_name));
        // quarn is imported for its Container class on the first batch, not when the module loads.
        py::module_ quarn = py::module_::import("quarn");
        converter_.container_class = quarn.attr("Container");
        converter_.database = database_;
        converter_.table_index = py::int_(table_index_);
        converter_.decimal = py::module_::import("decimal").attr("Decimal");
    }

    std::unique_ptr<Walk> walk_;
    py::object database_;
    int table_index_;
    bool prepared_ = false;
    Layout layout_;
    Converter converter_;
};

/* Days since 1970-01-01 of a civil date. */
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Counts the year from March, so that February and its leap day come last; example: 1970-01-01
    // is treated as 1969, giving era 4, yoe 369, doy 306, doe 135080, and 4 x 146097 + 135080 -
    // 719468 = 0.
    y -= m <= 2;
    // Rounds toward minus infinity for negative years, so a year before 0 falls into the era below
    // it.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

/* One column of to_pandas: typed vectors while its values allow, Python
 * objects from the first value they do not. */
struct ColumnBuilder {
    // The mode only moves from empty to integer, floating or moment, from integer to floating, and
    // from any of these to object, which never changes again.
    enum Mode { empty, integer, floating, moment, object } mode = empty;
    std::vector<int64_t> ints; /* integers, or nanoseconds of moments */
    // Holds one double per row in every typed mode, a copy of the integer for integer rows, so a
    // column that turns to floating already has every value.
    std::vector<double> floats;
    /* per row: 1 missing, 2 an integer (in a float column), 0 otherwise */
    std::vector<uint8_t> state;
    std::vector<PyObject *> objects; /* owned references */
    // Rows added so far; in the typed modes state, ints and floats each have one entry per row.
    size_t rows = 0;

    ColumnBuilder() = default;
    ColumnBuilder(const ColumnBuilder &) = delete;
    // Moves the owned references and empties the source's list, so only one builder releases them;
    // builders live in a vector, which relies on this move.
    ColumnBuilder(ColumnBuilder &&other) noexcept
        : mode(other.mode), ints(std::move(other.ints)), floats(std::move(other.floats)),
          state(std::move(other.state)), objects(std::move(other.objects)), rows(other.rows),
          date_only(other.date_only) {
        other.objects.clear();
    }
    ~ColumnBuilder() {
        for (PyObject *object : objects) Py_XDECREF(object);
    }

    // Takes ownership of a new reference; nullptr means the conversion failed, and its Python
    // error is raised.
    void append(PyObject *object) {
        if (!object) throw py::error_already_set();
        objects.push_back(object);
    }
    bool date_only = false; /* a date field's column: moments are dates */

    // Rebuilds every row so far as a Python object from the mode and the row's state; it runs
    // once, at the first value that fits no typed mode.
    void to_objects() {
        std::vector<PyObject *> list;
        auto add = [&](py::object value) { list.push_back(value.release().ptr()); };
        py::module_ datetime = py::module_::import("datetime");
        py::object epoch = datetime.attr("datetime")(1970, 1, 1);
        py::object timedelta = datetime.attr("timedelta");
        for (size_t i = 0; i < rows; i++) {
            // A missing row becomes None, whatever the mode.
            if (state[i] == 1) {
                add(py::none());
                continue;
            }
            switch (mode) {
            case integer: add(py::int_(ints[i])); break;
            case floating:
                // state 2 marks a row that was an integer before the column turned to floating, so
                // it becomes an int again rather than a float.
                if (state[i] == 2) add(py::int_(ints[i]));
                else add(py::float_(floats[i]));
                break;
            case moment: {
                // Nanoseconds become microseconds by integer division and are added to 1970-01-01;
                // example: 86400500000000 ns gives 86400500000 microseconds, that is 1970-01-02
                // 00:00:00.500000.
                py::object value = epoch + timedelta(py::arg("microseconds") = ints[i] / 1000);
                add(date_only ? value.attr("date")() : value);
                break;
            }
            default: add(py::none()); break;
            }
        }
        // The new list holds new references; from now on only objects is read for this column.
        objects = std::move(list);
        mode = object;
    }

    // Keeps the column typed while its values allow; example: 3, then 2.5, then "x" gives integer
    // mode, then floating with state 2 for the 3, then object mode holding 3, 2.5 and "x".
    void add(const Batch &batch, const Item &item, const Converter &converter) {
        rows++;
        if (item.kind == Kind::null) {
            // In object mode only objects grows, and the typed vectors get nothing for later rows.
            if (mode == object) {
                Py_INCREF(Py_None);
                objects.push_back(Py_None);
            } else {
                ints.push_back(0);
                floats.push_back(0);
                state.push_back(1);
            }
            return;
        }
        const bool numeric = mode == empty || mode == integer || mode == floating;
        const bool in_range = item.year >= 1678 && item.year <= 2261; /* what nanoseconds in 64 bits span */
        // An integer arriving after floats leaves the mode at floating and is marked with state 2.
        if (item.kind == Kind::integer && numeric) {
            if (mode == empty) mode = integer;
            ints.push_back(item.integer);
            floats.push_back(static_cast<double>(item.integer));
            state.push_back(2);
        } else if (item.kind == Kind::floating && numeric) {
            mode = floating;
            ints.push_back(0);
            floats.push_back(item.floating);
            state.push_back(0);
        } else if ((item.kind == Kind::date || item.kind == Kind::timestamp) && in_range &&
                   (mode == empty || mode == moment)) {
            mode = moment;
            const int64_t days = days_from_civil(item.year, item.month, item.day);
            // Example: 1970-01-02 00:00:00.5 gives days 1, seconds 86400, and 86400500000000
            // nanoseconds.
            const int64_t seconds = days * 86400 + item.hour * 3600 + item.minute * 60 + item.second;
            ints.push_back(seconds * 1000000000LL + static_cast<int64_t>(item.micro) * 1000);
            floats.push_back(0);
            state.push_back(0);
        } else {
            // to_objects converts the rows held in state, and this row has no entry there yet, so
            // it is left out of rows until it is appended as an object.
            rows--;
            if (mode != object) to_objects();
            rows++;
            // The converter gives the same object next_batch would give, such as text, a Decimal
            // or a Container.
            append(converter.value(batch, item));
        }
    }

    /* The objects as a list, handed over. */
    py::list take_objects() {
        // The list steals each reference, and objects is emptied so that the destructor does not
        // release them a second time.
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(objects.size()));
        if (!list) throw py::error_already_set();
        for (size_t i = 0; i < objects.size(); i++) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), objects[i]);
        objects.clear();
        return py::reinterpret_steal<py::list>(list);
    }

    // Answers (name, dtype, data, mask): typed data are bytes of eight-byte native values, and a
    // mask comes only with Int64.
    py::tuple result(const py::str &name) {
        switch (mode) {
        case integer: {
            std::vector<uint8_t> mask(state.size());
            // A mask byte of 1 marks a missing row, whose value slot holds 0.
            for (size_t i = 0; i < state.size(); i++) mask[i] = state[i] == 1;
            return py::make_tuple(name, "Int64",
                                  py::bytearray(reinterpret_cast<const char *>(ints.data()), ints.size() * 8),
                                  py::bytearray(reinterpret_cast<const char *>(mask.data()), mask.size()));
        }
        case floating: {
            std::vector<double> values(floats);
            for (size_t i = 0; i < values.size(); i++)
                if (state[i] == 1) values[i] = std::numeric_limits<double>::quiet_NaN();
            return py::make_tuple(name, "float64",
                                  py::bytearray(reinterpret_cast<const char *>(values.data()), values.size() * 8),
                                  py::none());
        }
        case moment: {
            std::vector<int64_t> values(ints);
            for (size_t i = 0; i < values.size(); i++)
                if (state[i] == 1) values[i] = std::numeric_limits<int64_t>::min();
            return py::make_tuple(name, "datetime64[ns]",
                                  py::bytearray(reinterpret_cast<const char *>(values.data()), values.size() * 8),
                                  py::none());
        }
        // A column that saw only missing values, or no rows at all, becomes objects, each None.
        case empty: {
            py::list list;
            for (size_t i = 0; i < rows; i++) list.append(py::none());
            return py::make_tuple(name, "object", list, py::none());
        }
        default: return py::make_tuple(name, "object", take_objects(), py::none());
        }
    }
};

// Drains the walk, routing each record's items into one builder per flat column, then closes the
// walk and builds each column's result.
py::list NativeWalk::columns() {
    std::vector<ColumnBuilder> builders;
    std::vector<size_t> first_cell; /* per field: its first cell in a record */
    py::list ids_column;
    std::vector<int64_t> ids;
    Batch batch;
    bool started = false;
    while (walk_ && walk_->next(&batch)) {
        // Set up on the first batch, when the layout is known; a date column's moments become
        // dates if the column turns to objects.
        if (!started) {
            prepare();
            started = true;
            builders.resize(layout_.columns.size());
            for (size_t c = 0; c < layout_.columns.size(); c++)
                builders[c].date_only = layout_.columns[c].type == CellType::date;
            size_t at = 0;
            for (const auto &field : layout_.fields) {
                first_cell.push_back(at);
                at += static_cast<size_t>(field.repetitions);
            }
        }
        for (size_t r = 0; r < batch.records; r++) {
            const Item *cells = batch.items.data() + r * layout_.cells;
            for (size_t c = 0; c < layout_.columns.size(); c++) {
                const FlatColumn &column = layout_.columns[c];
                // The record id column has no items; its value comes from batch.ids.
                if (column.field < 0) {
                    ids.push_back(static_cast<int64_t>(batch.ids[r]));
                    continue;
                }
                // repetition is 1-based, hence the -1; example: a field whose cells start at 3
                // gives cell 4 for repetition 2.
                const Item &item = cells[first_cell[static_cast<size_t>(column.field)] + static_cast<size_t>(column.repetition) - 1];
                builders[c].add(batch, item, converter_);
            }
        }
    }
    // Without any batch, the layout is read straight from the walk, and each builder stays empty.
    if (!started) {
        /* no records: the columns all the same */
        prepared_ = false;
        if (walk_) {
            layout_ = walk_->layout();
            builders.resize(layout_.columns.size());
        }
    }
    // The walk is closed before the results are built; the builders keep what was read.
    close();
    py::list out;
    for (size_t c = 0; c < layout_.columns.size(); c++) {
        const FlatColumn &column = layout_.columns[c];
        if (column.field < 0) {
            // Record ids are never missing, so this mask is all zeros.
            std::vector<uint8_t> none(ids.size(), 0);
            out.append(py::make_tuple(text_of(column.name), "Int64",
                                      py::bytearray(reinterpret_cast<const char *>(ids.data()), ids.size() * 8),
                                      py::bytearray(reinterpret_cast<const char *>(none.data()), none.size())));
            continue;
        }
        out.append(builders[c].result(text_of(column.name)));
    }
    return out;
}

/* The database file as Python holds it: the input, the facts and tables
 * read at the open, and the shared handles. Every question that reads the
 * file (fields, counts, containers) takes an idle handle, or opens one
 * when all are busy (a walk holds one until it ends), so no question
 * waits for a walk. The handle of the open is the first idle one, so the
 * first walk reads without opening the file again. */
class NativeDatabase {
  public:
    // Opens the file with the GIL released; on failure the matching exception is raised and no
    // database object comes into being.
    NativeDatabase(std::shared_ptr<Input> input) : input_(std::move(input)) {
        QuarnError error;
        auto source = std::make_unique<Source>();
        bool ok;
        {
            py::gil_scoped_release release;
            ok = input_->open(*source, &error);
        }
        if (!ok) raise(error);
        // The facts and the table list are copied now, so info and tables answer without reading
        // the file.
        facts_ = source->facts();
        for (uint64_t t = 0; t < source->tables().count; t++) tables_.push_back(source->tables().tables[t]);
        // The handle of the open becomes the first idle one.
        shared_->give_back(std::move(source));
        open_ = true;
    }

    void close() {
        // Cleared first, so every check made from now on refuses new work; walks already running
        // keep their handles until they end.
        open_ = false;
        py::gil_scoped_release release;
        // The GIL is released while the idle handles are destroyed.
        shared_->close();
    }
    bool closed() const { return !open_; }

    py::dict info() {
        check_open();
        const quarn_file_info_t &info = facts_.info;
        py::dict out;
        out["name"] = text_of(facts_.name);
        out["generation"] = info.generation;
        // strnlen bounds the read to the fixed array, so a version that fills the array without a
        // terminator is still read within it.
        out["version"] = text_of(std::string(info.version, strnlen(info.version, sizeof info.version)));
        out["release_date_text"] =
            text_of(std::string(info.release_date_text, strnlen(info.release_date_text, sizeof info.release_date_text)));
        // A release year of 0 means there is no date, reported as None.
        if (info.release_year != 0)
            out["release_date"] = py::module_::import("datetime").attr("date")(info.release_year, info.release_month, info.release_day);
        else
            out["release_date"] = py::none();
        out["size"] = info.size;
        return out;
    }

    /* (index, name) of every table. */
    py::list tables() {
        check_open();
        py::list out;
        for (const quarn_table_t &table : tables_) out.append(py::make_tuple(table.index, text_of(table.name)));
        return out;
    }

    /* (name, type, kind, global, repetitions) of a table's fields. */
    py::list fields(int table_index) {
        // find raises for a closed database or an unknown table before any handle is taken.
        const quarn_table_t table = find(table_index);
        quarn::FieldsPtr fields;
        with_source([&](Source &source, QuarnError *error) {
            Failure failure;
            fields = source.fields(table, &failure);
            if (!fields) *error = {kind_of_failure(source, failure.message), failure.message};
            // A null result fills error, which makes with_source raise it.
            return fields != nullptr;
        });
        py::list out;
        /* named as records name them: made unique as the export's plan does */
        UniqueNames names("_", "");
        for (uint64_t f = 0; f < fields->count; f++) {
            const quarn_field_t &field = fields->fields[f];
            out.append(py::make_tuple(text_of(names.take(field.name)), type_name(field.data_type), kind_name(field.kind),
                                      field.global != 0, field.repetitions));
        }
        return out;
    }

    uint64_t count(int table_index) {
        const quarn_table_t table = find(table_index);
        uint64_t records = 0;
        with_source([&](Source &source, QuarnError *error) {
            Failure failure;
            if (source.count_records(table, &records, &failure)) return true;
            *error = {kind_of_failure(source, failure.message), failure.message};
            return false;
        });
        return records;
    }

    std::shared_ptr<const Input> input() const { return input_; }
    std::shared_ptr<Shared> shared() const { return shared_; }

    void check_open() const {
        if (!open_) raise({ErrorKind::closed, input_->display + ": the database is closed"});
    }

    /* Reads the main stream of the container under key, handing its pieces
     * to sink (called without the GIL); false when the store holds no such
     * container. */
    template <class Sink> bool read_container(int table_index, const std::string &key, Sink &&sink) {
        // Walks the table's containers with quarn_read_containers and a C callback; ctx carries
        // the key, the sink and what was found from one event to the next.
        const quarn_table_t table = find(table_index);
        struct Ctx {
            const std::string *key;
            Sink *sink;
            int main = -1;
            bool found = false, matching = false, failed = false;
        } ctx{&key, &sink};
        auto handler = [](const quarn_container_event_t *event, void *user) -> int {
            auto &c = *static_cast<Ctx *>(user);
            const quarn_container_t &container = *event->container;
            if (event->type == QUARN_CONTAINER_BEGIN) {
                const std::string k(reinterpret_cast<const char *>(container.key.bytes),
                                    std::min<uint32_t>(container.key.size, QUARN_CONTAINER_KEY_MAX));
                // Only a container whose key matches, and only while none has matched before, is
                // read.
                c.matching = !c.found && k == *c.key;
                // A container that does not match is answered with STOP, and its later events pass
                // through the !matching test with CONTINUE.
                if (!c.matching) return QUARN_HANDLER_STOP;
                c.found = true;
                c.main = main_stream(container);
                // A matching container without a main stream aborts the read, with found already
                // true.
                return c.main < 0 ? QUARN_HANDLER_ABORT : QUARN_HANDLER_CONTINUE;
            }
            if (!c.matching) return QUARN_HANDLER_CONTINUE;
            if (event->type == QUARN_CONTAINER_DATA) {
                if (static_cast<int>(event->stream) != c.main) return QUARN_HANDLER_CONTINUE;
                // A sink that answers false ends the read; failed makes the work count as done,
                // and the caller's sink knows why it stopped.
                if (!(*c.sink)(event->bytes.start, static_cast<size_t>(event->bytes.size))) {
                    c.failed = true;
                    return QUARN_HANDLER_ABORT;
                }
                return QUARN_HANDLER_CONTINUE;
            }
            return QUARN_HANDLER_ABORT; /* the first container of a key is the one used */
        };
        with_source([&](Source &source, QuarnError *error) {
            const quarn_error_t code = quarn_read_containers(source.handle(), &table, handler, &ctx);
            // Success is an ordinary end, an abort after the container was found, or a sink
            // failure; any other outcome raises with the library's description of the code and of
            // the failed block.
            if (ctx.failed || code == QUARN_OK || (code == QUARN_ERROR_USER_ABORTED && ctx.found)) return true;
            *error = {kind_of_code(code), input_->display + describe_error(code, quarn_failed_block(source.handle()))};
            return false;
        });
        // False when no container matched.
        return ctx.found;
    }

  private:
    /* Runs work(source, &error) on a handle without the GIL; raises the
     * error when it answers false. */
    template <class Work> void with_source(Work &&work) {
        // check_open runs with the GIL held; taking a handle, opening one, and work all run
        // without it.
        check_open();
        QuarnError error;
        bool ok;
        {
            py::gil_scoped_release release;
            std::unique_ptr<Source> source = shared_->take();
            // No idle handle is available, so a new one is opened; a failed open skips work, with
            // error already set.
            if (!source) {
                source = std::make_unique<Source>();
                ok = input_->open(*source, &error);
                if (!ok) source.reset();
            }
            if (source) {
                ok = work(*source, &error);
                // Only a handle whose work succeeded returns to the pool.
                if (ok) shared_->give_back(std::move(source));
            }
        }
        // Raised after the GIL has been taken back.
        if (!ok) raise(error);
    }

    quarn_table_t find(int table_index) {
        check_open();
        for (const quarn_table_t &table : tables_)
            if (table.index == table_index) return table;
        // raise does not return, so an unknown index ends the function here.
        raise({ErrorKind::unknown_table, input_->display + ": no table number " + std::to_string(table_index)});
    }

    std::shared_ptr<Input> input_;
    // Walks and container streams hold their own shared_ptr, so Shared stays alive while any of
    // them runs, even after the database object is gone.
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    FileFacts facts_;
    std::vector<quarn_table_t> tables_;
    std::atomic<bool> open_{false};
};

DateOrder parse_order(const std::optional<std::string> &order) {
    // None and empty text both mean no date order.
    if (!order || order->empty()) return DateOrder::unknown;
    if (*order == "mdy") return DateOrder::month_day;
    if (*order == "dmy") return DateOrder::day_month;
    // Any other text raises a ValueError that names it.
    PyErr_SetString(PyExc_ValueError, ("date_order must be \"mdy\", \"dmy\" or None, not \"" + *order + "\"").c_str());
    throw py::error_already_set();
}

/* A container's main stream as pieces for a file object: read by a
 * producer thread over a handle of its own, a few pieces ahead. */
class NativeContainerStream {
  public:
    // The channel holds up to 8 pieces, so the producer reads at most that far ahead of Python.
    NativeContainerStream(std::shared_ptr<const Input> input, std::shared_ptr<Shared> shared, int table_index,
                          std::string key)
        : input_(std::move(input)), shared_(std::move(shared)), table_index_(table_index), key_(std::move(key)), channel_(8) {
        thread_ = std::thread([this] { run(); });
    }
    ~NativeContainerStream() { close(); }

    /* The next piece; empty bytes at the end. */
    py::bytes read_piece() {
        // After the end, every call returns empty bytes without waiting.
        if (ended_) return py::bytes();
        std::string piece;
        if (!channel_.get(&piece)) {
            ended_ = true;
            close();
            // A read that ended without finding the key raises once; later calls see ended_ and
            // return empty bytes.
            if (!found_) raise({ErrorKind::general, input_->display + ": the container is not in the file's store"});
            return py::bytes();
        }
        return py::bytes(piece);
    }

    void close() {
        channel_.cancel();
        if (thread_.joinable()) {
            py::gil_scoped_release release;
            thread_.join();
        }
    }

  private:
    void run() {
        std::unique_ptr<Source> taken = shared_->take();
        if (!taken) {
            taken = std::make_unique<Source>();
            QuarnError error;
            if (!input_->open(*taken, &error)) {
                channel_.finish(error);
                return;
            }
        }
        Source &source = *taken;
        // Only the index is set; the rest of the table record is zeroed.
        quarn_table_t table{};
        table.index = table_index_;
        struct Ctx {
            NativeContainerStream *self;
            int main = -1;
            bool matching = false;
        } ctx{this};
        auto handler = [](const quarn_container_event_t *event, void *user) -> int {
            auto &c = *static_cast<Ctx *>(user);
            const quarn_container_t &container = *event->container;
            // Every event checks for cancellation, so closing the stream ends the library's read
            // at the next event.
            if (c.self->channel_.cancelled()) return QUARN_HANDLER_ABORT;
            if (event->type == QUARN_CONTAINER_BEGIN) {
                const std::string k(reinterpret_cast<const char *>(container.key.bytes),
                                    std::min<uint32_t>(container.key.size, QUARN_CONTAINER_KEY_MAX));
                // found_ is atomic because the consumer reads it in read_piece after the end.
                c.matching = !c.self->found_ && k == c.self->key_;
                if (!c.matching) return QUARN_HANDLER_STOP;
                c.self->found_ = true;
                c.main = main_stream(container);
                return c.main < 0 ? QUARN_HANDLER_ABORT : QUARN_HANDLER_CONTINUE;
            }
            if (!c.matching) return QUARN_HANDLER_CONTINUE;
            if (event->type == QUARN_CONTAINER_DATA) {
                if (static_cast<int>(event->stream) != c.main) return QUARN_HANDLER_CONTINUE;
                // The event's bytes are copied into a string, which the channel then owns.
                const std::string piece(reinterpret_cast<const char *>(event->bytes.start), event->bytes.size);
                // put blocks while 8 pieces wait; a cancel makes it return false, and the read
                // aborts.
                return c.self->channel_.put(piece) ? QUARN_HANDLER_CONTINUE : QUARN_HANDLER_ABORT;
            }
            return QUARN_HANDLER_ABORT;
        };
        const quarn_error_t code = quarn_read_containers(source.handle(), &table, handler, &ctx);
        // An abort after the container was found is a normal end, and a cancelled read reports no
        // error, since its reader has stopped.
        if (code != QUARN_OK && !(code == QUARN_ERROR_USER_ABORTED && found_) && !channel_.cancelled()) {
            channel_.finish(QuarnError{kind_of_code(code), input_->display + describe_error(code, quarn_failed_block(source.handle()))});
            return;
        }
        channel_.finish(std::nullopt);
        // Reached after a normal end or a cancellation; after any other failure the handle is
        // destroyed when run returns.
        shared_->give_back(std::move(taken));
    }

    std::shared_ptr<const Input> input_;
    std::shared_ptr<Shared> shared_;
    int table_index_;
    std::string key_;
    Channel<std::string> channel_;
    std::atomic<bool> found_{false};
    bool ended_ = false;
    std::thread thread_;
};

/* Runs quarn export in-process; raises with the export's message on
 * failure; returns the warnings. */
py::dict run_export_py(const std::string &input, const std::string &output, std::optional<std::string> to,
                       std::vector<std::string> tables, std::optional<std::string> containers, bool text,
                       bool record_id, std::optional<std::string> date_order, bool strict, bool force,
                       std::optional<std::string> schema, std::optional<std::string> summary, bool salvage,
                       bool constraints) {
    ExportOptions options;
    options.input = input;
    options.output = output;
    options.to = std::move(to);
    options.tables = std::move(tables);
    options.containers = std::move(containers);
    options.text = text;
    options.record_id = record_id;
    options.date_order = date_order.value_or("");
    // Only checks the text: parse_order raises ValueError for anything but mdy or dmy, and options
    // keep the text itself.
    if (!options.date_order.empty()) parse_order(options.date_order);
    options.strict = strict;
    // quiet is always on here; the warnings come back in the returned dict.
    options.quiet = true;
    options.force = force;
    options.schema = std::move(schema);
    options.summary = std::move(summary);
    options.salvage = salvage;
    options.constraints = constraints;
    ExportSummary done;
    int status;
    {
        // The export runs without the GIL, so other Python threads can go on meanwhile.
        py::gil_scoped_release release;
        clear_stop_request();
        status = run_export(options, &done);
    }
    // kWrittenWithLosses counts as success; its losses are reported in the result.
    if (status != 0 && status != kWrittenWithLosses) {
        ErrorKind kind = ErrorKind::general;
        // The kind is taken from the message text, tested in this order, and the first match wins.
        if (done.error.find("not a FileMaker database file") != std::string::npos ||
            done.error.find("too short to be a FileMaker") != std::string::npos)
            kind = ErrorKind::not_a_database;
        else if (done.error.find(" is truncated: ") != std::string::npos)
            kind = ErrorKind::truncated;
        else if (done.error.find(" is damaged") != std::string::npos)
            kind = ErrorKind::damaged;
        else if (done.error.find("keyed in a form this version cannot read") != std::string::npos)
            kind = ErrorKind::unsupported;
        else if (done.error.find(": no table named \"") != std::string::npos)
            kind = ErrorKind::unknown_table;
        // An empty message is replaced by a general one.
        raise({kind, done.error.empty() ? "the export failed" : done.error});
    }
    py::dict out;
    out["status"] = status;
    out["written"] = done.written;
    out["warnings"] = done.warnings;
    out["losses"] = done.losses;
    py::list tables_done;
    // One (name, records, values) tuple for each exported table.
    for (const auto &t : done.tables) tables_done.append(py::make_tuple(t.name, t.records, t.values));
    out["tables"] = tables_done;
    return out;
}

} // namespace

PYBIND11_MODULE(_quarn, m) {
    m.doc() = "Native part of the quarn package: the reading of database files. Use the package quarn.";
    m.attr("__version__") = QUARN_VERSION;
    // Loads the datetime C API that PyDate_FromDate, PyTime_FromTime and
    // PyDateTime_FromDateAndTime need in Converter.
    PyDateTime_IMPORT;

    // Called by the package with its exception classes; until then raise falls back as class_of
    // describes.
    m.def("_set_errors", [](py::dict classes) {
        ErrorClasses &c = *errors();
        c.base = classes["Error"];
        c.not_a_database = classes["NotADatabase"];
        c.damaged = classes["Damaged"];
        c.truncated = classes["Truncated"];
        c.unsupported = classes["Unsupported"];
        c.open_error = classes["OpenError"];
        c.unknown_table = classes["UnknownTable"];
        c.closed = classes["ClosedError"];
    });

    py::class_<NativeDatabase>(m, "NativeDatabase")
        .def(py::init([](py::object source, std::string display, std::optional<std::string> date_order, bool salvage) {
                 auto input = std::make_shared<Input>();
                 input->display = display;
                 input->order = parse_order(date_order);
                 input->salvage = salvage;
                 // bytes are copied once into a shared string that every handle reads; any other
                 // source is taken as a path and must convert to std::string.
                 if (py::isinstance<py::bytes>(source)) {
                     input->data = std::make_shared<const std::string>(source.cast<std::string>());
                 } else {
                     input->path = source.cast<std::string>();
                 }
                 // Constructing the database opens the file, so a bad source raises here.
                 return std::make_unique<NativeDatabase>(input);
             }),
             py::arg("source"), py::arg("display"), py::arg("date_order") = py::none(), py::arg("salvage") = false)
        .def("close", &NativeDatabase::close)
        .def_property_readonly("closed", &NativeDatabase::closed)
        .def("info", &NativeDatabase::info)
        .def("tables", &NativeDatabase::tables)
        .def("fields", &NativeDatabase::fields)
        .def("count", &NativeDatabase::count)
        .def("walk",
             [](NativeDatabase &db, py::object owner, int table_index, bool typed, bool record_id, bool globals) {
                 // The walk's producer starts as soon as the Walk is built, so the closed check
                 // comes first.
                 db.check_open();
                 auto walk = std::make_unique<Walk>(db.input(), db.shared(), table_index, typed, record_id,
                                                    globals ? WalkMode::globals : WalkMode::records);
                 // owner is the Python database object given to the Containers this walk creates.
                 return std::make_unique<NativeWalk>(std::move(walk), owner, table_index);
             })
        .def("read_container",
             [](NativeDatabase &db, int table_index, py::bytes key) -> py::object {
                 std::string bytes;
                 // The whole main stream is gathered in memory before the bytes object is made.
                 const bool found = db.read_container(table_index, key.cast<std::string>(), [&](const uint8_t *p, size_t n) {
                     bytes.append(reinterpret_cast<const char *>(p), n);
                     return true;
                 });
                 if (!found) return py::none();
                 return py::bytes(bytes);
             })
        .def("save_container",
             [](NativeDatabase &db, int table_index, py::bytes key, const std::string &path) -> bool {
                 // The file is created or emptied before the lookup, so it exists even when the
                 // answer is False.
                 std::ofstream out(path, std::ios::binary | std::ios::trunc);
                 if (!out) {
                     PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
                     throw py::error_already_set();
                 }
                 const bool found = db.read_container(table_index, key.cast<std::string>(), [&](const uint8_t *p, size_t n) {
                     out.write(reinterpret_cast<const char *>(p), static_cast<std::streamsize>(n));
                     // A failed write makes the sink answer false, which ends the read; the
                     // stream's state is checked again after close.
                     return static_cast<bool>(out);
                 });
                 out.close();
                 if (!out) {
                     PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
                     throw py::error_already_set();
                 }
                 return found;
             })
        .def("open_container", [](NativeDatabase &db, int table_index, py::bytes key) {
            db.check_open();
            // The stream's producer starts at once; its pieces come through read_piece.
            return std::make_unique<NativeContainerStream>(db.input(), db.shared(), table_index, key.cast<std::string>());
        });

    py::class_<NativeWalk>(m, "NativeWalk")
        .def("next_batch", &NativeWalk::next_batch)
        .def("columns", &NativeWalk::columns)
        .def("close", &NativeWalk::close)
        .def("produced", &NativeWalk::produced, "Records the walk's producer has read so far.");

    py::class_<NativeContainerStream>(m, "NativeContainerStream")
        .def("read_piece", &NativeContainerStream::read_piece)
        .def("close", &NativeContainerStream::close);

    m.def("run_export", &run_export_py, py::arg("input"), py::arg("output"), py::arg("to") = py::none(),
          py::arg("tables") = std::vector<std::string>(), py::arg("containers") = py::none(),
          py::arg("text") = false, py::arg("record_id") = false, py::arg("date_order") = py::none(),
          py::arg("strict") = false, py::arg("force") = false, py::arg("schema") = py::none(),
          py::arg("summary") = py::none(), py::arg("salvage") = false, py::arg("constraints") = false);
}
