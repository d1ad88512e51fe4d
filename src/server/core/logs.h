// The server's activity views without a display: the message log (with its optional log
// file), the thread-messages tree, the thread-status list, the splash and shutdown windows'
// lines, and the code-to-text helpers their lines use. Each model holds its state and tells
// its listeners when it changed; the widgets in src/ui only show a model.
#pragma once

#include "platform/datetime.h"

#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv::server {

// Change notifications of a view-model. Main thread only.
class Notifier {
public:
    using Listener = std::function<void()>;
    int subscribe(Listener listener);
    void unsubscribe(int id);
    void notify() const;

private:
    int next_ = 1;
    // Shared, so that a notification calls each listener itself, never a copy of it: a
    // listener that keeps state (said once, counted) keeps it from one notification to the next.
    std::map<int, std::shared_ptr<Listener>> listeners_;
};

// What shows a view-model in the program (a widget). The model owns it and lets it go
// before its own notifier, so a view never outlives what it shows.
class StatusView {
public:
    virtual ~StatusView() = default;
};

// Local date and time with milliseconds, the source of every time stamp in the views.
using LogClock = std::function<TDateTime()>;
TDateTime nowWithMilliseconds();

// "hh:nn:ss.zzz am" on the 12-hour clock.
std::string ClockTimeWithMilliseconds(TDateTime t);

// The Message Log page.
class MessageLog {
public:
    static constexpr size_t kLimit = 1000;  // lines of the box, counting the empty last one

    explicit MessageLog(LogClock clock = nowWithMilliseconds) : clock_(std::move(clock)) {}
    void setClock(LogClock clock) { clock_ = std::move(clock); }

    // Appends "[ date time ]text"; past the limit the log first starts again with
    // "Messages cleared".
    void LogMessage(const std::string& text);
    const std::vector<std::string>& lines() const { return lines_; }
    // Every line also goes to this file, appended, from now on (empty: none). The view is
    // cleared past its limit; the file keeps everything. False when it cannot be opened.
    bool mirrorTo(const std::string& file);
    // "Save Messages...": the lines as they are, one per line. False when writing failed.
    bool save(const std::string& file) const;
    // "Clear Messages": the view starts empty; the mirror file keeps what it has.
    void clear();

    Notifier changed;

private:
    std::string entry(const std::string& text) const;
    void append(std::string line);
    LogClock clock_;
    mutable std::string stamp_;  // "[ date time ]" of the second stampSecond_
    mutable int64_t stampSecond_ = 0;
    std::vector<std::string> lines_;
    std::ofstream mirror_;
};

// The Thread Messages page: one node per source, its messages oldest first.
class ThreadMessages {
public:
    static constexpr size_t kPruneAbove = 50;  // a node with more rows than this is cut...
    static constexpr size_t kKeep = 30;        // ...to this many newest, behind a marker row
    static constexpr const char* kPrunedMarker = "...Earlier Messages Pruned...";

    struct Row {
        std::string time;  // empty on the marker row
        std::string text;
    };
    struct Node {
        std::string source;
        std::vector<Row> rows;
        std::string countText() const;  // "1 Message", "31 Messages"
    };

    explicit ThreadMessages(LogClock clock = nowWithMilliseconds) : clock_(std::move(clock)) {}
    void setClock(LogClock clock) { clock_ = std::move(clock); }

    void AddThreadMessage(const std::string& source, const std::string& text);
    // The node of a source, appended when there is none.
    Node& FindThreadNode(const std::string& source);
    void PruneThreadMessages();
    const std::vector<Node>& nodes() const { return nodes_; }
    // The text export: captions, an empty line, then every node followed by its rows, the
    // three cells separated by tabs.
    std::string exportText() const;
    bool save(const std::string& file) const;

    Notifier changed;

private:
    LogClock clock_;
    std::vector<Node> nodes_;
};

// The Thread Status page.
class ThreadStatus {
public:
    struct Row {
        std::string thread;
        std::string id;      // decimal, or "nil"
        std::string status;  // "Busy", "Idle" or "Unassigned"
        bool busy() const;   // drawn in red
    };
    static Row row(const std::string& thread, bool running, uint64_t id, bool busy);
    void set(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return rows_; }
    Notifier changed;

private:
    std::vector<Row> rows_;
};

// A small window of text lines that exists only between open and close: the splash window
// (its status line is the last line) and the shutdown window.
class LineWindow {
public:
    explicit LineWindow(std::string caption) : caption_(std::move(caption)) {}
    void open();
    void close();
    bool isOpen() const { return open_; }
    // Nothing while the window is closed.
    void addLine(const std::string& text);
    const std::string& caption() const { return caption_; }
    const std::vector<std::string>& lines() const { return lines_; }
    std::string status() const { return lines_.empty() ? std::string() : lines_.back(); }
    // The progress bar, 0 to 100; 0 again at each opening.
    int progress() const { return progress_; }
    void setProgress(int percent);
    Notifier changed;

private:
    std::string caption_;
    bool open_ = false;
    int progress_ = 0;
    std::vector<std::string> lines_;
};

// Result texts: 9001 and 9002 are the server's own, other codes above 0 have none, 0 and
// below come from the fax code table.
std::string FaxErrorText(int code);

}  // namespace kv::server
