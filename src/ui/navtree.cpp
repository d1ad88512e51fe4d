/*
 * Keeps the navigation nodes in one flat, depth-first list and turns a selected node into the
 * page, table filter and folder commands it stands for. A node stores its level and its parent's
 * index, so adding or removing one renumbers the parents behind the change. Paths are rebuilt from
 * the node texts on demand, and SelectNode decides by comparing them with fixed strings. The texts
 * set in the constructor therefore have to match the constants, the target table and the heading
 * list exactly.
 */
#include "ui/navtree.h"

#include <map>

namespace kv::ui {

namespace {

const char* const kOutgoingRoot = "Fax Folders\\Outgoing Faxes";
const char* const kIncomingRoot = "Fax Folders\\Incoming Faxes";
const char* const kSentTrash = "Fax Folders\\Trash\\Outgoing";
const char* const kRecvTrash = "Fax Folders\\Trash\\Incoming";

// The fixed nodes with a page of their own.
struct FixedTarget {
    int page;
    PageAction action;
};
const std::map<std::string, FixedTarget>& fixedTargets() {
    static const std::map<std::string, FixedTarget> m = {
        {"Fax Folders\\Fax Jobs", {JobsPage, PageAction::RefreshJobs}},
        {"Fax Folders\\Filter Rejects", {RejectPage, PageAction::OpenRejects}},
        {"Network Clients\\Client Status", {ClientStatusPage, PageAction::RefreshClientStatus}},
        {"Network Clients\\Client Statistics", {StatsPage, PageAction::UpdateStats}},
        {"Modems\\Modem Status", {PortStatusPage, PageAction::RefreshModemStatus}},
        {"Modems\\Modem Usage", {ModemUsagePage, PageAction::None}},
        {"Threads\\Thread Status", {ThreadStatusPage, PageAction::RefreshThreadStatus}},
        {"Threads\\Thread Messages", {ThreadMessagesPage, PageAction::None}},
        {"Message Log", {MessageLogPage, PageAction::None}},
    };
    return m;
}

}  // namespace

const char* PageCaption(int page) {
    // The position is the Page value, so a new page needs its caption at the same index as in the
    // enum.
    static const char* const captions[PageCount] = {
        "Fax Jobs",           "Faxes Sent",  "Faxes Received",  "Modem Status",      "Modem Usage", "Network Statistics",
        "Message Log",        "Client Status", " Thread Messages", "Thread Status", "Rejects"};
    return page >= 0 && page < PageCount ? captions[page] : "";
}

NavTree::NavTree() {
    // The branches are built in display order, so each call appends at the end and the indexes
    // kept here stay valid.
    int folders = add(-1, "Fax Folders");
    add(folders, "Fax Jobs");
    add(folders, "Outgoing Faxes");
    add(folders, "Incoming Faxes");
    add(folders, "Filter Rejects");
    int trash = add(folders, "Trash");
    add(trash, "Outgoing");
    add(trash, "Incoming");
    int clients = add(-1, "Network Clients");
    add(clients, "Client Status");
    add(clients, "Client Statistics");
    int modems = add(-1, "Modems");
    add(modems, "Modem Status");
    add(modems, "Modem Usage");
    int threads = add(-1, "Threads");
    add(threads, "Thread Status");
    add(threads, "Thread Messages");
    add(-1, "Message Log");
}

int NavTree::add(int parent, const std::string& text) {
    NavNode n{text, parent < 0 ? 0 : node(parent).level + 1, parent};
    // After the parent's last descendant (or at the end for a top node).
    int at = size();
    if (parent >= 0) {
        // Skips whatever is deeper than the parent. In the fresh tree a folder under Outgoing
        // Faxes (index 2) stops at once at index 3, because Incoming Faxes has the parent's own
        // level.
        at = parent + 1;
        while (at < size() && nodes_[static_cast<size_t>(at)].level > n.level - 1) ++at;
    }
    nodes_.insert(nodes_.begin() + at, n);
    // Parents precede their children, so only nodes behind the new one can refer to an index that
    // has just moved.
    for (int i = at + 1; i < size(); ++i)
        if (nodes_[static_cast<size_t>(i)].parent >= at) ++nodes_[static_cast<size_t>(i)].parent;
    return at;
}

void NavTree::remove(int n) {
    // Refusing a node with children means that nothing refers to the erased index, so lowering the
    // larger parent indexes is enough.
    if (n < 0 || n >= size() || hasChildren(n)) return;
    nodes_.erase(nodes_.begin() + n);
    for (auto& m : nodes_)
        if (m.parent > n) --m.parent;
}

std::string NavTree::GetNodePath(int n) const {
    if (n < 0 || n >= size()) return {};
    // The recursion ends at parent -1 with an empty path, which leaves a leading backslash on a
    // top node; the next line cuts it off.
    std::string path = GetNodePath(node(n).parent) + "\\" + node(n).text;
    if (!path.empty() && path[0] == '\\') path.erase(0, 1);
    return path;
}

int NavTree::FindFolderNode(const std::string& path) const {
    for (int i = 0; i < size(); ++i)
        if (GetNodePath(i) == path) return i;
    return -1;
}

int NavTree::AncestorAtLevel(int n, int level) const {
    if (n < 0 || node(n).level < level) return -1;
    while (node(n).level > level) n = node(n).parent;
    return n;
}

// Both user folder prefixes are 27 characters long with their last backslash, and "Fax Folders\"
// is 12. "Fax Folders\Outgoing Faxes\Smith\Old" gives "Smith\Old", and "Fax
// Folders\Trash\Incoming" gives "Trash\Incoming".
std::string FolderOfNodePath(const std::string& path) {
    if (path.find(std::string(kIncomingRoot) + "\\") != std::string::npos ||
        path.find(std::string(kOutgoingRoot) + "\\") != std::string::npos)
        return path.size() > 27 ? path.substr(27) : std::string();
    if (path.rfind("Fax Folders", 0) == 0) return path.size() > 12 ? path.substr(12) : std::string();
    return path;
}

NodeSelection SelectNode(const NavTree& tree, int node) {
    NodeSelection s;
    // Headings pass the selection on to the node that follows them.
    for (int guard = 0; node >= 0 && guard < tree.size(); ++guard) {
        std::string path = tree.GetNodePath(node);
        if (path == "Fax Folders" || path == "Fax Folders\\Trash" || path == "Network Clients" || path == "Modems" ||
            path == "Threads")
            node = tree.next(node);
        else
            break;
    }
    if (node < 0) return s;
    s.node = node;
    s.path = tree.GetNodePath(node);
    const int level = tree.node(node).level;
    if (level == 0) s.textEditable = false;
    else if (level == 1) s.textEditable = s.path == kOutgoingRoot || s.path == kIncomingRoot;
    else s.textEditable = s.path != kSentTrash && s.path != kRecvTrash;

    if (auto it = fixedTargets().find(s.path); it != fixedTargets().end()) {
        s.page = it->second.page;
        s.action = it->second.action;
        return s;
    }
    if (level < 1) return s;
    // The level 1 ancestor tells which side a user folder belongs to, however deep it is nested.
    const std::string side = tree.GetNodePath(tree.AncestorAtLevel(node, 1));
    if (side == kOutgoingRoot || side == kIncomingRoot) {
        const bool sent = side == kOutgoingRoot;
        s.table = sent ? GridTable::Sent : GridTable::Received;
        s.page = sent ? SentPage : RecvPage;
        // The root itself has to be treated apart: without a trailing backslash FolderOfNodePath
        // would return "Outgoing Faxes" as if it were a folder name.
        s.folder = level == 1 ? std::string() : FolderOfNodePath(s.path);
        s.newFolder = true;
        s.removeFolder = level >= 2;
    } else if (s.path == kSentTrash || s.path == kRecvTrash) {
        const bool sent = s.path == kSentTrash;
        s.table = sent ? GridTable::Sent : GridTable::Received;
        s.page = sent ? SentPage : RecvPage;
        s.folder = FolderOfNodePath(s.path);
        s.trash = true;
        s.emptyTrash = true;
    }
    return s;
}

}  // namespace kv::ui
