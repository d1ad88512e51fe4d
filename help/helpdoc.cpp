// Makes the program's help at build time: the HTML pages the Help commands open and the
// printable PDF manual, both from the same plain texts, so the two never disagree.
//
// Text format, one block per line or paragraph:
//   "= Title", "== Section", "=== Subsection"   headings (a later input file sits one level lower)
//   "- item"                                    a list item; following "- " lines join the list
//   any other line                              a paragraph; a blank line ends it
// Inside a block, **text** is bold.
//
//   kvhelpdoc [--html OUT.html] [--pdf OUT.pdf] INPUT.txt...
#include "platform/text.h"

#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Only headings use a level. A run of adjacent items is what both writers treat as one list, so a
// block of another kind between two items splits it.
enum class Kind { Heading, Paragraph, Item };

// The text keeps its ** marks as typed; each writer passes it through marked() or plain() when it
// needs it.
struct Block {
    Kind kind = Kind::Paragraph;
    int level = 0;  // headings: 1 title, 2 section, 3 subsection
    std::string text;
};

// Appends to out, so several inputs become one sequence. Since open starts false in each call, the
// first line of a later file cannot join the last block of the file before.
bool readBlocks(const std::string& path, int levelShift, std::vector<Block>& out) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "kvhelpdoc: cannot read " << path << "\n";
        return false;
    }
    std::string line;
    bool open = false;  // a paragraph or item that further lines continue
    while (std::getline(in, line)) {
        // getline removes only the newline. With the carriage return left in place, the blank
        // lines of a CRLF file would not end a paragraph.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(' ') == std::string::npos) {
            open = false;
            continue;
        }
        // n counts the equals signs, and a space must follow them: "== Section" gives level 2 and
        // the text from position 3. "==Section" or a bare "====" sets n to 0 and is read as
        // ordinary text.
        if (line[0] == '=') {
            size_t n = line.find_first_not_of('=');
            if (n == std::string::npos || line[n] != ' ') n = 0;
            if (n > 0) {
                // With a shift of 1, "= Title" becomes level 2, and "=== Part" would be 4 but is
                // held at 3, the deepest level the writers style.
                out.push_back({Kind::Heading, std::min(int(n) + levelShift, 3), line.substr(n + 1)});
                open = false;
                continue;
            }
        }
        // The dash must be in the first column; an indented "- " line continues an open block
        // instead.
        if (line.rfind("- ", 0) == 0) {
            out.push_back({Kind::Item, 0, line.substr(2)});
            open = true;
            continue;
        }
        if (open) {
            // open is true only after this call pushed a paragraph or item, so out.back() exists
            // and is that block. The line has a character other than a space, so the search finds
            // one.
            out.back().text += " " + line.substr(line.find_first_not_of(' '));
            continue;
        }
        out.push_back({Kind::Paragraph, 0, line});
        open = true;
    }
    return true;
}

std::string escaped(const std::string& s) { return kv::htmlEscape(s); }

// Escaped text with **bold** turned into <b> (valid both as HTML and as pango markup).
std::string marked(const std::string& s) {
    // Escaping comes first; done afterwards it would also escape the <b> tags added below.
    std::string e = escaped(s), out;
    bool bold = false;
    for (size_t i = 0; i < e.size(); ++i) {
        if (e.compare(i, 2, "**") == 0) {
            out += bold ? "</b>" : "<b>";
            bold = !bold;
            ++i;
        } else {
            out += e[i];
        }
    }
    // A mark left unclosed ends with its block, which keeps the tags balanced; pango refuses
    // markup that is not.
    if (bold) out += "</b>";
    return out;
}

// For the places that take no tags, the HTML title and the PDF metadata: "a **b**" becomes "a b".
// Nothing is escaped here, so an HTML caller must do that itself.
std::string plain(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 2, "**") == 0) ++i;
        else out += s[i];
    }
    return out;
}

