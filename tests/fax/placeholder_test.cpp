/*
 * Calls one libtiff function, so the binary links only with libtiff available.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

TEST(FaxBuild, LinksLibtiff) { EXPECT_NE(TIFFGetVersion(), nullptr); }
