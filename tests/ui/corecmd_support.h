// The real server core started on a fresh data folder for the window's command tests.
#pragma once

#include "../server/admin_fixture.h"
#include "ui_support.h"

namespace kvtest {

class StartedCoreTest : public StartedCore {
protected:
    void SetUp() override {
        uiApp();
        StartedCore::SetUp();
    }
};

}  // namespace kvtest
