// The real server core started on a fresh data folder for the command tests, on the
// prompter and delivery services the test gives (fake worker threads otherwise).
#pragma once

#include "../server/presentshares.h"
#include "../server/runtime_fixture.h"
#include "ui_support.h"

#include "platform/accessrights.h"
#include "storage/settings.h"

namespace kvtest {

class StartedCoreTest : public RuntimeTest {
protected:
    void SetUp() override {
        uiApp();
        RuntimeTest::SetUp();
    }
    void TearDown() override {
        RuntimeTest::TearDown();
        kv::setShareManager(nullptr);
        kv::Settings() = {};
    }
    // Makes the core anew on `prompts` and `delivery` and runs its start-up; the start-up's
    // waits pass in virtual time.
    void startCore(kv::Prompter& prompts, kv::delivery::DeliveryServices& delivery) {
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, prompts, dm, view, delivery, fakes, registry});
        w->setNow([this] { return wall(); });
        clock.setAutoAdvance(true);
        installProgramFiles(dir.path() / "program");
        kv::setShareManager(std::make_shared<PresentShares>());
        kv::WriteDataPath(kv::DataPath);
        ASSERT_TRUE(w->runtime().FormCreate());
    }
};

}  // namespace kvtest
