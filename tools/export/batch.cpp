/*
 * batch.cpp: quarn export of many inputs (batch.h). The parent plans every
 * output name first, then keeps up to N children running, each exporting
 * one input through run_export and ending with its status. Children share
 * nothing but the terminal: the library handle, the format and the staged
 * outputs are each child's own, and the outputs are distinct by name.
 */
#include "batch.h"

#include "output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qexport {

namespace {

// Trailing slashes are dropped first, so "a/b.fp7/" gives "b.fp7", while a lone "/" stays as it is
// and comes back whole.
std::string base_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A dot only at position 0 is no extension, so ".cfg" stays ".cfg" while "books.fp7" gives
// "books"; only the last extension goes, so "a.b.fp7" gives "a.b".
std::string stem(const std::string &path) {
    const std::string base = base_name(path);
    const size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// Any other format name gets no extension, so its output name is the bare stem.
std::string format_extension(const std::string &format) {
    if (format == "sqlite") return ".sqlite";
    if (format == "json") return ".json";
    if (format == "xlsx") return ".xlsx";
    return ""; /* csv and jsonl write a folder */
}

} // namespace

namespace {

/* Each input's output name before names alike are told apart by number. */
std::vector<std::string> natural_names(const std::vector<std::string> &inputs, const std::string &format) {
    // Counts how many inputs share each stem; an input whose stem occurs more than once keeps its
    // whole base name, so "x/books.fp7" and "y/books.fmp12" become "books.fp7.sqlite" and
    // "books.fmp12.sqlite".
    std::map<std::string, int> stems;
    for (const std::string &input : inputs) stems[stem(input)]++;
    std::vector<std::string> names;
    /* what tells the inputs apart is kept: their own extensions */
    for (const std::string &input : inputs)
        names.push_back((stems[stem(input)] > 1 ? base_name(input) : stem(input)) + format_extension(format));
    return names;
}

} // namespace

std::vector<std::string> batch_output_names(const std::vector<std::string> &inputs, const std::string &format) {
    const std::string ext = format_extension(format);
    std::set<std::string> taken;
    std::vector<std::string> names;
    for (const std::string &natural : natural_names(inputs, format)) {
        // Each natural name ends with ext, so cutting ext.size() characters leaves the part that
        // the number follows.
        const std::string s = natural.substr(0, natural.size() - ext.size());
        std::string name = natural;
        // Counts up until a name is free, so two inputs "x/books.fp7" and "y/books.fp7" give
        // "books.fp7.sqlite" and then "books.fp7-2.sqlite", or "-3" if an input already took "-2".
        for (int n = 2; taken.count(name) != 0; n++) name = s + "-" + std::to_string(n) + ext;
        taken.insert(name);
        names.push_back(name);
    }
    return names;
}

namespace {

/* The inputs without those named again (the same file by device and
 * inode, whatever the path), each said once. */
std::vector<std::string> distinct_inputs(const std::vector<std::string> &inputs) {
    // Each kept input pushes one entry onto seen, so an index into seen is also the index of that
    // input in kept.
    std::vector<std::string> kept;
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const std::string &input : inputs) {
        struct stat st;
        // An input that cannot be stat'ed is kept and never matched against later ones, because
        // only a successful stat is looked up.
        if (stat(input.c_str(), &st) == 0) {
            const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
            const auto earlier = std::find(seen.begin(), seen.end(), id);
            if (earlier != seen.end()) {
                fprintf(stderr, "quarn: %s is %s again: exported once\n", input.c_str(),
                        kept[static_cast<size_t>(earlier - seen.begin())].c_str());
                continue;
            }
            seen.push_back(id);
        } else {
            /* its export says what is wrong with it */
            seen.push_back({0, 0});
        }
        kept.push_back(input);
    }
    return kept;
}

// An unopenable file gives an empty string, and a partial read keeps whatever came before the
// error.
std::string read_text(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    fclose(file);
    return text;
}

} // namespace

