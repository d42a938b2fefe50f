/*
 * calc_text.cpp: formulas as text from a calculation's source tokens.
 * Only the interface stands so far: every formula comes out empty and no
 * step is named.
 */
#include "calc_text.h"

std::string calc_text(const quarn_file_t *, std::span<const uint8_t>, const calc_lookup &) {
    return std::string();
}

const char *step_name(int) { return nullptr; }
