// Cover-page fixtures: templates written with the test stream writer, the job's values,
// and where the ink of a drawn page lies.
#pragma once

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fax/imaging/kvimgadmin.h"
#include "coverpage/coverpage.h"
#include "support/tempdir.h"
#include "tpfwriter.h"

namespace kvtest {

// A template: a designer panel of w x h design pixels holding what `children` writes.
inline std::vector<uint8_t> coverTemplate(const std::function<void(TpfWriter&)>& children, int w = 600,
                                          int h = 900) {
    TpfWriter t;
    t.begin("TDesignerPanel", "CoverPage").integer("Left", 0).integer("Top", 0).integer("Width", w).integer("Height", h);
    t.boolean("ShowGrid", true).integer("GridSpacingX", 10).integer("GridSpacingY", 10);
    if (children) children(t);
    t.end();
    return t.data();
}

inline TpfWriter& staticText(TpfWriter& t, const std::string& name, int left, int top, const std::string& caption,
                             int tag = 0) {
    return t.begin("TStaticText", name)
        .integer("Left", left)
        .integer("Top", top)
        .integer("Tag", tag)
        .string("Caption", caption)
        .string("Font.Name", "Arial")
        .integer("Font.Height", -16)
        .set("Font.Style", {})
        .end();
}

inline TpfWriter& element(TpfWriter& t, const std::string& cls, const std::string& name, int left, int top,
                          int width, int height) {
    return t.begin(cls, name).integer("Left", left).integer("Top", top).integer("Width", width).integer("Height", height);
}

inline kv::server::TCoverPageValues jobValues() {
    kv::server::TCoverPageValues v;
    v.FaxNumber = "555-0142";
    v.Pages = 3;
    v.Recipient = "Ann Lee";
    v.Sender = "Bob Roe";
    v.Title = "Quarterly figures";
    v.FromCompany = "Korvel Ltd";
    v.ToCompany = "Acme Inc";
    v.Date = "12/16/2026";
    v.Time = "10:30:00";
    return v;
}

inline kv::fax::TMonoBitmap drawTemplate(const std::vector<uint8_t>& tpl,
                                         const kv::server::TCoverPageValues& values = jobValues()) {
    return kv::server::DrawCoverPage(*kv::server::LoadCoverPageTemplate(tpl), values);
}

// The smallest rectangle holding every black pixel of a region (right and bottom inclusive).
struct InkBox {
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
    bool empty() const { return right < 0; }
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};

inline InkBox inkBox(const kv::fax::TMonoBitmap& b, int x0 = 0, int y0 = 0, int x1 = INT_MAX, int y1 = INT_MAX) {
    InkBox box;
    for (int y = std::max(y0, 0); y < std::min(y1, b.Height); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, b.Width); ++x)
            if (b.Black(x, y)) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

// Design pixels to page pixels on a 600 x 900 template, truncated.
inline int pageX(double x) { return int(std::trunc(x * 1728.0 / 600)); }
inline int pageY(double y) { return int(std::trunc(y * 2236.0 / 900)); }

// A BMP file (as the designer embeds it) of a w x h picture, black where `black` says.
inline std::string bmpFile(int w, int h, const std::function<bool(int, int)>& black) {
    kv::fax::TImagePage page;
    page.Mono.Width = w;
    page.Mono.Height = h;
    page.Mono.Stride = (w + 7) / 8;
    page.Mono.Bits.assign(size_t(page.Mono.Stride) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (black(x, y)) page.Mono.Row(y)[x / 8] |= uint8_t(0x80 >> (x % 8));
    TempDir dir("kvbmp");
    kv::fax::WriteBmp((dir / "p.bmp").string(), page);
    return readFile(dir / "p.bmp");
}

}  // namespace kvtest