bool writeHtml(const std::string& path, const std::vector<Block>& blocks) {
    std::ostringstream h;
    std::string title = blocks.empty() ? "Help" : plain(blocks.front().text);
    h << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" << escaped(title)
      << "</title>\n<style>\n"
         "body { font-family: 'DejaVu Sans', sans-serif; max-width: 46em; margin: 2em auto; padding: 0 1em;"
         " line-height: 1.45; color: #1a1a1a; }\n"
         "h1 { font-size: 1.6em; border-bottom: 2px solid #3a6ea5; padding-bottom: .2em; }\n"
         "h2 { font-size: 1.25em; color: #3a6ea5; margin-top: 1.6em; }\n"
         "h3 { font-size: 1.05em; }\n"
         "nav ul { columns: 2; }\n"
         "</style>\n</head>\n<body>\n";
    // Sections get anchors and a contents list when there are several.
    std::vector<size_t> sections;
    // The block's index serves as its anchor: a section at index 5 gets the id s5 below, and the
    // contents link points to #s5.
    for (size_t i = 0; i < blocks.size(); ++i)
        if (blocks[i].kind == Kind::Heading && blocks[i].level == 2) sections.push_back(i);
    bool inList = false;
    // With fewer than three sections the contents count as already written, so none appear.
    bool contentsDone = sections.size() < 3;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        // The list must be closed before anything else is written, the contents included.
        if (inList && b.kind != Kind::Item) {
            h << "</ul>\n";
            inList = false;
        }
        // The contents go in once, just before the first section, so the title and introduction
        // stay above them.
        if (!contentsDone && b.kind == Kind::Heading && b.level == 2) {
            h << "<nav>\n<h2>Contents</h2>\n<ul>\n";
            for (size_t s : sections)
                h << "<li><a href=\"#s" << s << "\">" << marked(blocks[s].text) << "</a></li>\n";
            h << "</ul>\n</nav>\n";
            contentsDone = true;
        }
        switch (b.kind) {
            case Kind::Heading:
                h << "<h" << b.level;
                if (b.level == 2) h << " id=\"s" << i << "\"";
                h << ">" << marked(b.text) << "</h" << b.level << ">\n";
                break;
            case Kind::Item:
                if (!inList) h << "<ul>\n";
                inList = true;
                h << "<li>" << marked(b.text) << "</li>\n";
                break;
            case Kind::Paragraph: h << "<p>" << marked(b.text) << "</p>\n"; break;
        }
    }
    // A list that ends the document has no later block to close it in the loop.
    if (inList) h << "</ul>\n";
    h << "</body>\n</html>\n";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << h.str();
    // Closing flushes the buffer, so the check below catches a failed open, write or flush alike.
    out.close();
    if (!out) std::cerr << "kvhelpdoc: cannot write " << path << "\n";
    return bool(out);
}

// The manual on A4 pages, points as units.
class PdfWriter {
public:
    static constexpr double kWidth = 595.28, kHeight = 841.89, kMargin = 56.0;
    // Text may reach down to 767.89, while the page number starts at 785.89.
    static constexpr double kBottom = kHeight - kMargin - 18.0;  // room for the page number

    // cairo returns a valid pointer even when it fails and keeps the error in the surface, so
    // write() checks the status once at its end.
    explicit PdfWriter(const std::string& path, const std::string& title) {
        surface_ = cairo_pdf_surface_create(path.c_str(), kWidth, kHeight);
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, title.c_str());
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, "Korvel Fax Network Server");
        cr_ = cairo_create(surface_);
        y_ = kMargin;
    }
    ~PdfWriter() {
        if (cr_) cairo_destroy(cr_);
        if (surface_) cairo_surface_destroy(surface_);
    }

    // Can run only once per object, because it destroys the context and finishes the surface.
    bool write(const std::vector<Block>& blocks) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            if (b.kind == Kind::Heading) {
                // The gap above a heading is dropped at the top of a page.
                y_ += y_ > kMargin ? (b.level == 2 ? 16.0 : 10.0) : 0.0;
                // A heading stays with the first lines of what follows it.
                PangoLayout* h = layout(b, kWidth - 2 * kMargin);
                // For a heading 20 points high at y 720, 720 + 60 passes 767.89, so it moves to
                // the next page.
                double need = height(h) + 40.0;
                if (y_ + need > kBottom) newPage();
                draw(h, kMargin);
                g_object_unref(h);
                y_ += b.level == 1 ? 10.0 : 4.0;
                continue;
            }
            const double indent = b.kind == Kind::Item ? 16.0 : 0.0;
            PangoLayout* l = layout(b, kWidth - 2 * kMargin - indent);
            if (b.kind == Kind::Item) bullet_ = true;
            draw(l, kMargin + indent);
            g_object_unref(l);
            const bool nextIsItem = i + 1 < blocks.size() && blocks[i + 1].kind == Kind::Item;
            y_ += b.kind == Kind::Item && nextIsItem ? 3.0 : 7.0;
        }
        footer();
        cairo_show_page(cr_);
        cairo_destroy(cr_);
        // Cleared so that the destructor does not destroy the context again.
        cr_ = nullptr;
        // Finishing writes out the rest of the file, so the status is read only after it.
        cairo_surface_finish(surface_);
        return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS;
    }

