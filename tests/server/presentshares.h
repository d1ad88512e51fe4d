// A share manager for which every share exists: no share program runs in a test.
#pragma once

#include "platform/accessrights.h"

namespace kvtest {

class PresentShares : public kv::ShareManager {
public:
    bool ShareExists(const std::string&) override { return true; }
    std::string GetSharePath(const std::string&) override { return {}; }
    std::string FindShareForFolder(const std::string&) override { return {}; }
    bool CreateShare(const std::string&, const std::string&) override { return true; }
    bool DeleteShare(const std::string&) override { return true; }
    std::string lastError() const override { return {}; }
};

}  // namespace kvtest
