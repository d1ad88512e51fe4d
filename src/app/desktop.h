// The desktop side of kvserver: the Qt application driving the event loop, message boxes
// for the prompts, the splash and shutdown windows, and the administration main window over
// the core, shown once the start-up has opened the tables.
#pragma once

#include "platform/evl.h"
#include "platform/prompter.h"
#include "server/core/adminview.h"

#include <memory>

namespace kv::server {
class TFmKVServer2Main;
}

namespace kv::app {

class Desktop {
public:
    Desktop(int& argc, char** argv, evl::EventLoop& loop);
    ~Desktop();
    std::shared_ptr<Prompter> prompter();
    server::AdminView& view();
    // Connects to the core: its control, the splash and shutdown windows.
    void attach(server::TFmKVServer2Main& window);
    // Builds the main window over the core (after the start-up) and hands it what the
    // start-up asked of the window; its Exit asks the core to close. Run by exec().
    void showWindow();
    // Lets go of the window's views; before the window goes.
    void detach();
    void exec();
    void quit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::app
