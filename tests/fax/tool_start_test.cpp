// The command-line tools load at their start only what every run of them needs: the image
// and font libraries (libtiff and its codecs, cairo, pango, glib, fontconfig, X11) wait
// until a conversion asks for them. The dynamic loader lists what a start would load.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "support/tempdir.h"

namespace {

std::string loadedAtStart(const std::string& program) {
    std::string out;
    FILE* p = popen(("LD_TRACE_LOADED_OBJECTS=1 '" + program + "' 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST(ToolStart, LoadsNoImageOrFontLibrary) {
    const std::regex heavy(R"(lib(tiff|jbig|webp|Lerc|cairo|pango|glib|gobject|gio|harfbuzz|fontconfig|freetype|X11|xcb)\b)");
    for (const char* tool : {"faxcall", "submitjob"}) {
        SCOPED_TRACE(tool);
        const std::string libs = loadedAtStart((kvtest::programDir() / tool).string());
        ASSERT_NE(libs.find("libc.so"), std::string::npos) << libs;
        std::smatch m;
        EXPECT_FALSE(std::regex_search(libs, m, heavy)) << m.str() << " in\n" << libs;
    }
}
