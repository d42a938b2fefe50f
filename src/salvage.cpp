/*
 * salvage.cpp: the handle's salvage setting and what it reports: the list
 * of damaged blocks that salvage opens and walks fill (core.cpp passes
 * over the blocks), the losses of the latest record read
 * (read_values.cpp counts them), and the check of every block of the
 * chain behind quarn check.
 */
#include "quarn_internal.h"

#include <exception>
#include <set>

extern "C" void quarn_set_salvage(quarn_file_t *file, int on) { file->salvage = on != 0; }

extern "C" int quarn_get_salvage(const quarn_file_t *file) { return file->salvage ? 1 : 0; }

extern "C" uint64_t quarn_damage_count(const quarn_file_t *file) { return file->damage.size(); }

extern "C" int quarn_get_damage(const quarn_file_t *file, uint64_t i, quarn_damage_t *damage) {
    if (i >= file->damage.size()) return 1;
    *damage = file->damage[i];
    return 0;
}

extern "C" void quarn_get_read_losses(const quarn_file_t *file, quarn_read_losses_t *losses) {
    *losses = quarn_read_losses_t{};
    losses->blocks_skipped = file->read_blocks_skipped;
    losses->records_incomplete = file->read_incomplete.size();
    losses->incomplete_ids = file->read_incomplete.empty() ? nullptr : file->read_incomplete.data();
}

namespace {

struct check_ctx {
    uint64_t read = 0;
    /* the blocks of the file passed over by this walk */
    std::set<int32_t> skipped;
    uint64_t count = 0;
};

/* Every block the walk decoded whole comes here. Its chunks are walked,
 * with nothing done, so that the path tells which table a damaged block
 * lies in. */
int count_block(quarn_block_t *, void *vctx) {
    static_cast<check_ctx *>(vctx)->read++;
    return 1;
}

int pass_chunk(quarn_chunk_t *, void *) { return QUARN_HANDLER_CONTINUE; }

void count_skip(void *vctx, const skip_event &event) {
    auto *ctx = static_cast<check_ctx *>(vctx);
    if (event.block >= 1 && static_cast<uint64_t>(event.block) <= ctx->count) ctx->skipped.insert(event.block);
}

} // namespace

extern "C" quarn_error_t quarn_check_blocks(quarn_file_t *file, quarn_block_report_t *report) {
    *report = quarn_block_report_t{};
    const bool salvage = file->salvage;
    try {
        check_ctx ctx;
        ctx.count = file->block_count;
        struct restore {
            quarn_file_t *file;
            bool salvage;
            ~restore() {
                file->salvage = salvage;
                file->skip_hook = nullptr;
                file->skip_ctx = nullptr;
            }
        } guard{file, salvage};
        file->salvage = true;
        file->skip_hook = count_skip;
        file->skip_ctx = &ctx;
        const int rc = process_blocks(file, count_block, pass_chunk, &ctx);
        if (rc != QUARN_OK) return static_cast<quarn_error_t>(rc);
        report->blocks = file->block_count;
        report->blocks_declared = file->declared_count;
        report->blocks_read = ctx.read;
        /* the index block is no part of the chain; it is damaged only when
         * its header could not be read */
        const bool index_damaged = file->bad_headers.count(0) != 0;
        report->blocks_damaged = ctx.skipped.size() + (index_damaged ? 1 : 0);
        const uint64_t walked = ctx.read + ctx.skipped.size() + 1;
        report->blocks_unreached = file->block_count > walked ? file->block_count - walked : 0;
        report->cut_short = file->cut_short ? 1 : 0;
        return QUARN_OK;
    } catch (const std::exception &) {
        return QUARN_ERROR_MALLOC;
    }
}
