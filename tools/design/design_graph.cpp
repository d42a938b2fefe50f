/*
 * design_graph.cpp: the relationship graph as DOT, laid out and drawn by
 * Graphviz's dot program. FileMaker keeps each occurrence's box as left,
 * top, width and height in points from the graph's top left corner, y
 * downward; Graphviz wants each node's centre, y upward. The boxes are
 * pinned there and neato's engine with -n2 keeps them and routes only the
 * edges. Graphviz runs as a program rather than through libgvc in this
 * process: its text layout plugin reads freed memory when a process draws
 * a second graph, and its font handling leaks, and a fault of it on a
 * hostile file's graph must not end the command that asked for it.
 */
#include "design_graph.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qdesign {

namespace {

/* Valid UTF-8 of text: each byte that starts no well-formed character
 * becomes U+FFFD, control characters spaces. */
std::string clean_text(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; k++)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid && length == 2 && c < 0xC2) valid = false; /* overlong */
        if (!valid) {
            out += "\xEF\xBF\xBD";
            i++;
            continue;
        }
        if (length == 1 && (c < 0x20 || c == 0x7f)) out += ' ';
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

/* text for an HTML-like label. */
std::string html(std::string_view text) {
    std::string out;
    for (char c : clean_text(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

/* text for a DOT quoted string. */
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : clean_text(text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string hex_colour(uint8_t r, uint8_t g, uint8_t b) {
    char text[8];
    snprintf(text, sizeof text, "#%02x%02x%02x", r, g, b);
    return text;
}

/* Black on light fills, white on dark ones (by perceived brightness). */
const char *text_colour(uint8_t r, uint8_t g, uint8_t b) {
    return 0.299 * r + 0.587 * g + 0.114 * b < 140 ? "#ffffff" : "#000000";
}

/* The fill of a box's field rows: its colour mixed with white. */
std::string light_colour(uint8_t r, uint8_t g, uint8_t b) {
    const auto lighten = [](uint8_t v) { return static_cast<uint8_t>(v + (255 - v) * 3 / 4); };
    return hex_colour(lighten(r), lighten(g), lighten(b));
}

std::string number(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", std::isfinite(value) ? value : 0.0);
    return text;
}

/* A coordinate from the file, within what a graph can be: a damaged or
 * hostile file must not ask for a picture of millions of points. */
double coordinate(float value, double fallback, double low, double high) {
    return std::isfinite(value) ? std::clamp(double(value), low, high) : fallback;
}
constexpr double kFar = 50000;

/* The height of a box's name and of each row below it, in points, at the
 * fonts the DOT asks for (11 and 9 points with their padding), and how far
 * the graph may be stretched so that rows fit. */
constexpr double kHeaderPoints = 22, kRowPoints = 15, kMostStretch = 3;

std::string node_id(int32_t occurrence) { return "to" + std::to_string(occurrence); }


} // namespace

std::string graph_dot(const DesignIndex &index) {
    const quarn_design_t &design = index.design();
    /* the fields each occurrence joins by: always listed */
    std::map<int32_t, std::set<int32_t>> keys;
    for (uint32_t i = 0; i < design.relationship_count; i++) {
        const quarn_relationship_t &r = design.relationships[i];
        for (uint32_t p = 0; p < r.predicate_count; p++) {
            keys[r.left].insert(r.predicates[p].left_field);
            keys[r.right].insert(r.predicates[p].right_field);
        }
    }
    /* FileMaker's boxes scroll their fields; here every field is a row.
     * The graph is stretched downward (up to kMostStretch times) so that
     * the tallest box, relative to its place, fits its rows; a box that
     * still cannot lists its join fields and as many others as fit, then
     * how many more there are. */
    const auto rows_wanted = [&](const quarn_table_occurrence_t &o) -> double {
        if (o.data_source != 0) return 1;
        if (o.collapsed) return 0;
        const quarn_table_design_t *table = index.table_of(o);
        if (!table) return 1;
        const bool renamed = table->name && o.name && strcmp(table->name, o.name) != 0;
        return table->field_count + (renamed ? 1 : 0);
    };
    /* An occurrence never placed in the graph keeps a box of 0 x 0 at
     * 0, 0 (seen where a table's first occurrence was made with it): such
     * boxes go in a row below the placed ones, side by side, instead of
     * on top of each other in the corner. */
    std::vector<quarn_table_occurrence_t> boxes(design.table_occurrences,
                                                design.table_occurrences + design.table_occurrence_count);
    double placed_bottom = 0, next_left = 20;
    for (const quarn_table_occurrence_t &o : boxes)
        if (o.width > 0 && o.height > 0)
            placed_bottom = std::max(placed_bottom, coordinate(o.top, 0, -kFar, kFar) + coordinate(o.height, 20, 10, 2000));
    for (quarn_table_occurrence_t &o : boxes) {
        if (o.width > 0 && o.height > 0) continue;
        o.left = static_cast<float>(next_left);
        o.top = static_cast<float>(placed_bottom + 40);
        o.width = 160;
        o.height = static_cast<float>(kHeaderPoints + std::min(rows_wanted(o), 12.0) * kRowPoints + 2);
        next_left += 160 + 40;
    }
    std::map<int32_t, const quarn_table_occurrence_t *> box_of;
    for (const quarn_table_occurrence_t &o : boxes) box_of.emplace(o.id, &o);

    std::map<int32_t, std::set<int32_t>> ports; /* the fields listed, per box */
    double stretch = 1;
    for (uint32_t i = 0; i < design.table_occurrence_count; i++) {
        const quarn_table_occurrence_t &o = boxes[i];
        const double needed = kHeaderPoints + rows_wanted(o) * kRowPoints + 2;
        stretch = std::max(stretch, needed / coordinate(o.height, 20, 10, 2000));
    }
    stretch = std::min(stretch, kMostStretch);
    /* FileMaker's y grows downward: flipped below the lowest box */
    double bottom = 0;
    for (uint32_t i = 0; i < design.table_occurrence_count; i++) {
        const quarn_table_occurrence_t &o = boxes[i];
        bottom = std::max(bottom, stretch * (coordinate(o.top, 0, -kFar, kFar) + coordinate(o.height, 20, 10, 2000)));
    }
    std::string dot = "digraph relationships {\n"
                      "  graph [splines=true, outputorder=edgesfirst, pad=0.3, bgcolor=\"#ffffff\"];\n"
                      "  node [shape=plaintext, margin=0, fontname=\"DejaVu Sans\", fontsize=9];\n"
                      "  edge [dir=none, color=\"#555555\", penwidth=1.2, fontname=\"DejaVu Sans\", fontsize=11];\n";
    for (uint32_t i = 0; i < design.table_occurrence_count; i++) {
        const quarn_table_occurrence_t &o = boxes[i];
        const std::string fill = hex_colour(o.red, o.green, o.blue);
        const char *ink = text_colour(o.red, o.green, o.blue);
        const double width = coordinate(o.width, 120, 40, 2000);
        const double top = stretch * coordinate(o.top, 0, -kFar, kFar);
        const double height = stretch * coordinate(o.height, 20, 10, 2000);
        const long capacity = std::max(1L, std::lround(std::floor((height - kHeaderPoints - 2) / kRowPoints)));
        long rows = 0;
        /* every cell as wide as the box, so that a field's port sides are
         * the box's sides */
        const std::string cell = "<TD ALIGN=\"LEFT\" WIDTH=\"" + std::to_string(std::lround(width - 2)) + "\"";
        std::string label = "<<TABLE BORDER=\"1\" CELLBORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"2\" COLOR=\"#333333\"";
        label += " BGCOLOR=\"" + light_colour(o.red, o.green, o.blue) + "\">";
        label += "<TR>" + cell + " BGCOLOR=\"" + fill + "\" CELLPADDING=\"4\"><FONT COLOR=\"" + ink +
                 "\" POINT-SIZE=\"11\"><B>" + html(o.name ? o.name : index.occurrence_name(o.id)) + "</B></FONT></TD></TR>";
        if (o.data_source != 0) {
            const quarn_data_source_t *source = index.data_source(o.data_source);
            const std::string shown = source && source->name ? source->name : "data source " + std::to_string(o.data_source);
            label += "<TR>" + cell + "><I>" + html(shown) + "</I></TD></TR>";
            rows++;
        } else if (!o.collapsed) {
            const quarn_table_design_t *table = index.table_of(o);
            if (!table) {
                label += "<TR>" + cell + "><I>" + html(index.table_name(o.table)) + " (missing)</I></TD></TR>";
                rows++;
            } else {
                if (table->name && o.name && strcmp(table->name, o.name) != 0) {
                    label += "<TR>" + cell + "><I>" + html(table->name) + "</I></TD></TR>";
                    rows++;
                }
                const std::set<int32_t> &joins = keys[o.id];
                const bool all = rows + static_cast<long>(table->field_count) <= capacity;
                long others = capacity - rows - 1 - static_cast<long>(joins.size()), left_out = 0;
                for (uint32_t f = 0; f < table->field_count; f++) {
                    const quarn_field_design_t &field = table->fields[f];
                    if (!all && joins.count(field.field.index) == 0 && others-- <= 0) {
                        left_out++;
                        continue;
                    }
                    const char *name = field.name ? field.name : field.field.name;
                    label += "<TR>" + cell + " PORT=\"f" + std::to_string(field.field.index) + "\">" +
                             html(name) + "</TD></TR>";
                    ports[o.id].insert(field.field.index);
                    rows++;
                }
                if (left_out > 0) {
                    label += "<TR>" + cell + "><I>… " + std::to_string(left_out) +
                             (left_out == 1 ? " more field" : " more fields") + "</I></TD></TR>";
                    rows++;
                }
            }
        }
        label += "</TABLE>>";
        /* the box's top where FileMaker has it */
        const double x = coordinate(o.left, 0, -kFar, kFar) + width / 2;
        const double y = bottom - (top + (kHeaderPoints + rows * kRowPoints + 2) / 2);
        dot += "  " + node_id(o.id) + " [pos=\"" + number(x) + "," + number(y) + "!\", label=" + label + "];\n";
    }
    for (uint32_t i = 0; i < design.relationship_count; i++) {
        const quarn_relationship_t &r = design.relationships[i];
        const auto left_box = box_of.find(r.left), right_box = box_of.find(r.right);
        if (left_box == box_of.end() || right_box == box_of.end()) continue;
        const quarn_table_occurrence_t *left = left_box->second, *right = right_box->second;
        /* the lines leave each box on the side that faces the other */
        const bool left_first = left->left + left->width / 2 <= right->left + right->width / 2;
        const auto end = [&](const quarn_table_occurrence_t &o, int32_t field, bool east) {
            const bool shown = ports[o.id].count(field) != 0;
            return std::string(shown ? "f" + std::to_string(field) + ":" : "") + (east ? "e" : "w");
        };
        if (r.predicate_count == 0) {
            dot += "  " + node_id(r.left) + " -> " + node_id(r.right) + ";\n";
            continue;
        }
        for (uint32_t p = 0; p < r.predicate_count; p++) {
            const quarn_predicate_t &predicate = r.predicates[p];
            dot += "  " + node_id(r.left) + " -> " + node_id(r.right) + " [tailport=" +
                   quoted(end(*left, predicate.left_field, left_first)) + ", headport=" +
                   quoted(end(*right, predicate.right_field, !left_first));
            if (predicate.op != QUARN_OPERATOR_EQUAL)
                dot += ", label=" + quoted(operator_sign(predicate.op)) + ", fontcolor=\"#aa0000\"";
            dot += "];\n";
        }
    }
    dot += "}\n";
    return dot;
}

namespace {

/* A temporary file, removed with the object. */
struct TemporaryFile {
    std::string path;
    int fd = -1;
    explicit TemporaryFile(const std::string &pattern) : path(pattern) { fd = mkstemp(path.data()); }
    ~TemporaryFile() {
        if (fd >= 0) close(fd);
        if (fd >= 0 || !path.empty()) unlink(path.c_str());
    }
    bool ok() const { return fd >= 0; }
};

bool write_all(int fd, std::string_view data) {
    for (size_t at = 0; at < data.size();) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::string temporary_folder() {
    const char *folder = getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

/* Lays the graph out and draws it in format ("svg", "png") into the file
 * at output, by Graphviz's dot program (neato's engine with -n2: the
 * positions given, the edges routed). The program runs apart from this
 * one, so that a fault of Graphviz on a strange graph cannot take the
 * export down with it. */
bool render_to(const DesignIndex &index, const char *format, const std::string &output, std::string *error) {
    TemporaryFile input(temporary_folder() + "/quarn-graph-XXXXXX"), messages(temporary_folder() + "/quarn-dot-XXXXXX");
    if (!input.ok() || !messages.ok() || !write_all(input.fd, graph_dot(index))) {
        *error = std::string("cannot write a temporary file: ") + strerror(errno);
        return false;
    }
    const std::string type = std::string("-T") + format, out = "-o" + output;
    const char *const args[] = {"dot", "-Kneato", "-n2", type.c_str(), out.c_str(), input.path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, messages.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, messages.fd, STDERR_FILENO);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, "dot", &actions, nullptr, const_cast<char *const *>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *error = "Graphviz's dot program is needed to draw the graph (Debian package graphviz): " +
                 std::string(strerror(spawned));
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    /* dot's first line of complaint, if it gave one */
    std::string said(512, '\0');
    const ssize_t n = pread(messages.fd, said.data(), said.size(), 0);
    said.resize(n > 0 ? static_cast<size_t>(n) : 0);
    said = said.substr(0, said.find('\n'));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && said.empty())
        said = "Graphviz's dot program is needed to draw the graph (Debian package graphviz)";
    *error = "Graphviz could not draw the graph" + (said.empty() ? std::string() : ": " + said);
    return false;
}

} // namespace

bool graph_svg(const DesignIndex &index, std::string *svg, std::string *error) {
    TemporaryFile output(temporary_folder() + "/quarn-svg-XXXXXX");
    if (!output.ok()) {
        *error = std::string("cannot write a temporary file: ") + strerror(errno);
        return false;
    }
    if (!render_to(index, "svg", output.path, error)) return false;
    svg->clear();
    char buffer[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(output.fd, buffer, sizeof buffer, at)) > 0) {
        svg->append(buffer, static_cast<size_t>(n));
        at += n;
    }
    if (n < 0) {
        *error = std::string("cannot read the drawn graph: ") + strerror(errno);
        return false;
    }
    return true;
}

std::string graph_format(const std::string &path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    for (char &c : extension) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (extension == "svg" || extension == "png" || extension == "dot") return extension;
    if (extension == "gv") return "dot";
    return "";
}

bool write_graph(const DesignIndex &index, const std::string &path, std::string *error) {
    const std::string format = graph_format(path);
    if (format.empty()) {
        *error = path + ": the graph is written as .svg, .png or .dot";
        return false;
    }
    /* a temporary file beside it, renamed when whole */
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string temporary = folder + "/.quarn-graph-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = true;
    int why_errno = 0;
    std::string why;
    if (format == "dot") {
        ok = write_all(fd, graph_dot(index));
        why_errno = errno;
    }
    /* mkstemp makes the file 0600; the graph is an ordinary output */
    const mode_t mask = umask(0);
    umask(mask);
    if (ok && fchmod(fd, 0666 & ~mask) != 0) ok = false, why_errno = errno;
    if (close(fd) != 0 && ok) ok = false, why_errno = errno;
    if (ok && format != "dot" && !render_to(index, format.c_str(), temporary, &why)) {
        unlink(temporary.c_str());
        *error = path + ": " + why;
        return false;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false, why_errno = errno;
    if (!ok) {
        unlink(temporary.c_str());
        *error = "cannot write " + path + ": " + strerror(why_errno);
        return false;
    }
    return true;
}

} // namespace qdesign