private:
    // The caller owns the returned layout and must unref it.
    PangoLayout* layout(const Block& b, double width) {
        PangoLayout* l = pango_cairo_create_layout(cr_);
        const char* font = "DejaVu Sans 10";
        if (b.kind == Kind::Heading) font = b.level == 1 ? "DejaVu Sans Bold 18" : b.level == 2 ? "DejaVu Sans Bold 14" : "DejaVu Sans Bold 11";
        PangoFontDescription* d = pango_font_description_from_string(font);
        pango_layout_set_font_description(l, d);
        pango_font_description_free(d);
        // Pango counts in 1/PANGO_SCALE of a point, so the full text width of 483.28 is passed as
        // 494878.
        pango_layout_set_width(l, int(width * PANGO_SCALE));
        pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
        const std::string m = marked(b.text);
        pango_layout_set_markup(l, m.c_str(), int(m.size()));
        return l;
    }

    static double height(PangoLayout* l) {
        int w = 0, h = 0;
        pango_layout_get_size(l, &w, &h);
        return double(h) / PANGO_SCALE;
    }

    // Line by line, so a long paragraph goes on on the next page.
    void draw(PangoLayout* l, double x) {
        PangoLayoutIter* it = pango_layout_get_iter(l);
        // The offset within the layout of the first line on the current page; a line's place is y_
        // + (lineTop - top). The value -1 means not set yet.
        double top = -1;
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(it, nullptr, &logical);
            const double lineTop = double(logical.y) / PANGO_SCALE;
            const double lineHeight = double(logical.height) / PANGO_SCALE;
            const double baseline = double(pango_layout_iter_get_baseline(it)) / PANGO_SCALE;
            if (top < 0) top = lineTop;
            // With y_ at 740 and top 0, a line at offset 24 and 12 high would end at 776, past
            // 767.89. It opens a new page, and resetting top puts it at the margin.
            if (y_ + (lineTop - top) + lineHeight > kBottom) {
                newPage();
                top = lineTop;
            }
            const double base = y_ + (lineTop - top) + (baseline - lineTop);
            // Checked after any page break, so the dot lands beside the item's first line, and
            // cleared so that later lines get none.
            if (bullet_) {
                // Without a new path, the arc would be joined by a line to any current point left
                // over.
                cairo_new_path(cr_);
                cairo_arc(cr_, x - 9.0, base - 3.2, 1.8, 0, 6.2832);
                cairo_fill(cr_);
                bullet_ = false;
            }
            cairo_move_to(cr_, x, base);
            pango_cairo_show_layout_line(cr_, pango_layout_iter_get_line_readonly(it));
            if (!pango_layout_iter_next_line(it)) {
                // y_ stays at the block's start on this page until the last line is drawn, then
                // moves below it.
                y_ += (lineTop - top) + lineHeight;
                break;
            }
        } while (true);
        pango_layout_iter_free(it);
    }

    void footer() {
        PangoLayout* l = pango_cairo_create_layout(cr_);
        PangoFontDescription* d = pango_font_description_from_string("DejaVu Sans 8");
        pango_layout_set_font_description(l, d);
        pango_font_description_free(d);
        const std::string text = "Page " + std::to_string(page_);
        pango_layout_set_text(l, text.c_str(), -1);
        int w = 0, h = 0;
        pango_layout_get_pixel_size(l, &w, &h);
        cairo_move_to(cr_, (kWidth - w) / 2.0, kHeight - kMargin);
        pango_cairo_show_layout(cr_, l);
        g_object_unref(l);
    }

    // The footer must come before the page is shown and the number raised, or it would land on the
    // wrong page or carry the wrong number.
    void newPage() {
        footer();
        cairo_show_page(cr_);
        ++page_;
        y_ = kMargin;
    }

    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    // Top of the next content, in points down from the page's top edge.
    double y_ = 0;
    int page_ = 1;
    bool bullet_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::string html, pdf;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last, without a value, falls through and is taken as an input file; a
        // repeated option keeps its last value.
        if ((a == "--html" || a == "--pdf") && i + 1 < argc) (a == "--html" ? html : pdf) = argv[++i];
        else inputs.push_back(a);
    }
    if (inputs.empty() || (html.empty() && pdf.empty())) {
        std::cerr << "usage: kvhelpdoc [--html OUT] [--pdf OUT] INPUT...\n";
        return 2;
    }
    std::vector<Block> blocks;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (!readBlocks(inputs[i], i == 0 ? 0 : 1, blocks)) return 1;
    // Both writers' titles come from the first block, and the PDF call below reads it without a
    // check of its own.
    if (blocks.empty()) {
        std::cerr << "kvhelpdoc: no text in " << inputs.front() << "\n";
        return 1;
    }
    if (!html.empty() && !writeHtml(html, blocks)) return 1;
    if (!pdf.empty()) {
        PdfWriter w(pdf, plain(blocks.front().text));
        if (!w.write(blocks)) {
            std::cerr << "kvhelpdoc: cannot write " << pdf << "\n";
            // Removes the partial PDF so a failed run leaves no broken manual behind; an HTML page
            // already written stays.
            std::remove(pdf.c_str());
            return 1;
        }
    }
    return 0;
}
