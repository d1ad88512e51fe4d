// Relocation of the data folder.
#include "maintenance/relocate.h"

#include "platform/accessrights.h"
#include "storage/datamod.h"
#include "storage/db.h"
#include "storage/dbregistry.h"
#include "storage/settings.h"
#include "platform/ignored.h"

#include <system_error>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {

// A folder as compared: resolved where it exists, without trailing separators.
std::string comparable(const fs::path& p) {
    std::error_code ec;
    fs::path n = fs::weakly_canonical(p, ec);
    // Falls back to tidying the text alone when the file system can't resolve the path.
    if (ec) n = p.lexically_normal();
    std::string s = n.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool sameFolder(const fs::path& a, const fs::path& b) {
    // An empty path matches nothing, not even another empty one.
    if (a.empty() || b.empty()) return false;
    std::error_code ec;
    // equivalent() recognises one folder reached by two paths, but fails when a folder doesn't
    // exist; then the texts decide, so "/data/fax/" still matches "/data/fax".
    return fs::equivalent(a, b, ec) || comparable(a) == comparable(b);
}

}  // namespace

RelocateChoice CheckRelocateChoice(const fs::path& choice, const fs::path& current, const fs::path& shown) {
    // The current folder is tested first, so a choice that is both current and shown gives
    // AlreadyThere. "/." compares as "/" and ends at Root.
    if (sameFolder(choice, current)) return RelocateChoice::AlreadyThere;
    if (sameFolder(choice, shown)) return RelocateChoice::Unchanged;
    if (comparable(choice) == "/") return RelocateChoice::Root;
    return RelocateChoice::Take;
}

bool RelocateData(db::Tdm& dm, const fs::path& target, ShareManager& shares, const RelocateEvents& events) {
    auto status = [&](const std::string& s) {
        // Each handler is optional; calling an empty std::function would throw.
        if (events.status) events.status(s);
    };
    auto warn = [&](const std::string& s) {
        if (events.warning) events.warning(s);
    };
    auto inform = [&](const std::string& s) {
        if (events.information) events.information(s);
    };
    // Folder and locks are copied before the switch, since the way back below needs them.
    const fs::path oldFolder = dm.database().folder();
    const db::LockSettings locks = dm.database().locks();

    // The share goes with the data; where it stood is kept so that a failure can put it back.
    const bool hadShare = shares.ShareExists(kDataShareName);
    const std::string oldSharePath = hadShare ? shares.GetSharePath(kDataShareName) : std::string();
    // Nothing has been changed yet, so this exit has nothing to undo.
    if (hadShare && !shares.DeleteShare(kDataShareName)) {
        warn(std::string("The share ") + kDataShareName + " COULD NOT be re-assigned");
        return false;
    }
    auto shareBack = [&] {
        if (!hadShare) return;
        // A share already moved to the target is removed first, so the name is free for the old
        // path.
        if (shares.ShareExists(kDataShareName)) shares.DeleteShare(kDataShareName);
        shares.CreateShare(oldSharePath.empty() ? oldFolder.string() : oldSharePath, kDataShareName);
    };

    // Every table copied through SQLite: consistent, and a table of that name already in the
    // target is written over in place rather than unlinked.
    bool copied = true;
    std::string why;
    for (db::Table* t : dm.tables()) {
        status("Copying " + t->name() + "...");
        const bool wasOpen = t->active();
        // Read before the table is closed and set again before it is reopened.
        const std::string index = t->indexName();
        t->close();
        dm.database().closeConnections();
        try {
            const fs::path from = dm.database().filePath(t->name());
            db::copyTableFile(from, target / from.filename(), locks);
            std::error_code ec;
            // Thrown into the catch just below, so a missing copy counts like a failed one.
            if (!fs::exists(target / from.filename(), ec)) throw std::runtime_error(from.filename().string() + " is missing");
        } catch (const std::exception& e) {
            // Only noted here, so that the failing table is also reopened in the old folder before
            // the loop stops.
            copied = false;
            why = e.what();
        }
        try {
            t->setIndexName(index);
            if (wasOpen) t->open();
        } catch (const std::exception&) {
            kv::ignoreError("only the copy's result counts here; a table that does not reopen stays closed");
        }
        if (!copied) break;
    }
    if (!copied) {
        warn("File move failed");
        shareBack();
        status(why);
        return false;
    }
    // Runs after the loop so that it covers all the copied tables.
    GrantAccessToFolderFiles(target.string());

    // The share counts as made only if the path read back is the target. A failure changes the
    // message but doesn't stop the relocation.
    const bool shared = shares.CreateShare(target.string(), kDataShareName) &&
                        sameFolder(shares.GetSharePath(kDataShareName), target);
    if (shared)
        inform(std::string("The data files have been moved and the new location has been set shared as ") +
               kDataShareName + ".  Don't forget to change the clients' settings to map to the new location");
    else
        warn("The data files have been moved, however the attempt to set the share on the new location failed.  "
             "Please set the sharing manually and do not forget to change the clients' settings to point to this new "
             "data location.");

    try {
        // Opening all the tables in the target tests the copies before the new path is recorded.
        dm.setDataFolder(target, locks);
        dm.ForceAllTablesOpen();
    } catch (const std::exception&) {
        // Back to the old folder, whose tables are still there, with its share.
        try {
            dm.setDataFolder(oldFolder, locks);
            dm.ForceAllTablesOpen();
        } catch (const std::exception&) {
            kv::ignoreError("the relocation fails anyway with a request to restart the server");
        }
        // The new share goes first, then the old one returns; if there was none before, none is
        // left.
        if (shared) shares.DeleteShare(kDataShareName);
        shareBack();
        warn("Relocate data files could not complete, please shutdown and restart the fax server.");
        return false;
    }
    try {
        // Written only after the tables have opened, so the settings file doesn't name a folder
        // the data module couldn't use.
        WriteDataPath(target.string());
    } catch (const std::exception& e) {
        // The settings file still names the old folder: work on it until the restart.
        dm.setDataFolder(oldFolder, locks);
        try {
            dm.ForceAllTablesOpen();
        } catch (const std::exception&) {
            kv::ignoreError("the relocation fails anyway with a request to restart the server");
        }
        if (shared) shares.DeleteShare(kDataShareName);
        shareBack();
        warn(std::string("Relocate data files could not complete, please shutdown and restart the fax server.  ") +
             e.what());
        return false;
    }
    // Set last, so none of the failure exits above has to restore the variable.
    DataPath = target.string();
    status("");
    inform("Relocate data files is complete, please shutdown and restart the fax server.");
    return true;
}

}  // namespace kv::maintenance
