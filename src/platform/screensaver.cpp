// The process-wide screen saver and the one of runs without a desktop.
#include "platform/screensaver.h"

#include <mutex>

namespace kv {

namespace {
std::mutex saverMutex;
std::shared_ptr<ScreenSaver> saver;
}  // namespace

bool NoScreenSaver::present(std::string& why) {
    why = "no desktop session";
    return false;
}

bool NoScreenSaver::inhibit(const std::string&, std::string& why) {
    why = "no desktop session";
    return false;
}

ScreenSaver& screenSaver() {
    std::lock_guard<std::mutex> lock(saverMutex);
    if (!saver) saver = std::make_shared<NoScreenSaver>();
    return *saver;
}

void setScreenSaver(std::shared_ptr<ScreenSaver> s) {
    std::lock_guard<std::mutex> lock(saverMutex);
    saver = std::move(s);
}

}  // namespace kv
