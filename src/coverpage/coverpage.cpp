// Cover pages: loading a template into its controls and drawing it with the job's values.
#include "coverpage/coverpage.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <cairo.h>

#include "platform/datetime.h"

namespace kv::server {

namespace {

// The classes a template may hold; any other refuses the template.
std::unique_ptr<TControl> createControl(std::string_view className) {
    if (SameName(className, "TStaticText")) return std::make_unique<TStaticText>();
    if (SameName(className, "TMemo")) return std::make_unique<TMemo>();
    if (SameName(className, "TImage")) return std::make_unique<TImage>();
    if (SameName(className, "TShape")) return std::make_unique<TShape>();
    if (SameName(className, "TEdit")) return std::make_unique<TEdit>();
    if (SameName(className, "TDesignerPanel")) return std::make_unique<TDesignerPanel>();
    if (SameName(className, "TRuler")) return std::make_unique<TRuler>();
    // Nothing in `buildControl` or `buildTemplate` catches this, so one unknown class anywhere in
    // the tree, even under a parent that shows no children, ends the whole load.
    throw ETemplateError("Class " + std::string(className) + " not found");
}

// A control and its children, as the platform's stream reader builds them: a child
// starts with its parent's font and then takes its stored properties.
std::unique_ptr<TControl> buildControl(const TTpfComponent& comp, const TTemplateFont& parentFont) {
    std::unique_ptr<TControl> control = createControl(comp.ClassName);
    control->Name = comp.Name;
    // The parent's font has to go in before the properties are read; set afterwards, it would
    // overwrite a font the template stores for this control.
    control->Font = parentFont;
    for (const TTpfProperty& p : comp.Properties) control->ReadProperty(p.Name, p.Value);
    auto* panel = dynamic_cast<TDesignerPanel*>(control.get());
    for (const TTpfComponent& child : comp.Children) {
        // By now the parent's own properties are read, so the child inherits the font the parent
        // ended up with, not the one it started from. Under a parent that is not a panel the child
        // is still built, and so still checked, and is then freed at the end of this pass.
        std::unique_ptr<TControl> c = buildControl(child, control->Font);
        if (panel) panel->AddControl(std::move(c));  // other parents show no children
    }
    return control;
}

// Builds the whole tree and hands back its root as the panel type that `DrawCoverPage` takes. The
// root has no parent, so it starts from a default font. When the root is of another class,
// `control` still owns the tree as the exception leaves, which frees it.
std::unique_ptr<TDesignerPanel> buildTemplate(const TTpfComponent& root) {
    std::unique_ptr<TControl> control = buildControl(root, TTemplateFont{});
    auto* panel = dynamic_cast<TDesignerPanel*>(control.get());
    if (!panel)
        throw ETemplateError("The template's root is a " + std::string(control->ClassName()) +
                             ", not a TDesignerPanel");
    // Ownership moves from `control` to `result` here. Both pointers name the same object, so
    // without the release it would be deleted twice.
    control.release();
    std::unique_ptr<TDesignerPanel> result(panel);
    result->Caption.clear();
    result->ShowGrid = false;
    return result;
}

// Design pixels to page pixels, truncated; far-off values are held where they can do no
// harm (the page is 1728 pixels wide).
int scaled(double v) { return int(std::trunc(std::clamp(v, -1e6, 1e6))); }

// Strips spaces and control characters such as tabs and line ends from both ends; a text of
// nothing else comes back empty. The unsigned casts keep bytes of 128 and above from comparing as
// negative and being taken for blanks.
std::string trimmed(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return std::string(s.substr(b, e - b));
}

// The caption with its tags replaced. One pass over the template's own text, so a value
// that itself holds "$" and a letter is printed as it is. "$A" (capital) marks the
// action-box text; then every "$A" and "$a" goes.
std::string fillTags(std::string_view caption, const TCoverPageValues& v) {
    // Decided over the whole caption before the pass, because a "$a" may stand ahead of the "$A"
    // that makes it a tag. In a caption without "$A", a "$a" is printed as it stands.
    const bool actionText = caption.find("$A") != std::string_view::npos;
    std::string out;
    for (size_t i = 0; i < caption.size(); ++i) {
        // A "$" at the very end has no letter after it and is copied like any other character.
        if (caption[i] != '$' || i + 1 == caption.size()) {
            out += caption[i];
            continue;
        }
        // Tags work in either case, so "$d" gives the date as "$D" does.
        const char tag = char(std::toupper(static_cast<unsigned char>(caption[i + 1])));
        const std::string* value = nullptr;
        std::string text;
        switch (tag) {
            // A job without a date or time of its own gets the present local one, in the locale's
            // format.
            case 'D': text = v.Date.empty() ? formatLocalTime(std::time(nullptr), "%x") : v.Date; break;
            case 'T': text = v.Time.empty() ? formatLocalTime(std::time(nullptr), "%X") : v.Time; break;
            case 'N': text = std::to_string(v.Pages); break;
            case 'I': value = &v.FaxNumber; break;
            case 'R': value = &v.Recipient; break;
            case 'F': value = &v.Sender; break;
            case 'C': value = &v.FromCompany; break;
            case 'Z': value = &v.ToCompany; break;
            case 'S': value = &v.Title; break;
            case 'A':
                if (actionText) break;
                out += caption[i];
                continue;
            // Only the "$" is written here; the next character gets its own turn in the loop.
            // "$$D" therefore gives a "$" followed by the date.
            default: out += caption[i]; continue;
        }
        out += value ? *value : text;
        // Steps over the tag's letter, which would otherwise be printed after its value.
        ++i;
    }
    if (actionText) {
        static const struct {
            int32_t flag;
            const char* label;
        } boxes[] = {{caUrgent, "( )Urgent"},        {caPleaseReply, "( )Please Reply"},
                     {caPleaseComment, "( )Please Comment"}, {caForReview, "( )For Review"},
                     {caPleaseRecycle, "( )Please Recycle"}, {caRequiresAction, "( )Requires Action"}};
        for (const auto& box : boxes) {
            if (!(v.Actions & box.flag)) continue;
            size_t at = out.find(box.label);
            // Each label starts with "( )", so the character after the match's start is the blank
            // to tick: "( )Urgent" becomes "(X)Urgent". A label the caption does not hold is
            // passed over.
            if (at != std::string::npos) out[at + 1] = 'X';
        }
    }
    return out;
}

// The page: an 8-bit coverage mask where 0 is white paper and 255 black ink, drawn
// without smoothing so that every pixel is one or the other.
class Page {
public:
    Page() : surface_(cairo_image_surface_create(CAIRO_FORMAT_A8, kCoverPageWidth, kCoverPageHeight)) {
        // Cairo reports a failed creation through the status of the surface it returns, not by a
        // null pointer. The destructor does not run when a constructor throws, so the surface is
        // released here.
        if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface_);
            throw ETemplateError("Cannot create the cover page bitmap");
        }
        cr_ = cairo_create(surface_);
        cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
        cairo_set_line_width(cr_, 1);
    }
    ~Page() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    // A copy would share the raw cairo handles and release them a second time.
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    cairo_t* cr() { return cr_; }

