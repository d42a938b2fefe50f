/*
 * pipeline.cpp: the export's two threads (pipeline.h). A batch is a list
 * of steps (one per call of the reading side) with the copies they need:
 * records, container bytes, messages. Batches are reused once replayed,
 * so that the copies reuse the strings' room and a long run allocates
 * little after its first batches.
 */
#include "pipeline.h"

#include <atomic>

namespace qexport {

// Returns one, which the header comment explains.
int default_export_threads() { return 1; }

namespace {

// One kind for each call the reading side can make on the format, the container file sink or the
// reporter, plus call for Pipeline::call; replay turns each one back into the same call on the
// writing thread.
enum class Kind : uint8_t {
    begin_table,
    globals,
    record,
    begin_container,
    piece,
    end_container,
    end_table,
    files_begin,
    files_piece,
    files_end,
    warn,
    note,
    progress,
    call,
};

// index is the step's slot in the batch's vector for its kind, except that for piece and
// files_piece it is where the piece starts in bytes. begin_container keeps the container's size in
// size, a piece keeps its container offset and length, and progress keeps its record count in
// offset and its byte count in size.
struct Step {
    Kind kind;
    size_t index = 0; /* into the batch's list for the kind, or its bytes */
    uint64_t offset = 0;
    uint64_t size = 0;
};

bool is_temporal(CellType type) {
    return type == CellType::date || type == CellType::time || type == CellType::timestamp;
}

/* The bytes a cell holds of what a format reads: moment only for a date,
 * time or timestamp, container only for a container (formats look at
 * them for those types alone). */
size_t cell_weight(const Cell &cell) {
    // Counts string lengths, not capacities, so a cell with text "abc" and an empty file weighs
    // sizeof(Cell) + 3, however much room its strings keep.
    size_t weight = sizeof(Cell) + cell.text.size() + cell.file.size();
    if (is_temporal(cell.type))
        weight += cell.moment.fraction.size();
    else if (cell.type == CellType::container)
        weight += cell.container.tag.size() + cell.container.name.size() + cell.container.path.size();
    return weight;
}

/* Copies what a format reads of a cell (see cell_weight). Returns the
 * bytes the copy holds. */
size_t copy_cell(const Cell &from, Cell &to) {
    // Assigning into the existing strings of a recycled cell lets them keep their room; for other
    // types the cell's moment and container keep whatever an earlier use left in them.
    to.type = from.type;
    to.text = from.text;
    to.file = from.file;
    if (is_temporal(from.type))
        to.moment = from.moment;
    else if (from.type == CellType::container)
        to.container = from.container;
    return cell_weight(from);
}

/* The bytes a record holds, as copy_record counts them. */
size_t record_weight(const Record &record) {
    // Used where a record is swapped into the batch rather than copied, so both paths charge a
    // record alike.
    size_t weight = sizeof(Record);
    for (const std::vector<Cell> &cells : record.fields)
        for (const Cell &cell : cells) weight += cell_weight(cell);
    return weight;
}

size_t copy_record(const Record &from, Record &to) {
    to.row = from.row;
    to.record_id = from.record_id;
    // Resizing reuses the fields and cells a recycled record already has and drops any beyond
    // from's counts.
    to.fields.resize(from.fields.size());
    size_t weight = sizeof(Record);
    for (size_t f = 0; f < from.fields.size(); f++) {
        const std::vector<Cell> &cells = from.fields[f];
        std::vector<Cell> &into = to.fields[f];
        into.resize(cells.size());
        for (size_t c = 0; c < cells.size(); c++) weight += copy_cell(cells[c], into[c]);
    }
    return weight;
}

} // namespace

// records, texts and paths are slots kept across clear and filled up to their *_used counts, so
// their strings keep their room; the other vectors are emptied and refilled. Steps refer into them
// by index, which stays right when a vector reallocates.
class Pipeline::Batch {
  public:
    std::vector<Step> steps;
    std::vector<Record> records;
    size_t records_used = 0;
    std::vector<uint8_t> bytes;
    std::vector<std::string> texts;
    size_t texts_used = 0;
    std::vector<std::vector<std::string>> paths;
    size_t paths_used = 0;
    std::vector<const TablePlan *> plans;
    std::vector<quarn_container_key_t> keys;
    std::vector<const char *> names;
    std::vector<std::function<void()>> calls;
    /* the bytes its copies hold now, and the most they ever held (the
     * room its strings keep) */
    size_t weight = 0, peak = 0;

