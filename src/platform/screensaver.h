// The desktop's screen saver, held off while the server runs when the administrator asks
// for it ("Manage Screen Saver"). The core asks through the current ScreenSaver; the
// desktop program installs one that talks to the session's screen-saver service, and a
// run without one (headless, or no service) has none to manage and goes on.
#pragma once

#include <memory>
#include <string>

namespace kv {

class ScreenSaver {
public:
    virtual ~ScreenSaver() = default;
    // Whether there is a screen saver to hold off; false with the reason in `why`.
    virtual bool present(std::string& why) = 0;
    // Holds the screen saver off for this program; false with the reason in `why`.
    virtual bool inhibit(const std::string& reason, std::string& why) = 0;
    // Lets it go again; nothing when it is not held.
    virtual void release() = 0;
};

// The screen saver of a run without a desktop: there is none.
class NoScreenSaver : public ScreenSaver {
public:
    bool present(std::string& why) override;
    bool inhibit(const std::string& reason, std::string& why) override;
    void release() override {}
};

// The process-wide screen saver; a NoScreenSaver until one is set.
ScreenSaver& screenSaver();
void setScreenSaver(std::shared_ptr<ScreenSaver> saver);

}  // namespace kv