int run_export_many(const BatchOptions &options) {
    const std::string format = choose_format(options.common.to, "");
    const std::vector<std::string> inputs = distinct_inputs(options.inputs);
    const std::vector<std::string> names = batch_output_names(inputs, format);
    // Every input starts as failed by a stop, so one never started, or one whose child left no
    // readable part, keeps this entry in the summary.
    std::vector<ExportSummary> summaries(inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        summaries[i].input = inputs[i];
        summaries[i].output = names[i];
        summaries[i].status = 1;
        summaries[i].error = "not exported: the run was stopped";
    }
    // A summary that cannot be written turns any status into 1.
    auto finish = [&](int status) {
        if (!options.common.summary) return status;
        std::string why;
        if (!write_summary(*options.common.summary, status, summaries, &why)) {
            fprintf(stderr, "quarn: %s\n", why.c_str());
            return 1;
        }
        return status;
    };

    std::error_code error;
    // The error_code overload reports failures instead of throwing, and a folder that already
    // exists is no error.
    std::filesystem::create_directories(options.outdir, error);
    if (error) {
        fprintf(stderr, "quarn: cannot make %s: %s\n", options.outdir.c_str(), error.message().c_str());
        for (ExportSummary &summary : summaries) summary.error = "cannot make " + options.outdir;
        return finish(1);
    }
    std::string outdir = options.outdir;
    while (outdir.size() > 1 && outdir.back() == '/') outdir.pop_back();
    for (size_t i = 0; i < inputs.size(); i++) summaries[i].output = outdir + "/" + names[i];

    const std::vector<std::string> natural = natural_names(inputs, format);
    for (size_t i = 0; i < inputs.size(); i++)
        if (names[i] != natural[i])
            fprintf(stderr, "quarn: %s goes to %s/%s: %s is another input's\n", inputs[i].c_str(), outdir.c_str(),
                    names[i].c_str(), natural[i].c_str());

    /* each child leaves its part of the summary in a file of its own */
    std::string parts;
    if (options.common.summary) {
        const char *tmp = getenv("TMPDIR");
        parts = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarn-summary.XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so parts names the folder it made.
        if (!mkdtemp(parts.data())) {
            fprintf(stderr, "quarn: cannot write the summary: %s\n", strerror(errno));
            return 1;
        }
    }
    auto part_path = [&](size_t i) { return parts + "/" + std::to_string(i) + ".json"; };

    std::map<pid_t, size_t> running; /* child -> input */
    size_t next = 0, failed = 0, finished = 0, with_losses = 0;
    const size_t total = inputs.size();
    bool stopping = false;
    // While a slot is free the loop starts another child and continues at once; only when none can
    // start does it block in waitpid for one to end.
    while (next < total || !running.empty()) {
        if (stop_requested() && !stopping) {
            stopping = true;
            // After a stop each running child gets SIGTERM once and no new child starts; the loop
            // then only reaps.
            for (const auto &[pid, _] : running) kill(pid, SIGTERM);
        }
        if (!stopping && next < total && running.size() < options.jobs) {
            ExportOptions one = options.common;
            one.input = inputs[next];
            one.output = outdir + "/" + names[next];
            one.progress = false;
            /* the jobs keep the processors busy: each export on one thread */
            one.threads = 1;
            one.summary.reset();
            // Each input's container files go in a folder named by its output's stem, e.g.
            // "out.files/books.fp7-2" for "books.fp7-2.sqlite".
            if (options.common.containers) one.containers = *options.common.containers + "/" + stem(names[next]);
            // Flushing before fork keeps text buffered in the parent from being written a second
            // time by the child.
            fflush(stdout);
            fflush(stderr);
            const pid_t pid = fork();
            // The child writes its summary to the part file named by its input's index, flushes,
            // and leaves by _exit, which skips stdio flushing and the exit handlers copied from
            // the parent.
            if (pid == 0) {
                ExportSummary summary;
                const int status = run_export(one, &summary);
                if (!parts.empty()) {
                    const std::string text = summary_json(summary);
                    if (FILE *file = fopen(part_path(next).c_str(), "wb")) {
                        fwrite(text.data(), 1, text.size(), file);
                        fclose(file);
                    }
                }
                fflush(stdout);
                fflush(stderr);
                _exit(status);
            }
            // A child that cannot be forked counts as finished and failed, with its own reason in
            // the summary.
            if (pid < 0) {
                fprintf(stderr, "quarn: cannot start the export of %s: %s\n", one.input.c_str(), strerror(errno));
                summaries[next].error = std::string("cannot start the export: ") + strerror(errno);
                failed++;
                finished++;
            } else {
                running[pid] = next;
            }
            next++;
            continue;
        }
        if (stopping && running.empty()) break;
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            // EINTR goes back to the loop top, where a stop request that came with the signal is
            // seen.
            if (errno == EINTR) continue; /* a signal: looked at above */
            break;
        }
        const auto it = running.find(pid);
        // A pid not in running is not one of this loop's children and is ignored.
        if (it == running.end()) continue;
        const size_t i = it->second;
        running.erase(it);
        finished++;
        ExportSummary part;
        // The child's own summary replaces the placeholder only when its part file reads back;
        // otherwise the placeholder entry stays.
        if (!parts.empty() && read_summary_json(read_text(part_path(i)), &part)) summaries[i] = part;
        /* written with losses (--salvage) is written */
        const bool lossy = WIFEXITED(status) && WEXITSTATUS(status) == kWrittenWithLosses;
        if (lossy) with_losses++;
        const bool ok = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || lossy);
        if (!ok) {
            failed++;
            // A child ended by a signal wrote no part of its own, so its reason is set here; while
            // stopping, the signal is the SIGTERM sent above and goes unreported.
            if (WIFSIGNALED(status)) {
                summaries[i].status = 1;
                summaries[i].error = "the export ended by signal " + std::to_string(WTERMSIG(status));
                if (!stopping) fprintf(stderr, "quarn: %s: %s\n", inputs[i].c_str(), summaries[i].error.c_str());
            }
        } else if (!options.common.quiet) {
            fprintf(stderr, "quarn: [%zu/%zu] %s -> %s/%s\n", finished, total, inputs[i].c_str(), outdir.c_str(),
                    names[i].c_str());
        }
    }
    if (!parts.empty()) remove_tree(parts);
    if (stopping) {
        // finished minus failed counts the exports that succeeded, those written with losses
        // included.
        fprintf(stderr, "quarn: interrupted: %zu of %zu inputs exported\n", finished - failed, total);
        return finish(1);
    }
    if (failed > 0) {
        fprintf(stderr, "quarn: %zu of %zu inputs failed\n", failed, total);
        return finish(1);
    }
    // kWrittenWithLosses is returned only when no input failed and the run was not stopped.
    return finish(with_losses > 0 ? kWrittenWithLosses : 0);
}

} // namespace qexport