    void clear() {
        // peak is left alone, because run_writer reads it after clearing to decide whether the
        // batch is kept.
        steps.clear();
        records_used = texts_used = paths_used = 0;
        bytes.clear();
        plans.clear();
        keys.clear();
        names.clear();
        calls.clear();
        weight = 0;
    }
    // weight_added defaults to one step's size for steps that keep only a pointer, a key or
    // nothing; steps that copy data add that data's bytes.
    void add(Kind kind, size_t index, uint64_t offset = 0, uint64_t size = 0, size_t weight_added = sizeof(Step)) {
        steps.push_back({kind, index, offset, size});
        weight += weight_added;
        peak = std::max(peak, weight);
    }
    Record &next_record() {
        if (records_used == records.size()) records.emplace_back();
        return records[records_used++];
    }
    size_t text(const std::string &value) {
        if (texts_used == texts.size()) texts.emplace_back();
        texts[texts_used] = value;
        return texts_used++;
    }
};

/* The format the reading side writes to: every call becomes a step. */
class Pipeline::ReadingFormat : public Format {
  public:
    // stores is the real format's stores_containers, so the reading side gets the same answer from
    // this format.
    ReadingFormat(Pipeline &pipeline, bool stores) : pipeline_(pipeline), stores_(stores) {}

    bool begin_table(const TablePlan &plan, Failure *failure) override {
        Batch &batch = pipeline_.filling();
        // Only the plan's address is kept, so the plan has to stay alive until the writing thread
        // has replayed the batch.
        batch.plans.push_back(&plan);
        batch.add(Kind::begin_table, batch.plans.size() - 1);
        return pipeline_.hand_over(false, failure);
    }
    bool write_record(const Record &record, Failure *failure) override {
        return copy(Kind::record, record, failure);
    }
    /* the walk's record goes into the batch whole; a record of an
     * earlier batch takes its place */
    bool pass_record(Record &record, Failure *failure) override {
        Batch &batch = pipeline_.filling();
        Record &slot = batch.next_record();
        // After the swap the walk holds the slot's earlier record with its cells' room, or an
        // empty record if the slot is new.
        std::swap(slot, record);
        // record_weight is taken from slot, which now holds the walk's record.
        batch.add(Kind::record, batch.records_used - 1, 0, 0, sizeof(Step) + record_weight(slot));
        return pipeline_.hand_over(false, failure);
    }
    bool write_globals(const Record &globals, Failure *failure) override {
        return copy(Kind::globals, globals, failure);
    }
    bool stores_containers() const override { return stores_; }
    bool begin_container(const quarn_container_key_t &key, uint64_t size, Failure *failure) override {
        Batch &batch = pipeline_.filling();
        batch.keys.push_back(key);
        batch.add(Kind::begin_container, batch.keys.size() - 1, 0, size);
        return pipeline_.hand_over(false, failure);
    }
    bool container_piece(uint64_t offset, std::span<const uint8_t> bytes, Failure *failure) override {
        Batch &batch = pipeline_.filling();
        const size_t at = batch.bytes.size();
        // The bytes are appended to the batch's single byte vector, and the step keeps their start
        // as an index.
        batch.bytes.insert(batch.bytes.end(), bytes.begin(), bytes.end());
        batch.add(Kind::piece, 0, offset, bytes.size(), sizeof(Step) + bytes.size());
        batch.steps.back().index = at;
        return pipeline_.hand_over(false, failure);
    }
    bool end_container(Failure *failure) override { return simple(Kind::end_container, failure); }
    bool end_table(Failure *failure) override { return simple(Kind::end_table, failure); }
    /* the writing thread's format is finished or abandoned by the caller
     * once finish() returned; these are never called on this one */
    bool finish(Failure *failure) override { return pipeline_.hand_over(true, failure); }
    void abandon() override {}

  private:
    bool copy(Kind kind, const Record &record, Failure *failure) {
        Batch &batch = pipeline_.filling();
        const size_t weight = copy_record(record, batch.next_record());
        batch.add(kind, batch.records_used - 1, 0, 0, sizeof(Step) + weight);
        return pipeline_.hand_over(false, failure);
    }
    bool simple(Kind kind, Failure *failure) {
        pipeline_.filling().add(kind, 0);
        return pipeline_.hand_over(false, failure);
    }

    Pipeline &pipeline_;
    bool stores_;
};

/* The container files the reading side writes to. */
class Pipeline::ReadingFiles : public ContainerFileSink {
  public:
    explicit ReadingFiles(Pipeline &pipeline) : pipeline_(pipeline) {}

