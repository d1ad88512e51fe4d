// Text drawn with pango for pages that end with one bit per pixel (fax pages, receipts,
// cover pages): no smoothing, full hinting, so that each glyph lands on whole pixels.
#pragma once

#include <pango/pangocairo.h>

namespace kv::fax {

// Gives `context` the unsmoothed font options; with `hintMetrics` the glyph metrics are
// hinted as well (the cover page designer measures text as it draws it).
void SetUnsmoothedFontOptions(PangoContext* context, bool hintMetrics = false);

// A new context of `fontMap` for drawing on `cr`, unsmoothed, at 96 dots per inch. The
// caller owns it (g_object_unref).
PangoContext* NewUnsmoothedContext(PangoFontMap* fontMap, cairo_t* cr);

}  // namespace kv::fax
