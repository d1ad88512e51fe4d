// A private temporary folder per test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace kvtest {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kvtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Whole file as bytes; empty when missing.
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& bytes);

// The source tree and the program folder (build scripts, modems.ini) of this build.
std::filesystem::path sourceDir();
std::filesystem::path programDir();

}  // namespace kvtest