    // The mask holds only coverage, so white cannot be painted as a colour: it is made by clearing
    // coverage back to 0. The choice stays set in the context, so each method that draws through
    // cairo calls this first.
    void ink(bool black) {
        cairo_set_operator(cr_, black ? CAIRO_OPERATOR_OVER : CAIRO_OPERATOR_CLEAR);
        cairo_set_source_rgba(cr_, 0, 0, 0, 1);
    }

    void staticText(const TStaticText& c, double xs, double ys, const TCoverPageValues& values) {
        // Trimmed again after the tags are filled, since an empty value can leave a blank at the
        // end: "To: $R" with no recipient prints as "To:".
        const std::string text = trimmed(fillTags(trimmed(c.Caption), values));
        if (text.empty()) return;
        TTemplateText t(cr_, c.Font, scaled(c.Font.Size() * xs));
        t.SetText(text);
        const int top = scaled(c.Top * ys);
        ink(true);
        if (c.Tag == 1) {
            // Centred across the page in a rectangle a little taller than the scaled text.
            const int h = scaled(t.Height() * ys);
            t.SetCentred();
            // The saved state lets the restore below drop the clip, which would otherwise cut off
            // later controls.
            cairo_save(cr_);
            cairo_rectangle(cr_, 0, top, kCoverPageWidth, double(h) + 4);
            cairo_clip(cr_);
            // Text wider than the page starts left of it and loses both ends evenly. `floor`
            // rounds such negative halves downward: -1.5 becomes -2.
            t.Draw(int(std::floor((kCoverPageWidth - t.Width()) / 2.0)), top);
            cairo_restore(cr_);
        } else {
            t.Draw(scaled(c.Left * xs), top);
        }
    }

