// Relocation of the data folder, apart from its dialog: every table of the main data
// module copied into the new folder through SQLite, the network share moved there, the
// main data module switched over and the new folder recorded as DataPath. A relocation
// that fails part-way puts the share, the data module and DataPath back as they were; the
// old folder keeps its tables either way.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kv {
class ShareManager;
}
namespace kv::db {
class Tdm;
}

namespace kv::maintenance {

inline constexpr const char* kDataShareName = "KORVELFAXSERVER";

// What choosing a folder does: take it, refuse the current folder ("The data files are
// already in " + folder), keep the field as it is (the same folder again), or refuse the
// root folder and empty the field.
enum class RelocateChoice { Take, AlreadyThere, Unchanged, Root };
RelocateChoice CheckRelocateChoice(const std::filesystem::path& choice, const std::filesystem::path& current,
                                   const std::filesystem::path& shown);

struct RelocateEvents {
    std::function<void(const std::string& text)> status;
    std::function<void(const std::string& text)> warning;
    std::function<void(const std::string& text)> information;
};

// Relocates from the data module's folder to `target` (an existing folder). True when the
// data module works on `target` and DataPath (variable and settings file) names it.
bool RelocateData(db::Tdm& dm, const std::filesystem::path& target, ShareManager& shares, const RelocateEvents& events);

}  // namespace kv::maintenance
