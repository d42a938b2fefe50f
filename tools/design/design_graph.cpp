/*
 * design_graph.cpp: the relationship graph as DOT, laid out and drawn by
 * libgvc. FileMaker keeps each occurrence's box as left, top, width and
 * height in points from the graph's top left corner, y downward; Graphviz
 * wants each node's centre, y upward. The boxes are pinned there and the
 * "nop2" layout (neato -n2) keeps them and routes only the edges.
 */
#include "design_graph.h"

#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sys/stat.h>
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

std::string node_id(int32_t occurrence) { return "to" + std::to_string(occurrence); }

/* Which fields each occurrence's box shows a row for (ports named f and
 * the field's index). */
bool shows_fields(const DesignIndex &index, const quarn_table_occurrence_t &o) {
    return !o.collapsed && index.table_of(o) != nullptr;
}

} // namespace

std::string graph_dot(const DesignIndex &index) {
    const quarn_design_t &design = index.design();
    /* FileMaker's y grows downward: flipped below the lowest box */
    double bottom = 0;
    for (uint32_t i = 0; i < design.table_occurrence_count; i++) {
        const quarn_table_occurrence_t &o = design.table_occurrences[i];
        bottom = std::max(bottom, coordinate(o.top, 0, -kFar, kFar) + coordinate(o.height, 20, 10, 2000));
    }
    std::string dot = "digraph relationships {\n"
                      "  graph [splines=true, outputorder=edgesfirst, pad=0.3, bgcolor=\"#ffffff\"];\n"
                      "  node [shape=plaintext, margin=0, fontname=\"DejaVu Sans\", fontsize=9];\n"
                      "  edge [dir=none, color=\"#555555\", penwidth=1.2, fontname=\"DejaVu Sans\", fontsize=11];\n";
    for (uint32_t i = 0; i < design.table_occurrence_count; i++) {
        const quarn_table_occurrence_t &o = design.table_occurrences[i];
        const std::string fill = hex_colour(o.red, o.green, o.blue);
        const char *ink = text_colour(o.red, o.green, o.blue);
        const double width = coordinate(o.width, 120, 40, 2000);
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
        } else if (!o.collapsed) {
            const quarn_table_design_t *table = index.table_of(o);
            if (!table)
                label += "<TR>" + cell + "><I>" + html(index.table_name(o.table)) + " (missing)</I></TD></TR>";
            else {
                if (table->name && o.name && strcmp(table->name, o.name) != 0)
                    label += "<TR>" + cell + "><I>" + html(table->name) + "</I></TD></TR>";
                for (uint32_t f = 0; f < table->field_count; f++) {
                    const quarn_field_design_t &field = table->fields[f];
                    const char *name = field.name ? field.name : field.field.name;
                    label += "<TR>" + cell + " PORT=\"f" + std::to_string(field.field.index) + "\">" +
                             html(name) + "</TD></TR>";
                }
            }
        }
        label += "</TABLE>>";
        const double x = coordinate(o.left, 0, -kFar, kFar) + width / 2;
        const double top = coordinate(o.top, 0, -kFar, kFar);
        const double height = coordinate(o.height, 20, 10, 2000);
        const double y = bottom - (top + height / 2);
        dot += "  " + node_id(o.id) + " [pos=\"" + number(x) + "," + number(y) + "!\", label=" + label + "];\n";
    }
    for (uint32_t i = 0; i < design.relationship_count; i++) {
        const quarn_relationship_t &r = design.relationships[i];
        const quarn_table_occurrence_t *left = index.occurrence(r.left), *right = index.occurrence(r.right);
        if (!left || !right) continue;
        /* the lines leave each box on the side that faces the other */
        const bool left_first = left->left + left->width / 2 <= right->left + right->width / 2;
        const auto end = [&](const quarn_table_occurrence_t &o, int32_t field, bool east) {
            const bool shown = shows_fields(index, o) && index.field(o.table, field);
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

struct ContextFree {
    void operator()(GVC_t *context) const { gvFreeContext(context); }
};
struct GraphClose {
    void operator()(Agraph_t *graph) const { agclose(graph); }
};

/* Lays the graph out and renders it in format ("svg", "png"). */
bool render(const DesignIndex &index, const char *format, std::string *out, std::string *error) {
    const std::string dot = graph_dot(index);
    agseterr(AGMAX); /* Graphviz's own messages (a font not found) stay quiet */
    std::unique_ptr<GVC_t, ContextFree> context(gvContext());
    if (!context) {
        *error = "Graphviz could not start";
        return false;
    }
    std::unique_ptr<Agraph_t, GraphClose> graph(agmemread(dot.c_str()));
    if (!graph) {
        *error = "Graphviz could not read the graph";
        return false;
    }
    if (gvLayout(context.get(), graph.get(), "nop2") != 0) {
        *error = "Graphviz could not lay out the graph";
        return false;
    }
    char *data = nullptr;
    unsigned int length = 0;
    const int rc = gvRenderData(context.get(), graph.get(), format, &data, &length);
    if (rc == 0 && data) out->assign(data, length);
    gvFreeRenderData(data);
    gvFreeLayout(context.get(), graph.get());
    if (rc != 0) {
        *error = std::string("Graphviz could not draw the graph as ") + format;
        return false;
    }
    return true;
}

} // namespace

bool graph_svg(const DesignIndex &index, std::string *svg, std::string *error) {
    return render(index, "svg", svg, error);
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
    std::string data;
    std::string why;
    if (format == "dot") data = graph_dot(index);
    else if (!render(index, format.c_str(), &data, &why)) {
        *error = path + ": " + why;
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
    for (size_t at = 0; ok && at < data.size();) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    int why_errno = errno;
    /* mkstemp makes the file 0600; the graph is an ordinary output */
    const mode_t mask = umask(0);
    umask(mask);
    if (ok && fchmod(fd, 0666 & ~mask) != 0) ok = false, why_errno = errno;
    if (close(fd) != 0 && ok) ok = false, why_errno = errno;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false, why_errno = errno;
    if (!ok) {
        unlink(temporary.c_str());
        *error = "cannot write " + path + ": " + strerror(why_errno);
        return false;
    }
    return true;
}

} // namespace qdesign
