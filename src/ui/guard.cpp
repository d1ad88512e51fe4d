// The guard's report: one log line and one error box per failure.
#include "ui/guard.h"

#include "platform/prompter.h"

#include <cstdio>
#include <exception>

namespace kv::ui {

namespace {
GuardLog& guardLog() {
    static GuardLog log;
    return log;
}
}  // namespace

void setGuardLog(GuardLog log) { guardLog() = std::move(log); }

bool Guarded(const std::string& name, const std::function<void()>& handler, Prompter* prompts, const GuardLog& log) {
    std::string what;
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an unknown error";
    }
    const std::string line = "[" + name + "] " + what;
    if (log) log(line);
    else if (guardLog()) guardLog()(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
    // The report itself must not throw into Qt either.
    try {
        (prompts ? *prompts : prompter()).error(what);
    } catch (...) {
        std::fprintf(stderr, "%s (not shown: the message box failed)\n", line.c_str());
    }
    return false;
}

}  // namespace kv::ui