    // The job's message, word-wrapped to the memo's scaled width from its top down.
    void memo(const TMemo& c, double xs, double ys, const std::string& message) {
        if (message.empty()) return;
        const int width = scaled(c.Width * xs);
        if (width <= 0) return;
        // With Tag 1 the box is centred by whole pixels: on a page of 1728, a width of 1001 starts
        // at 864 - 500 = 364.
        const int left = c.Tag == 1 ? kCoverPageWidth / 2 - width / 2 : scaled(c.Left * xs);
        const int top = scaled(c.Top * ys);
        TTemplateText t(cr_, c.Font, scaled(c.Font.Size() * xs));
        t.SetWrapWidth(width);
        t.SetText(message);
        ink(true);
        cairo_save(cr_);
        // The clip takes its height from the laid-out text, not from the memo, so a long message
        // runs on below the memo's designed bottom edge.
        cairo_rectangle(cr_, left, top, width, t.Height());
        cairo_clip(cr_);
        t.Draw(left, top);
        cairo_restore(cr_);
    }

    // Outline in the pen, inside white, as the platform draws shapes with a white brush.
    void shape(const TShape& c, double xs, double ys) {
        const int l = scaled(c.Left * xs), t = scaled(c.Top * ys);
        const int w = scaled(c.Width * xs), h = scaled(c.Height * ys);
        if (w <= 0 || h <= 0) return;
        // The outline runs through the centres of the rectangle's border pixels.
        const double x = l + 0.5, y = t + 0.5, pw = w - 1, ph = h - 1;
        cairo_new_path(cr_);
        // This case comes before the ellipse because a side of 0 would reach `cairo_scale` as a
        // zero factor, and that puts the context into an error state in which later drawing does
        // nothing.
        if (pw <= 0 || ph <= 0) {
            cairo_rectangle(cr_, l, t, w, h);  // a line: the pen alone covers it
        } else if (c.Shape == stEllipse || c.Shape == stCircle) {
            cairo_save(cr_);
            cairo_translate(cr_, x + pw / 2, y + ph / 2);
            cairo_scale(cr_, pw / 2, ph / 2);
            cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
            // Restored before the stroke, so that only the path is stretched and the pen keeps its
            // even width of one pixel.
            cairo_restore(cr_);
        } else if ((c.Shape == stRoundRect || c.Shape == stRoundSquare) && w / 2 >= 2 && h / 2 >= 2) {
            // Corners from an ellipse of half the width by half the height.
            const double rx = (w / 2) / 2.0, ry = (h / 2) / 2.0;
            const struct {
                double cx, cy, from;
            } corners[] = {{x + pw - rx, y + ry, -M_PI / 2},
                           {x + pw - rx, y + ph - ry, 0},
                           {x + rx, y + ph - ry, M_PI / 2},
                           {x + rx, y + ry, M_PI}};
            // The corners run clockwise from the top right. `cairo_arc` joins each arc to the end
            // of the one before with a straight line, which draws the sides; closing the path adds
            // the top one.
            for (const auto& k : corners) {
                cairo_save(cr_);
                cairo_translate(cr_, k.cx, k.cy);
                cairo_scale(cr_, rx, ry);
                cairo_arc(cr_, 0, 0, 1, k.from, k.from + M_PI / 2);
                cairo_restore(cr_);
            }
            cairo_close_path(cr_);
        } else {
            // With `l` = 10 and `w` = 5 the path runs from 10.5 to 14.5, so the pen covers columns
            // 10 to 14.
            cairo_rectangle(cr_, x, y, pw, ph);
        }
        // The white inside erases whatever earlier controls drew there. The fill keeps the path
        // for the outline to use.
        ink(false);
        cairo_fill_preserve(cr_);
        if (c.PenStyle == psClear) {
            // The fill kept the path, so it is dropped here before it can join a later drawing.
            cairo_new_path(cr_);
            return;
        }
        // Lengths alternate between drawn and skipped: `dash` draws 18 pixels and leaves out 6.
        // The count passed with each array below must match its length.
        static const double dash[] = {18, 6}, dot[] = {3, 3}, dashDot[] = {9, 6, 3, 6},
                            dashDotDot[] = {9, 3, 3, 3, 3, 3}, alternate[] = {1, 1};
        switch (c.PenStyle) {
            case psDash: cairo_set_dash(cr_, dash, 2, 0); break;
            case psDot: cairo_set_dash(cr_, dot, 2, 0); break;
            case psDashDot: cairo_set_dash(cr_, dashDot, 4, 0); break;
            case psDashDotDot: cairo_set_dash(cr_, dashDotDot, 6, 0); break;
            case psAlternate: cairo_set_dash(cr_, alternate, 2, 0); break;
            default: cairo_set_dash(cr_, nullptr, 0, 0); break;
        }
        ink(IsDarkColor(c.PenColor));
        cairo_stroke(cr_);
        cairo_set_dash(cr_, nullptr, 0, 0);
    }

