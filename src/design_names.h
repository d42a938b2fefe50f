/*
 * design_names.h: FileMaker's own names for the codes of calculation tokens
 * and of script steps.
 */
#ifndef QUARN_DESIGN_NAMES_H
#define QUARN_DESIGN_NAMES_H

/* The name of a calculation token code: a one-byte code, a two-byte code
 * (0xF9xx, 0xFAxx, ...) or a Get argument as 0x9C00 + its byte. Null for a
 * code not known. */
const char *calc_function_name(unsigned code);

/* The name of a script step code, or null for a code not known. */
const char *script_step_name(int code);

#endif /* QUARN_DESIGN_NAMES_H */
