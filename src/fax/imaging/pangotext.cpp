/*
 * Builds pango contexts with antialiasing off and full hinting, reaching pango and cairo through
 * the table that Pango() returns. NewUnsmoothedContext first matches the context to the cairo
 * target, then sets the font options and the resolution.
 */
#include "fax/imaging/pangotext.h"

#include "fax/imaging/pangolib.h"

namespace kv::fax {

void SetUnsmoothedFontOptions(PangoContext* context, bool hintMetrics) {
    const TPangoLib& p = Pango();
    cairo_font_options_t* opts = p.cairo_font_options_create();
    p.cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_NONE);
    p.cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_FULL);
    if (hintMetrics) p.cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_ON);
    p.pango_cairo_context_set_font_options(context, opts);
    // Pango copies the options into the context, so this set is freed here.
    p.cairo_font_options_destroy(opts);
}

PangoContext* NewUnsmoothedContext(PangoFontMap* fontMap, cairo_t* cr) {
    const TPangoLib& p = Pango();
    PangoContext* context = p.pango_font_map_create_context(fontMap);
    p.pango_cairo_update_context(cr, context);
    SetUnsmoothedFontOptions(context);
    p.pango_cairo_context_set_resolution(context, 96);
    return context;
}

}  // namespace kv::fax