    // The picture's bitmap stretched over the rectangle, pixel for pixel nearest.
    void image(const TImage& c, double xs, double ys) {
        const fax::TMonoBitmap& pic = c.Picture;
        const int l = scaled(c.Left * xs), t = scaled(c.Top * ys);
        const int w = scaled(c.Width * xs), h = scaled(c.Height * ys);
        if (pic.Empty() || w <= 0 || h <= 0) return;
        // The pixels are written straight into the surface's memory, so cairo must finish pending
        // drawing first and be told of the change afterwards.
        cairo_surface_flush(surface_);
        uint8_t* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        // Direct writes are not clipped by cairo, so the loops are held to the page here. `scaled`
        // limits each term to a million, which keeps the sums within an int.
        const int y0 = std::max(t, 0), y1 = std::min(t + h, kCoverPageHeight);
        const int x0 = std::max(l, 0), x1 = std::min(l + w, kCoverPageWidth);
        for (int y = y0; y < y1; ++y) {
            // Since `y - t` stays below `h`, the result stays below the picture's height: with 10
            // rows stretched over 25, the last is 24 * 10 / 25 = 9. The product is taken in 64
            // bits so that it cannot overflow.
            const int sy = int(int64_t(y - t) * pic.Height / h);
            uint8_t* row = data + size_t(y) * size_t(stride);
            // White pixels are written as well as black ones, so the picture covers what lies
            // beneath it.
            for (int x = x0; x < x1; ++x)
                row[x] = pic.Black(int(int64_t(x - l) * pic.Width / w), sy) ? 255 : 0;
        }
        cairo_surface_mark_dirty(surface_);
    }

    // Packs the mask to one bit per pixel, 1 for black, with the leftmost pixel in each byte's
    // highest bit. Pixel 10 goes to byte 1 as 0x80 >> 2 = 0x20. The bits start at 0, so only black
    // pixels need a write.
    fax::TMonoBitmap bitmap() {
        cairo_surface_flush(surface_);
        const uint8_t* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        fax::TMonoBitmap out;
        out.Width = kCoverPageWidth;
        out.Height = kCoverPageHeight;
        out.Stride = kCoverPageWidth / 8;
        out.Bits.assign(size_t(out.Stride) * out.Height, 0);
        for (int y = 0; y < kCoverPageHeight; ++y) {
            const uint8_t* src = data + size_t(y) * size_t(stride);
            uint8_t* dst = out.Row(y);
            for (int x = 0; x < kCoverPageWidth; ++x)
                if (src[x] >= 128) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        return out;
    }

private:
    cairo_surface_t* surface_;
    cairo_t* cr_ = nullptr;
};

}  // namespace

// A fax of 3 pages counts 4 with its cover; for a cover alone the number is returned as given.
int CoverPageCount(int pagesInFax, bool coverOnly) { return coverOnly ? pagesInFax : pagesInFax + 1; }

std::unique_ptr<TDesignerPanel> LoadCoverPageTemplate(const std::string& fileName) {
    return buildTemplate(ReadTpfFile(fileName));
}

std::unique_ptr<TDesignerPanel> LoadCoverPageTemplate(std::span<const uint8_t> bytes) {
    return buildTemplate(ReadTpfStream(bytes));
}

fax::TMonoBitmap DrawCoverPage(const TDesignerPanel& root, const TCoverPageValues& values) {
    // Both sizes are divisors below, so a page without a size is refused before the bitmap is
    // made.
    if (root.Width <= 0 || root.Height <= 0)
        throw ETemplateError("The template's page has no size (" + std::to_string(root.Width) + " x " +
                             std::to_string(root.Height) + ")");
    // Each direction has its own scale: a template 864 wide on the 1728 page gives 2, and a Left
    // of 100 lands at 200.
    const double xs = double(kCoverPageWidth) / root.Width;
    const double ys = double(kCoverPageHeight) / root.Height;
    Page page;
    // Controls are drawn in the panel's order, later ones over earlier ones. One that matches none
    // of the casts leaves no mark.
    for (const TControl* c : root.Controls()) {
        if (auto* text = dynamic_cast<const TStaticText*>(c)) page.staticText(*text, xs, ys, values);
        else if (auto* memo = dynamic_cast<const TMemo*>(c)) page.memo(*memo, xs, ys, values.Message);
        else if (auto* shape = dynamic_cast<const TShape*>(c)) page.shape(*shape, xs, ys);
        else if (auto* image = dynamic_cast<const TImage*>(c)) page.image(*image, xs, ys);
    }
    return page.bitmap();
}

}  // namespace kv::server
