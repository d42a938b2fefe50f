/*
 * output.cpp: the choice of where an export goes, temporary names beside
 * the output, rename on success, nothing left after a failure, and what
 * is never replaced (output.h).
 */
#include "output.h"

#include "format_postgres.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qexport {

namespace {

/* The first bytes of every FileMaker database file, of every generation
 * (the generation is told by what follows them). */
const uint8_t kDatabaseMagic[15] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01,
                                    0x00, 0x05, 0x00, 0x02, 0x00, 0x02, 0xC0};

// A lone "/" is kept so the root stays a path; "a/b//" becomes "a/b".
std::string without_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Takes what follows the last slash once trailing slashes are gone: "out/data/" gives "data", and
// a path without a slash comes back whole.
std::string base_name(const std::string &path) {
    const std::string p = without_slashes(path);
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

/* The extension of the path's last part, lower-cased, without its dot. */
std::string extension(const std::string &path) {
    const std::string base = base_name(path);
    const size_t dot = base.rfind('.');
    // A dot at position 0 marks a hidden name, not an extension, so ".csv" has none; "a.CSV" gives
    // "csv".
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = base.substr(dot + 1);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

/* The input's name without its folder and its last extension. */
std::string stem(const std::string &path) {
    const std::string base = base_name(path);
    const size_t dot = base.rfind('.');
    // Same dot rule as extension: "db.fmp12" gives "db", ".hidden" stays whole.
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string words(int error) { return strerror(error); }

/* What a file that is neither a regular file nor a folder is, in words. */
std::string kind_words(mode_t mode) {
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

/* The descriptor a path names through the system's links to the
 * process's own descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N);
 * -1 for any other path. Such a path is written through, never replaced:
 * replacing it would replace the link. */
int descriptor_path(const std::string &path) {
    // /dev/stdout maps to 1, so choose_output treats it like "-".
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = strlen(prefix);
        // Only the prefix followed by one to six digits passes, which keeps std::stoi within int
        // range; "/dev/fd/" alone or "/dev/fd/3x" give -1.
        if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 6) continue;
        if (path.find_first_not_of("0123456789", n) != std::string::npos) continue;
        return std::stoi(path.substr(n));
    }
    return -1;
}

std::string format_words(FormatId id) { return id == FormatId::sqlite ? "SQLite" : "XLSX"; }

/* The mode a new file gets from the umask. */
mode_t umasked(mode_t mode) {
    // umask can be read only by setting it, so the old mask goes straight back; 0666 under mask
    // 022 gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return mode & ~mask;
}

/* rename that refuses to replace an existing target unless replace. */
int move(const std::string &from, const std::string &to, bool replace) {
    // With replace, rename replaces an existing target in one step; otherwise RENAME_NOREPLACE
    // makes renameat2 fail with EEXIST instead.
    if (replace) return rename(from.c_str(), to.c_str());
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

// An unreadable folder gives an empty list, which callers treat as an empty folder.
std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

// stat follows links, so a link to a folder counts as a folder.
bool is_folder(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ends_with(const std::string &text, const char *end) {
    const size_t n = strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

/* Whether a folder holds nothing but what an export writes into its
 * folder: CSV and JSON Lines files (none a database), the files/ tree, and
 * the temporary folders of exports. Otherwise *in_the_way names the first
 * entry that is none of these. */
bool holds_only_an_export(const std::string &folder, std::string *in_the_way) {
    for (const std::string &name : entries(folder)) {
        // Temporary entries of exports are let through, so the work folder of an export running
        // now does not block a replacement.
        if (name.rfind(".quarn-", 0) == 0) continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symbolic link is never a regular file or the files
        // folder and counts as in the way; an entry that vanished meanwhile is skipped.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && name == "files") continue;
        // A .csv or .jsonl file that begins like a FileMaker database counts as in the way, so
        // replacing the folder never removes it.
        if (S_ISREG(st.st_mode) && (ends_with(name, ".csv") || ends_with(name, ".jsonl")) &&
            !is_filemaker_database(path))
            continue;
        *in_the_way = name;
        return false;
    }
    return true;
}

/* How the files folder is written in the cells: relative to the folder
 * that holds the output. */
std::string relative_prefix(const std::string &files, const std::string &output) {
    namespace fs = std::filesystem;
    std::error_code error;
    // The base is the output's parent folder: callers pass "folder/x" for a folder output so the
    // base is that folder, and "x" for a streamed one so it is the current folder.
    const fs::path target = fs::absolute(files, error).lexically_normal();
    const fs::path base = fs::absolute(parent_folder(output), error).lexically_normal();
    fs::path relative = target.lexically_relative(base);
    // lexically_relative gives an empty path when no relative form exists; the absolute path is
    // written then.
    if (relative.empty()) return target.string();
    std::string text = relative.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

} // namespace

bool is_filemaker_database(const std::string &path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; nothing is read unless
    // fstat shows a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    uint8_t head[sizeof kDatabaseMagic];
    size_t got = 0;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Loops over short reads until the whole header is in, or read returns 0 or an error.
        while (got < sizeof head) {
            const ssize_t n = read(fd, head + got, sizeof head - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    close(fd);
    // A file shorter than the header, or one that cannot be opened, is not a database.
    return got == sizeof head && memcmp(head, kDatabaseMagic, sizeof head) == 0;
}

// Returns 0 when the output may be written, or 2 with *error set when it is a FileMaker database;
// standard output and the input file itself pass.
int refuse_database(const std::string &output, const std::string &input, std::string *error) {
    if (output == "-") return 0;
    struct stat in, out;
    if (stat(input.c_str(), &in) == 0 && stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino)
        return 0;
    if (!is_filemaker_database(output)) return 0;
    *error = filemaker_refusal(output);
    return 2;
}

std::string filemaker_refusal(const std::string &path) {
    return path + " is a FileMaker database; quarn never replaces one (to export several files, use --outdir DIR)";
}

FILE *open_output_stream(const std::string &work) {
    if (work != "-") return fopen(work.c_str(), "wb");
    // stdout is duplicated with close-on-exec, so fclose on the stream closes the copy and
    // descriptor 1 stays open.
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    FILE *stream = fdopen(fd, "wb");
    if (!stream) {
        const int why = errno;
        // errno from fdopen survives the close, so the caller can report why fdopen failed.
        close(fd);
        errno = why;
    }
    return stream;
}

// "file" gives ".", "/file" gives "/", "a/b/" gives "a".
std::string parent_folder(const std::string &path) {
    std::string p = without_slashes(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// lstat keeps links from being followed, so a link is unlinked and never the tree it points to;
// failures are ignored and removal goes on with the rest.
void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string &name : entries(path)) remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Returns 0, or 2 or 1 with *error set. A PostgreSQL connection goes to the server; "-" or a path
// to descriptor 1 goes to standard output; another descriptor path, a character device or a FIFO
// is a device; anything else becomes a file or a folder.
int choose_output(const OutputRequest &request, OutputChoice *choice, std::string *error) {
    const FormatInfo &format = *request.format;
    *choice = OutputChoice();
    // SQLite and XLSX need a real file, so every stream-like destination is refused for them.
    const bool needs_file = format.id == FormatId::sqlite || format.id == FormatId::xlsx;
    if (format.id == FormatId::postgres && postgres_connection(request.output)) {
        choice->where = OutputChoice::Where::server;
        choice->path = choice->shown = request.output;
    } else if (request.output == "-" || descriptor_path(request.output) == 1) {
        if (needs_file) {
            *error = format_words(format.id) + " needs a file to write: give OUTPUT a name, not " + request.output;
            return 2;
        }
        choice->where = OutputChoice::Where::standard_output;
        choice->path = "-";
        choice->shown = request.output == "-" ? "standard output" : request.output;
        choice->one_file = format.folder;
    } else if (descriptor_path(request.output) >= 0) {
        if (needs_file) {
            *error = request.output + " is a descriptor; " + format_words(format.id) + " needs a file to write";
            return 2;
        }
        choice->where = OutputChoice::Where::device;
        choice->path = choice->shown = request.output;
        choice->one_file = format.folder;
    } else {
        // Trailing slashes go before the stat, so "out/" and "out" name the same output.
        choice->path = choice->shown = without_slashes(request.output);
        struct stat st;
        if (stat(choice->path.c_str(), &st) == 0) {
            struct stat in;
            // The same device and inode means the same file, whatever its name or link.
            if (stat(request.input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
                *error = request.output + " is the input";
                return 2;
            }
            // A character device or FIFO is written through directly, never staged and renamed.
            if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
                if (needs_file) {
                    *error = request.output + " is " + kind_words(st.st_mode) + "; " + format_words(format.id) +
                             " needs a file to write";
                    return 2;
                }
                choice->where = OutputChoice::Where::device;
                choice->one_file = format.folder;
            } else if (S_ISREG(st.st_mode)) {
                if (is_filemaker_database(choice->path)) {
                    *error = filemaker_refusal(request.output);
                    return 2;
                }
            } else if (!S_ISDIR(st.st_mode)) {
                *error = request.output + " is " + kind_words(st.st_mode) +
                         "; quarn writes into a file, a folder, a character device or a FIFO";
                return 1;
            } else if (!format.folder) {
                *error = request.output + " is a folder";
                return 1;
            }
            // When a folder format is given an existing regular file, it writes one file for a
            // csv, jsonl or ndjson extension; any other file is to be replaced by a folder, which
            // StagedOutput::prepare allows only with force.
            if (choice->where != OutputChoice::Where::device && format.folder && !S_ISDIR(st.st_mode)) {
                const std::string ext = extension(choice->path);
                choice->one_file = ext == "csv" || ext == "jsonl" || ext == "ndjson";
            }
        } else if (format.folder) {
            // A path that does not exist yet follows the same rule: "out.csv" is one file, "out"
            // is a folder.
            const std::string ext = extension(choice->path);
            choice->one_file = ext == "csv" || ext == "jsonl" || ext == "ndjson";
        }
        if (choice->where != OutputChoice::Where::device)
            choice->where = format.folder && !choice->one_file ? OutputChoice::Where::folder : OutputChoice::Where::file;
    }

    /* Containers as files: by default for every format but SQLite and
     * PostgreSQL, and wherever --containers asks. */
    if (!format.container_files && !request.containers) return 0;
    using Where = OutputChoice::Where;
    // Streamed outputs have no folder on disk, so their files folder is named after the input and
    // placed in the current folder.
    const bool streamed = choice->where == Where::standard_output || choice->where == Where::device ||
                          choice->where == Where::server;
    // --containers wins; otherwise the files go inside a folder output, or beside a file output,
    // e.g. "out.csv" gives "out.csv_files".
    if (request.containers) {
        choice->files_path = without_slashes(*request.containers);
    } else if (choice->where == Where::folder) {
        choice->files_path = choice->path + "/files";
        choice->files_inside = true;
    } else if (streamed) {
        choice->files_path = stem(request.input) + "_files";
    } else {
        choice->files_path = choice->path + "_files";
    }
    // Inside a folder output the prefix is just "files"; otherwise it is the files folder's path
    // relative to the folder that holds the output.
    if (choice->files_inside) choice->files_prefix = "files";
    else if (choice->where == Where::folder) choice->files_prefix = relative_prefix(choice->files_path, choice->path + "/x");
    else if (streamed) choice->files_prefix = relative_prefix(choice->files_path, "x");
    else choice->files_prefix = relative_prefix(choice->files_path, choice->path);
    return 0;
}

// Refuses a FileMaker database and anything but a file or a folder, then makes an empty temporary
// to write into, named by work(); nothing at path changes before commit.
bool StagedOutput::prepare(const std::string &path, Kind kind, bool force, std::string *error) {
    // Any earlier staging is removed first, so its temporary is not left behind.
    discard();
    path_ = path;
    kind_ = kind;
    force_ = force;
    into_existing_ = false;
    replace_whole_ = false;
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode) && is_filemaker_database(path)) {
        *error = filemaker_refusal(path);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        *error = path + " is " + kind_words(st.st_mode) + "; quarn replaces only a file or a folder";
        return false;
    }
    if (kind == Kind::file) {
        if (exists && S_ISDIR(st.st_mode)) {
            *error = path + " is a folder";
            return false;
        }
        if (exists && !force) {
            *error = path + " already exists (--force replaces it)";
            return false;
        }
        // The temporary sits beside the target so commit's rename stays within one file system.
        std::string temp = parent_folder(path) + "/." + base_name(path) + ".quarn-XXXXXX";
        const int fd = mkstemp(temp.data());
        if (fd < 0) {
            *error = "cannot write " + path + ": " + words(errno);
            return false;
        }
        // A replaced file keeps its permission bits; a new one gets 0666 under the umask, since
        // mkstemp creates the file with mode 0600.
        const mode_t mode = exists && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : umasked(0666);
        fchmod(fd, mode);
        close(fd);
        work_ = temp;
        return true;
    }
    // For a folder or a files tree, an existing non-folder needs force; commit unlinks it.
    if (exists && !S_ISDIR(st.st_mode) && !force) {
        *error = path + " already exists and is not a folder (--force replaces it)";
        return false;
    }
    // The temporary for an existing folder goes inside it, so each staged entry can later be
    // renamed into place.
    into_existing_ = exists && S_ISDIR(st.st_mode);
    std::string in_the_way;
    // Only a forced folder output whose entries all come from an earlier export is replaced as a
    // whole; a files tree is merged entry by entry.
    replace_whole_ = into_existing_ && force && kind == Kind::folder && holds_only_an_export(path, &in_the_way);
    std::string temp = into_existing_ ? path + "/.quarn-XXXXXX"
                                      : parent_folder(path) + "/." + base_name(path) + ".quarn-XXXXXX";
    if (!mkdtemp(temp.data())) {
        *error = "cannot write " + path + ": " + words(errno);
        return false;
    }
    // mkdtemp creates with mode 0700; this widens it to what a new folder would get.
    chmod(temp.c_str(), umasked(0777));
    work_ = temp;
    return true;
}

// Repeats prepare's checks just before commit, since the target may have changed while the export
// ran; nothing staged passes.
bool StagedOutput::check(std::string *error) const {
    if (work_.empty()) return true;
    if (kind_ == Kind::file || !into_existing_) {
        struct stat st;
        if (stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_filemaker_database(path_)) {
            *error = filemaker_refusal(path_);
            return false;
        }
        // lstat, so a dangling link also counts as existing.
        if (!force_ && lstat(path_.c_str(), &st) == 0) {
            *error = path_ + " already exists (--force replaces it)";
            return false;
        }
        return true;
    }
    if (replace_whole_) return true;
    std::string in_the_way;
    // When merging into an existing folder, a staged entry whose name already exists there is a
    // conflict, unless the files tree is forced.
    for (const std::string &name : entries(work_)) {
        struct stat st;
        const std::string target = path_ + "/" + name;
        if (lstat(target.c_str(), &st) != 0) continue;
        if (kind_ == Kind::files) {
            if (force_) continue;
            *error = target + " already exists (--force replaces it)";
            return false;
        }
        // Tells the two refusals apart: --force would replace a folder holding only an earlier
        // export, and never replaces any other.
        if (holds_only_an_export(path_, &in_the_way)) {
            /* without --force: the folder may be replaced, and is not */
            *error = target + " already exists (--force replaces " + path_ + ")";
            return false;
        }
        *error = target + " already exists, and " + path_ + " holds " + in_the_way +
                 ", which no export writes: quarn replaces a folder only when it holds nothing but an earlier "
                 "export (give another OUTPUT)";
        return false;
    }
    return true;
}

bool StagedOutput::commit(std::string *error) {
    if (work_.empty()) return true;
    if (kind_ == Kind::file || !into_existing_) {
        // A forced folder takes the place of a non-folder at its path, which rename alone cannot
        // do.
        if (kind_ != Kind::file && force_) {
            /* a file where the folder goes is replaced */
            struct stat st;
            if (lstat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path_.c_str());
        }
        // Without force the rename refuses an existing target, so a file that appeared after check
        // is not replaced.
        if (move(work_, path_, force_) != 0) {
            *error = "cannot write " + path_ + ": " + words(errno);
            return false;
        }
        work_.clear();
        return true;
    }
    // aside stays empty unless the whole folder is replaced; it drives the moves back below.
    std::string aside;
    if (replace_whole_) {
        /* the earlier export goes aside as a whole, into a folder removed
         * once the new one is in place (and moved back if it cannot be) */
        aside = path_ + "/.quarn-old-XXXXXX";
        if (!mkdtemp(aside.data())) {
            *error = "cannot replace " + path_ + ": " + words(errno);
            return false;
        }
        /* temporary folders (this export's, another's running now) stay */
        for (const std::string &name : entries(path_)) {
            // The entries that stay include work_ itself and aside.
            if (name.rfind(".quarn-", 0) == 0) continue;
            // On failure, every entry moved so far goes back and aside is removed, leaving the
            // folder as it was.
            if (rename((path_ + "/" + name).c_str(), (aside + "/" + name).c_str()) != 0) {
                *error = "cannot replace " + path_ + "/" + name + ": " + words(errno);
                for (const std::string &back : entries(aside))
                    rename((aside + "/" + back).c_str(), (path_ + "/" + back).c_str());
                rmdir(aside.c_str());
                return false;
            }
        }
    }
    // The list of staged entries is taken once, so the ".replaced-" entries added to work_ below
    // are not moved; discard removes them with work_.
    for (const std::string &name : entries(work_)) {
        const std::string from = work_ + "/" + name, to = path_ + "/" + name;
        // rename replaces a folder only when the target folder is empty, so an existing one is
        // first moved into work_.
        if (kind_ == Kind::files && force_ && is_folder(to)) {
            /* a folder is not renamed over a folder with contents: the old
             * one is moved aside first, and goes with the temporary one */
            const std::string old = work_ + "/.replaced-" + name;
            if (rename(to.c_str(), old.c_str()) != 0) {
                *error = "cannot replace " + to + ": " + words(errno);
                return false;
            }
        }
        // Only a forced files tree may replace an existing entry; a folder output relies on check
        // having found no conflict.
        if (move(from, to, kind_ == Kind::files && force_) != 0) {
            *error = "cannot write " + to + ": " + words(errno);
            if (!aside.empty()) {
                for (const std::string &back : entries(aside))
                    rename((aside + "/" + back).c_str(), (path_ + "/" + back).c_str());
                rmdir(aside.c_str());
            }
            return false;
        }
    }
    // The old export is removed only after every new entry is in place.
    if (!aside.empty()) remove_tree(aside);
    discard();
    return true;
}

// Calling it again, or with nothing staged, does nothing.
void StagedOutput::discard() {
    if (!work_.empty()) remove_tree(work_);
    work_.clear();
}

// Streamed and server outputs are written directly; files and folders are written through a staged
// temporary.
bool Outputs::stage(std::string *error) {
    using Where = OutputChoice::Where;
    switch (choice_.where) {
    case Where::server:
    case Where::standard_output:
    case Where::device: work_ = choice_.path; return true;
    case Where::file:
    case Where::folder:
        if (!output_.prepare(choice_.path,
                             choice_.where == Where::file ? StagedOutput::Kind::file : StagedOutput::Kind::folder,
                             force_, error))
            return false;
        work_ = output_.work();
        return true;
    }
    return false;
}

// Made on first use and remembered, so the files tree is staged at most once.
bool Outputs::files_root(std::string *root, std::string *error) {
    if (!files_root_.empty()) {
        *root = files_root_;
        return true;
    }
    if (choice_.files_inside) {
        const std::string inside = work_ + "/files";
        // Inside a folder output the files go into work_/files and move into place with the rest;
        // an existing one (EEXIST) is used as it is.
        if (mkdir(inside.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot write " + choice_.files_path + ": " + words(errno);
            return false;
        }
        files_root_ = inside;
    } else {
        // Otherwise the files tree is staged on its own and merged into any existing folder on
        // commit.
        if (!files_.prepare(choice_.files_path, StagedOutput::Kind::files, force_, error)) return false;
        files_root_ = files_.work();
    }
    *root = files_root_;
    return true;
}

bool Outputs::commit(std::string *error) {
    // Both stagings are checked before either is committed, so a conflict in one leaves both
    // targets untouched.
    if (!output_.check(error) || !files_.check(error)) return false;
    return output_.commit(error) && files_.commit(error);
}

} // namespace qexport
