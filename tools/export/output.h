/*
 * output.h: where the output of quarn export goes, decided once for every
 * format, and the safe-output rule that puts it there. choose_output takes
 * OUTPUT, the format and the options and says what the output is (a file, a
 * folder of files, standard output, a device written straight through, a
 * database server), whether a CSV or JSON Lines output is one table's file,
 * where container files go and how cells name them; Outputs then stages
 * it and puts it in place only when the whole export succeeded, so a
 * failure never leaves a half-written output.
 *
 * What is never replaced, whatever the options: a FileMaker database (told
 * by its header's first bytes, whatever its name), anything that is
 * neither a regular file nor a folder (a character device or a FIFO is
 * written into, not replaced; a socket or block device is refused), and a
 * folder holding anything an export would not write there: --force
 * replaces a folder only when it holds nothing but an earlier export's
 * CSV or JSON Lines files and its files/ tree, and then as a whole.
 *
 * A file output is written as ".NAME.quarn-XXXXXX" in the same folder and
 * renamed over NAME. A folder output that does not exist yet is written as
 * such a folder and renamed; into a folder that exists, the export writes a
 * temporary folder inside it and moves each entry out of it at the end.
 * Whatever is not committed is removed when the object goes.
 */
#ifndef QUARN_EXPORT_OUTPUT_H
#define QUARN_EXPORT_OUTPUT_H

#include "format.h"

#include <cstdio>
#include <optional>
#include <string>

namespace qexport {

/* What the export was asked to write. */
struct OutputRequest {
    std::string output;                    /* OUTPUT as given: a path, "-", a connection */
    std::string input;                     /* INPUT as given */
    const FormatInfo *format = nullptr;
    std::optional<std::string> containers; /* --containers DIR */
    bool force = false;
};

/* Where the export goes, as choose_output decided it. */
struct OutputChoice {
    enum class Where { file, folder, standard_output, device, server };
    Where where = Where::file;
    /* CSV or JSON Lines as one table's file (OUTPUT ending .csv or
     * .jsonl, standard output, a device) rather than a folder */
    bool one_file = false;
    std::string path;  /* OUTPUT without trailing slashes; "-" for standard output */
    std::string shown; /* how messages name it */
    /* Containers as files: the files folder ("OUTPUT_files", "OUTPUT/files",
     * --containers DIR; for standard output and devices, without
     * --containers, "STEM_files" in the current folder after INPUT's name
     * without its extension); empty when none are written. files_inside:
     * it is the folder output's own files/. */
    std::string files_path;
    bool files_inside = false;
    /* How cells name the files folder: relative to the folder that holds
     * the output (absolute when there is no such relation). */
    std::string files_prefix;
};

/* Decides where the export goes. Returns 0, or the status with *error set
 * (the message after "quarn: "): 2 when the output cannot be what was
 * asked (SQLite or XLSX to standard output or a device, the input itself,
 * a FileMaker database), 1 when it cannot be written (a socket, a block
 * device, a file output where a folder is). Looks at the file system only;
 * nothing is made. */
int choose_output(const OutputRequest &request, OutputChoice *choice, std::string *error);

/* Refuses an OUTPUT that is a FileMaker database, before the format is
 * chosen, so that a database given for OUTPUT is named as such whatever
 * its extension (the input itself is left to choose_output, which names
 * it so). Returns 0, or 2 with *error set. */
int refuse_database(const std::string &output, const std::string &input, std::string *error);

/* Whether the file at path begins as a FileMaker database does (any
 * generation). A file that cannot be read is not one. */
bool is_filemaker_database(const std::string &path);

/* The message for refusing to replace a FileMaker database at path. */
std::string filemaker_refusal(const std::string &path);

/* Opens the stream a format writes to at a work path Outputs hands out:
 * "-" is standard output (a descriptor of its own, so that closing the
 * stream leaves descriptor 1 open), anything else is created or
 * truncated. nullptr with errno set on failure. */
FILE *open_output_stream(const std::string &work);

/* One output (a file or a folder) under its temporary name. */
class StagedOutput {
  public:
    /* files: a files folder, into which the export writes a folder per
     * table; with force, those of its entries the export writes again are
     * replaced one by one, and nothing else is touched */
    enum class Kind { file, folder, files };

    StagedOutput() = default;
    StagedOutput(const StagedOutput &) = delete;
    StagedOutput &operator=(const StagedOutput &) = delete;
    ~StagedOutput() { discard(); }

    /* Makes the temporary name for an output at path. Fails (false, with
     * *error set to the message after "quarn: ") when the path cannot
     * take this kind of output: a file output where a folder is, an existing
     * file without force, a FileMaker database, a folder that cannot be
     * written. */
    bool prepare(const std::string &path, Kind kind, bool force, std::string *error);

    bool prepared() const { return !work_.empty(); }
    /* Where the output is meant to be. */
    const std::string &path() const { return path_; }
    /* Where to write it now: a file (created empty) or a folder. */
    const std::string &work() const { return work_; }

    /* Whether committing would replace something it may not: true when it
     * may, false with *error set when not. */
    bool check(std::string *error) const;
    /* Puts the output in place. On failure *error holds the reason; what
     * was not moved is removed with the object. */
    bool commit(std::string *error);
    /* Removes the temporary output; the object is unprepared afterwards. */
    void discard();

  private:
    std::string path_, work_;
    Kind kind_ = Kind::file;
    bool force_ = false;
    bool into_existing_ = false; /* folder: entries are moved into path_ */
    bool replace_whole_ = false; /* folder: an earlier export's, replaced as a whole */
};

/* The output of one export and its files folder, staged as choose_output
 * decided: nothing is staged for a server, standard output or a device
 * (those are written straight through); the files folder is staged when
 * the first file is written. */
class Outputs {
  public:
    Outputs(const OutputChoice &choice, bool force) : choice_(choice), force_(force) {}

    /* Stages the output; false with *error set when it cannot be. */
    bool stage(std::string *error);
    /* Where the format writes: a temporary file or folder, "-" for standard
     * output, the device's path, the connection for a server. */
    const std::string &work() const { return work_; }
    /* The folder to write container files into, staged on first use. */
    bool files_root(std::string *root, std::string *error);
    /* Whether the files folder was made. */
    bool files_made() const { return !files_root_.empty(); }
    /* Puts everything in place; false with *error set when anything in the
     * way may not be replaced or a move failed. */
    bool commit(std::string *error);

  private:
    OutputChoice choice_;
    bool force_;
    std::string work_, files_root_;
    StagedOutput output_, files_;
};

/* Removes path and, for a folder, everything in it. */
void remove_tree(const std::string &path);

/* The folder part of a path ("." when it has none). */
std::string parent_folder(const std::string &path);

} // namespace qexport

#endif
