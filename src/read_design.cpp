/*
 * read_design.cpp: the solution's design (quarn_read_design). Reading the
 * structure records comes next; for now the design holds the generation
 * and nothing else.
 */
#include "quarn_internal.h"

#include <new>

extern "C" quarn_design_t *quarn_read_design(quarn_file_t *file, quarn_error_t *error) {
    auto *design = new (std::nothrow) quarn_design_t();
    if (!design) {
        if (error) *error = QUARN_ERROR_MALLOC;
        return nullptr;
    }
    design->generation = file->generation;
    if (error) *error = QUARN_OK;
    return design;
}

extern "C" void quarn_free_design(quarn_design_t *design) { delete design; }
