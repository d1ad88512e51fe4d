// pango and cairo for text in system fonts on fax pages, opened on first use: the
// converter's enhanced text reaches them through this table, so a program that converts
// text in the built-in font (or makes a call) does not load them, fontconfig, glib and
// the rest at its start. Drawing that needs more of cairo lives in the drawing library.
#pragma once

#include <pango/pangocairo.h>

#include "platform/lazylib.h"

#define KV_PANGO_FUNCTIONS(X)                                                                              \
    X(cairo_image_surface_create) X(cairo_image_surface_get_data) X(cairo_image_surface_get_stride)       \
    X(cairo_create) X(cairo_destroy) X(cairo_surface_destroy) X(cairo_surface_status)                     \
    X(cairo_surface_flush) X(cairo_set_operator) X(cairo_paint) X(cairo_move_to)                          \
    X(cairo_set_source_rgba) X(cairo_font_options_create) X(cairo_font_options_destroy)                   \
    X(cairo_font_options_set_antialias) X(cairo_font_options_set_hint_style)                              \
    X(cairo_font_options_set_hint_metrics) X(g_object_unref) X(pango_cairo_font_map_new)                  \
    X(pango_font_map_create_context) X(pango_cairo_update_context) X(pango_cairo_context_set_font_options) \
    X(pango_cairo_context_set_resolution) X(pango_cairo_show_layout) X(pango_layout_new)                  \
    X(pango_layout_set_text) X(pango_layout_set_font_description) X(pango_layout_set_single_paragraph_mode) \
    X(pango_layout_context_changed) X(pango_layout_get_pixel_extents) X(pango_font_description_new)       \
    X(pango_font_description_free) X(pango_font_description_set_family) X(pango_font_description_set_size) \
    X(pango_font_description_set_weight) X(pango_font_description_set_style)

namespace kv::fax {

struct TPangoLib {
    KV_PANGO_FUNCTIONS(KV_LAZY_ENTRY)
};

// The table, loading pangocairo (with pango, cairo and glib) at the first call
// (thread-safe). Raises ELibraryUnavailable when it cannot be loaded.
const TPangoLib& Pango();

}  // namespace kv::fax
