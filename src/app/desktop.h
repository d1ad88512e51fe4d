// The desktop side of kvserver while the full administration window is still to come: the
// Qt application driving the event loop, message boxes for the prompts, and one frame that
// shows the views that exist (message log, thread messages, thread status) and the splash.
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
    // Builds the frame on the window's views; closing the frame asks the window to close.
    void attach(server::TFmKVServer2Main& window);
    // Lets go of the window's views; before the window goes.
    void detach();
    void exec();
    void quit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::app