    bool begin(const std::vector<std::string> &paths, Failure *failure) override {
        Batch &batch = pipeline_.filling();
        if (batch.paths_used == batch.paths.size()) batch.paths.emplace_back();
        // Copy-assigns the list into a reused slot; each path is charged its length plus one
        // string object.
        batch.paths[batch.paths_used] = paths;
        size_t weight = sizeof(Step);
        for (const std::string &path : paths) weight += sizeof(std::string) + path.size();
        batch.add(Kind::files_begin, batch.paths_used++, 0, 0, weight);
        return pipeline_.hand_over(false, failure);
    }
    bool piece(std::span<const uint8_t> bytes, Failure *failure) override {
        Batch &batch = pipeline_.filling();
        const size_t at = batch.bytes.size();
        batch.bytes.insert(batch.bytes.end(), bytes.begin(), bytes.end());
        batch.add(Kind::files_piece, 0, 0, bytes.size(), sizeof(Step) + bytes.size());
        batch.steps.back().index = at;
        return pipeline_.hand_over(false, failure);
    }
    bool end(Failure *failure) override {
        pipeline_.filling().add(Kind::files_end, 0);
        return pipeline_.hand_over(false, failure);
    }

  private:
    Pipeline &pipeline_;
};

Pipeline::Pipeline(Format &format, ContainerFileSink *files, const Reporter &writer, size_t bound)
    : format_(format), files_(files), writer_(writer), bound_(std::max<size_t>(bound, 1)),
      batch_bytes_(std::max<size_t>(bound_ / 4, 1)) {
    reading_format_ = std::make_unique<ReadingFormat>(*this, format.stores_containers());
    if (files) reading_files_ = std::make_unique<ReadingFiles>(*this);
    reading_reporter_.stopped = writer.stopped;
    reading_reporter_.warn = [this](const std::string &text) {
        Batch &batch = filling();
        batch.add(Kind::warn, batch.text(text), 0, 0, sizeof(Step) + text.size());
        Failure ignored;
        // A reporter call cannot fail, so a writer failure seen here is dropped; the next format
        // or files call returns it.
        hand_over(false, &ignored);
    };
    reading_reporter_.note = [this](const std::string &text) {
        Batch &batch = filling();
        batch.add(Kind::note, batch.text(text), 0, 0, sizeof(Step) + text.size());
        Failure ignored;
        hand_over(false, &ignored);
    };
    // progress steps exist only when the writer has a progress function, which is why replay calls
    // it without a check.
    if (writer.progress)
        reading_reporter_.progress = [this](const char *table, uint64_t records, uint64_t bytes) {
            Batch &batch = filling();
            batch.names.push_back(table);
            batch.add(Kind::progress, batch.names.size() - 1, records, bytes);
            Failure ignored;
            hand_over(false, &ignored);
        };
    // Started last, once every member that run_writer and replay use is set.
    thread_ = std::thread([this] { run_writer(); });
}

Pipeline::~Pipeline() {
    // Joins the writing thread; destroying a std::thread that is still joinable would call
    // std::terminate.
    if (!finished_) {
        Failure ignored;
        finish(&ignored);
    }
}

Format &Pipeline::format() { return *reading_format_; }

ContainerFileSink *Pipeline::files() { return reading_files_.get(); }

void Pipeline::call(std::function<void()> step) {
    // The function runs later on the writing thread, in order with the steps around it, so
    // whatever it captures has to stay valid until then.
    Batch &batch = filling();
    batch.calls.push_back(std::move(step));
    batch.add(Kind::call, batch.calls.size() - 1);
    Failure ignored;
    hand_over(false, &ignored);
}

Pipeline::Batch &Pipeline::filling() {
    // current_ is touched only by the reading thread, so it is tested without the lock; free_ is
    // shared with run_writer and is taken under it.
    if (!current_) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            current_ = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!current_) current_ = std::make_unique<Batch>();
    return *current_;
}

