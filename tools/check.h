/*
 * check.h: quarn check, the integrity check of database files: every
 * block read and every table walked with salvage on, and a report of what
 * is damaged, as text or as JSON.
 */
#ifndef QUARN_TOOLS_CHECK_H
#define QUARN_TOOLS_CHECK_H

namespace quarn_check {

/* Runs "quarn check" with its own arguments (argv[0] is "check"). Reports
 * on standard output; a file that cannot be opened at all is told on
 * standard error. Returns 0 when every file is clean, 1 when any is
 * damaged or cannot be read, 2 for a wrong command line. */
int command_check(int argc, char **argv);

} // namespace quarn_check

#endif
