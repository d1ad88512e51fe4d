#include "fax/imaging/pangotext.h"

namespace kv::fax {

void SetUnsmoothedFontOptions(PangoContext* context, bool hintMetrics) {
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_FULL);
    if (hintMetrics) cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(context, opts);
    cairo_font_options_destroy(opts);
}

PangoContext* NewUnsmoothedContext(PangoFontMap* fontMap, cairo_t* cr) {
    PangoContext* context = pango_font_map_create_context(fontMap);
    pango_cairo_update_context(cr, context);
    SetUnsmoothedFontOptions(context);
    pango_cairo_context_set_resolution(context, 96);
    return context;
}

}  // namespace kv::fax
