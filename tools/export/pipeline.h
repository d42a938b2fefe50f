/*
 * pipeline.h: quarn export on two threads. The reading side (source.h:
 * the walks and the decoding, on the calling thread) and the format's
 * writing (on a thread of its own) take turns in one thread; here they
 * overlap. What the reading side hands to the format, to the container
 * files and to the reporter (warnings, notes, the progress line) is
 * copied into batches that pass through a queue bounded in bytes, and the
 * writing thread replays them in the order they were made. So the format
 * sees the very calls a single-thread export makes, every message comes
 * out in the same order, and everything that writes (the format, the
 * files, standard error, the run summary) stays on the writing thread
 * while the pipeline runs.
 *
 * Failures: a failure of the writing side ends its replay and makes every
 * later hand-over fail with the same message, so the walk stops at the
 * next record or piece of a container. A failure of the reading side
 * (or an interrupt) ends the walk; the writing thread still replays what
 * was queued before it (a failure of the writer there came first in a
 * single-thread run too), unless the reporter's stopped() says to stop.
 */
#ifndef QUARN_EXPORT_PIPELINE_H
#define QUARN_EXPORT_PIPELINE_H

#include "format.h"
#include "source.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qexport {

/* The bytes the queue holds by default: what is queued and not yet
 * written. Batches are a quarter of it. Small enough that a batch is
 * still in the processors' shared cache when the writing thread reads it
 * (at 4 MB the copies' traffic between the cores cost a third more
 * processor time than one thread), large enough that the threads meet
 * once per few hundred records. */
constexpr size_t kPipelineBytes = 256u << 10;

/* The number of threads an export uses when none is asked for: one. On
 * files of short values (a dozen bytes a value) two threads took half as
 * much processor time again as one, for the hand-over of every record,
 * and no less wall time on a machine of two processors; --threads 2 is
 * there for outputs whose writing costs more than their reading. */
int default_export_threads();

class Pipeline {
  public:
    /* Starts the writing thread. format, files (may be null) and writer
     * (its warn, note and progress; stopped is polled before each batch)
     * are used on that thread only until finish() returns. bound: the
     * queue's bytes (at least one hand-over is always let through, so a
     * record larger than the bound still passes). */
    Pipeline(Format &format, ContainerFileSink *files, const Reporter &writer, size_t bound = kPipelineBytes);
    /* Waits for the writing thread (as finish does) when finish was not
     * called. */
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    /* What the reading side is given in place of the format, the files
     * and the reporter: each call queues its work and returns at once,
     * false (with the writing side's failure) once that side failed.
     * reporter().stopped is writer.stopped. */
    Format &format();
    ContainerFileSink *files();
    const Reporter &reporter() const { return reading_reporter_; }

    /* Queues a step to run on the writing thread in its turn (the
     * progress line's next table). */
    void call(std::function<void()> step);

    /* Hands over what is left, waits until the writing thread has
     * replayed it and ended. True when the writing side never failed;
     * else *failure holds its failure, the first of the run. Once only. */
    bool finish(Failure *failure);

    class Batch;
    class ReadingFormat;
    class ReadingFiles;

  private:
    friend class ReadingFormat;
    friend class ReadingFiles;

    /* The batch being filled; a new or recycled one when none is. */
    Batch &filling();
    /* Queues the batch being filled once it weighs more than the batch
     * size, or now (force); waits while the queue is full. False once
     * the writing side failed, with *failure set. */
    bool hand_over(bool force, Failure *failure);
    /* False, with *failure, when the writing side failed. */
    bool writer_ok(Failure *failure);
    void run_writer();
    bool replay(Batch &batch);
    void fail_writer(const Failure &failure);

    Format &format_;
    ContainerFileSink *files_;
    Reporter writer_;
    Reporter reading_reporter_;
    size_t bound_, batch_bytes_;

    std::unique_ptr<ReadingFormat> reading_format_;
    std::unique_ptr<ReadingFiles> reading_files_;
    std::unique_ptr<Batch> current_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Batch>> queue_; /* handed over, not yet replayed */
    std::vector<std::unique_ptr<Batch>> free_; /* replayed, kept for reuse */
    size_t queued_bytes_ = 0;
    bool closed_ = false;     /* no more batches come */
    std::atomic<bool> writer_failed_{false};
    Failure writer_failure_;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace qexport

#endif
