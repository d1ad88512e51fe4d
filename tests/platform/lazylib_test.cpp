// Libraries opened on first use: a real library's function is reached and called, and a
// missing library or function raises an error that names it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "platform/lazylib.h"

TEST(LazyLibrary, ReachesAFunctionOfARealLibrary) {
    void* handle = kv::OpenSharedLibrary("libz.so.1");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(kv::OpenSharedLibrary("libz.so.1"), handle);
    auto version = reinterpret_cast<decltype(&::zlibVersion)>(kv::SharedLibrarySymbol(handle, "libz.so.1", "zlibVersion"));
    EXPECT_STREQ(version(), zlibVersion());
}

TEST(LazyLibrary, AMissingLibraryOrFunctionIsNamed) {
    try {
        kv::OpenSharedLibrary("libkv-not-installed.so.7");
        FAIL() << "no error";
    } catch (const kv::ELibraryUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("libkv-not-installed.so.7"), std::string::npos) << e.what();
    }
    void* handle = kv::OpenSharedLibrary("libz.so.1");
    try {
        kv::SharedLibrarySymbol(handle, "libz.so.1", "kvNoSuchFunction");
        FAIL() << "no error";
    } catch (const kv::ELibraryUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("kvNoSuchFunction"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("libz.so.1"), std::string::npos) << e.what();
    }
}