bool Pipeline::writer_ok(Failure *failure) {
    // The atomic flag avoids the lock on the common path; the failure itself is read under the
    // same lock fail_writer wrote it under.
    if (!writer_failed_.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    *failure = writer_failure_;
    return false;
}

bool Pipeline::hand_over(bool force, Failure *failure) {
    // A batch is held back until it weighs batch_bytes_ or more, unless forced. An absent or empty
    // batch is never queued, even when forced; the call then only reports the writer's state.
    if (!current_ || current_->steps.empty() || (!force && current_->weight < batch_bytes_)) return writer_ok(failure);
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t weight = current_->weight;
    /* one batch always passes, however large */
    changed_.wait(lock, [&] {
        // For example, with a bound of 256 KiB and 200 KiB queued, a 70 KiB batch waits until the
        // writer has taken enough out; into an empty queue it goes whatever its size.
        return writer_failed_.load(std::memory_order_relaxed) || queue_.empty() || queued_bytes_ + weight <= bound_;
    });
    // On failure the batch is not queued and stays in current_ until finish resets it.
    if (writer_failed_.load(std::memory_order_relaxed)) {
        *failure = writer_failure_;
        return false;
    }
    queued_bytes_ += weight;
    queue_.push_back(std::move(current_));
    changed_.notify_all();
    return true;
}

void Pipeline::fail_writer(const Failure &failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first failure is kept, whether it came from a replayed step or an interrupt.
    if (writer_failed_.load(std::memory_order_relaxed)) return;
    writer_failure_ = failure;
    writer_failed_.store(true, std::memory_order_release);
    // Wakes a reading thread blocked in hand_over on a full queue, so it returns the failure
    // instead of waiting on.
    changed_.notify_all();
}

void Pipeline::run_writer() {
    for (;;) {
        std::unique_ptr<Batch> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
            // Returns only once closed_ is set and the queue is empty, so every batch handed over
            // before finish closed the queue is taken out first.
            if (queue_.empty()) return;
            batch = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= batch->weight;
            changed_.notify_all();
        }
        /* after a failure what is queued is dropped: the export fails */
        if (!writer_failed_.load(std::memory_order_acquire)) replay(*batch);
        batch->clear();
        /* a batch that once held a long value keeps its room: not reused;
         * the others are, as many as can be in flight at once (their
         * records' cells come back to the walk, shaped and with room) */
        if (batch->peak <= 2 * batch_bytes_) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (free_.size() < bound_ / batch_bytes_ + 2) free_.push_back(std::move(batch));
        }
    }
}

bool Pipeline::replay(Batch &batch) {
    // stopped is asked once per batch, not once per step. An interrupt becomes a writer failure,
    // so the batch is not replayed and later hand-overs fail with "interrupted".
    if (writer_.stopped && writer_.stopped()) {
        fail_writer({"interrupted"});
        return false;
    }
    Failure failure;
    for (const Step &step : batch.steps) {
        bool ok = true;
        switch (step.kind) {
        case Kind::begin_table: ok = format_.begin_table(*batch.plans[step.index], &failure); break;
        case Kind::globals: ok = format_.write_globals(batch.records[step.index], &failure); break;
        case Kind::record: ok = format_.write_record(batch.records[step.index], &failure); break;
        case Kind::begin_container: ok = format_.begin_container(batch.keys[step.index], step.size, &failure); break;
        case Kind::piece:
            ok = format_.container_piece(step.offset, {batch.bytes.data() + step.index, step.size}, &failure);
            break;
        case Kind::end_container: ok = format_.end_container(&failure); break;
        case Kind::end_table: ok = format_.end_table(&failure); break;
        case Kind::files_begin: ok = files_->begin(batch.paths[step.index], &failure); break;
        case Kind::files_piece: ok = files_->piece({batch.bytes.data() + step.index, step.size}, &failure); break;
        case Kind::files_end: ok = files_->end(&failure); break;
        // Reporter steps leave ok true, so only format and files calls can end the replay.
        case Kind::warn: writer_.warn(batch.texts[step.index]); break;
        case Kind::note: (writer_.note ? writer_.note : writer_.warn)(batch.texts[step.index]); break;
        case Kind::progress: writer_.progress(batch.names[step.index], step.offset, step.size); break;
        case Kind::call: batch.calls[step.index](); break;
        }
        // The first failing step ends the batch, and the steps after it are not replayed.
        if (!ok) {
            fail_writer(failure);
            return false;
        }
    }
    return true;
}

bool Pipeline::finish(Failure *failure) {
    if (finished_) return writer_ok(failure);
    finished_ = true;
    Failure ignored;
    // Its failure is ignored here because writer_ok below reports the same one.
    hand_over(true, &ignored);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock and notified so that run_writer, once the queue is drained, leaves
        // its wait and returns.
        closed_ = true;
        changed_.notify_all();
    }
    thread_.join();
    current_.reset();
    return writer_ok(failure);
}

} // namespace qexport
