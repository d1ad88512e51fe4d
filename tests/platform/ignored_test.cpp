/*
 * Checks the line that ignoreError sends to the debug sink: the reason given, then the text of the
 * exception being handled.
 */
#include "platform/ignored.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(IgnoredErrors, SayWhyAndWhatWasIgnored) {
    std::vector<std::string> lines;
    kv::setDebugSink([&](const std::string& line) { lines.push_back(line); });
    try {
        throw std::runtime_error("disk gone");
    } catch (...) {
        kv::ignoreError("the status window is only a view");
    }
    try {
        // An int carries no what() text, so the line ends in "unknown error".
        throw 42;
    } catch (...) {
        kv::ignoreError("best effort");
    }
    kv::setDebugSink(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ignored: the status window is only a view: disk gone");
    EXPECT_EQ(lines[1], "ignored: best effort: unknown error");
}

}  // namespace
