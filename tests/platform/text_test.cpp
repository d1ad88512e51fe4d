// Trimming and case folding as names, keys and lines are compared.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextHelpers, TrimBlanksAndFoldAsciiCase) {
    struct Case {
        std::string in, trimmed, lowered;
    } cases[] = {
        {"", "", ""},
        {" \t\r\n", "", " \t\r\n"},
        {"  WS12 \r\n", "WS12", "  ws12 \r\n"},
        {"\tMixed Case\t", "Mixed Case", "\tmixed case\t"},
        {"Zürich ÄB", "Zürich ÄB", "zürich Äb"},  // only A-Z fold; UTF-8 bytes stay
        {"\vX\v", "\vX\v", "\vx\v"},  // vertical tabs are no blanks
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kv::trimBlanks(c.in), c.trimmed) << c.in;
        EXPECT_EQ(kv::lowerAscii(c.in), c.lowered) << c.in;
    }
}

}  // namespace
