// The navigation tree of the main window without widgets: its nodes in tree order, the
// path operations on them, and what selecting a node does (which page, which table under
// which folder filter, which folder commands). The tree widget mirrors it.
#pragma once

#include <string>
#include <vector>

namespace kv::ui {

// Pages of the main page control, by index.
enum Page {
    JobsPage = 0,
    SentPage = 1,
    RecvPage = 2,
    PortStatusPage = 3,
    ModemUsagePage = 4,
    StatsPage = 5,
    MessageLogPage = 6,
    ClientStatusPage = 7,
    ThreadMessagesPage = 8,
    ThreadStatusPage = 9,
    RejectPage = 10,
    PageCount = 11
};
const char* PageCaption(int page);

struct NavNode {
    std::string text;
    int level = 0;
    int parent = -1;
};

class NavTree {
public:
    // The fixed nodes, expanded.
    NavTree();
    const std::vector<NavNode>& nodes() const { return nodes_; }
    const NavNode& node(int i) const { return nodes_.at(static_cast<size_t>(i)); }
    int size() const { return static_cast<int>(nodes_.size()); }
    // Adds a node as the last child of `parent`; returns its index. Indexes of the nodes
    // after it in tree order move up by one.
    int add(int parent, const std::string& text);
    // Removes a node that has no children; indexes after it move down by one.
    void remove(int node);
    void setText(int node, const std::string& text) { nodes_.at(static_cast<size_t>(node)).text = text; }
    bool hasChildren(int node) const { return node >= 0 && node + 1 < size() && nodes_[static_cast<size_t>(node + 1)].parent == node; }

    // Ancestors' texts and the node's joined with "\"; empty for no node (-1).
    std::string GetNodePath(int node) const;
    // The first node in tree order whose path is exactly `path`; -1 when none.
    int FindFolderNode(const std::string& path) const;
    // -1 when the node is above that level; itself at that level; else its ancestor there.
    int AncestorAtLevel(int node, int level) const;
    // The node after `node` in tree order; -1 at the end.
    int next(int node) const { return node + 1 < size() ? node + 1 : -1; }

private:
    std::vector<NavNode> nodes_;
};

// The FOLDER value of a node path: below "Fax Folders\Incoming Faxes\" or "Fax
// Folders\Outgoing Faxes\" the user folder's own path, else below "Fax Folders" the rest
// ("Trash\Outgoing"), else the path itself.
std::string FolderOfNodePath(const std::string& path);

enum class GridTable { None, Sent, Received };

// What opening a page brings along.
enum class PageAction { None, RefreshJobs, OpenRejects, RefreshClientStatus, UpdateStats, RefreshModemStatus, RefreshThreadStatus };

// The outcome of selecting a node.
struct NodeSelection {
    int node = -1;        // where the selection ends: a heading passes it on to the node after it
    std::string path;
    int page = -1;        // the page to show; -1 none
    GridTable table = GridTable::None;
    std::string folder;   // FOLDER value the table is filtered to
    bool trash = false;   // the grid loses its popup menu
    bool newFolder = false, removeFolder = false, emptyTrash = false;
    bool textEditable = false;
    PageAction action = PageAction::None;
};
NodeSelection SelectNode(const NavTree& tree, int node);

}  // namespace kv::ui
