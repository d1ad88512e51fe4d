// Call screening: the accept decision over the filter modes, the pattern list and the
// empty-ID setting, a fault while deciding, and what a refused call leaves behind once it
// has ended: its rejects row and nothing else.
#include "incoming_fixture.h"

#include "fax/format/faxcodes.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;

struct FilterCase {
    const char* name;
    bool useFilter, rejectList, rejectOnNoCsid;
    std::vector<std::string> patterns;  // rows of the filters table, in order
    std::string stationId;
    bool accepted;
};

class IncomingAccept : public IncomingTest {
protected:
    void configure(const FilterCase& c) {
        setOption("OPTS_USEFILTER", c.useFilter);
        setOption("OPTS_REJECTFILTER", c.rejectList);
        kv::Settings().RejectOnNoCSID = c.rejectOnNoCsid;
        exec("filters", "DELETE FROM filters");
        for (auto& p : c.patterns) exec("filters", "INSERT INTO filters (RJ_FAXNUMBER) VALUES (?)", {p});
        w->incoming().LoadFilterList();
    }
};

TEST_F(IncomingAccept, FilterMatrix) {
    const std::vector<FilterCase> cases = {
        {"screening off", false, false, true, {}, "", true},
        {"reject list, empty", true, true, false, {}, "ABC", true},
        {"reject list, empty, no ID", true, true, false, {}, "", true},
        {"reject list, empty, no ID refused", true, true, true, {}, "", false},
        {"accept list, empty", true, false, false, {}, "ABC", false},
        {"accept list, star", true, false, false, {"*"}, "ABC", true},
        {"accept list, star, no ID", true, false, false, {"*"}, "", true},
        {"accept list, star, no ID refused first", true, false, true, {"*"}, "", false},
        {"reject list, prefix", true, true, false, {"0123*"}, "0123 555", false},
        {"reject list, prefix further on", true, true, false, {"0123*"}, "990123", true},
        {"accept list, question mark", true, false, false, {"", "AB?"}, "ABC", true},
        {"first match decides", true, false, false, {"X*", "A*"}, "AX", true},
        {"letter case counts", true, true, false, {"abc"}, "ABC", true},
        {"blank row never matches", true, false, false, {"   "}, "ABC", false},
    };
    for (const auto& c : cases) {
        configure(c);
        EXPECT_EQ(w->incoming().AcceptCallerId(c.stationId), c.accepted) << c.name;
    }
    // Empty rows are not in the list; blank ones are, as stored.
    configure({"", true, false, false, {"", "   ", "A*"}, "", false});
    EXPECT_EQ(*w->incoming().FilterList, (std::vector<std::string>{"   ", "A*"}));
}

TEST_F(IncomingAccept, NoListOrAFaultWhileDecidingAccepts) {
    setOption("OPTS_USEFILTER", true);
    setOption("OPTS_REJECTFILTER", false);  // an empty accept list refuses everyone
    EXPECT_TRUE(w->incoming().AcceptCallerId("ABC")) << "before the list was ever loaded";
    w->incoming().LoadFilterList();
    ASSERT_FALSE(w->incoming().AcceptCallerId("ABC"));

    // The options table cannot be read: the call is taken.
    dm.OptTable->close();
    const fs::path file = dm.database().filePath("kvsoptions");
    dm.database().closeConnections();
    fs::rename(file, file.string() + ".away");
    EXPECT_TRUE(w->incoming().AcceptCallerId("ABC"));
    fs::rename(file.string() + ".away", file);
}

TEST_F(IncomingAccept, RefusedCallLeavesOnlyItsRejectsRow) {
    setOption("OPTS_USEFILTER", true);
    setOption("OPTS_REJECTFILTER", true);
    exec("filters", "INSERT INTO filters (RJ_FAXNUMBER) VALUES ('0123*')");
    w->incoming().LoadFilterList();
    auto& r = addReceiver(1);

    // The accept event reads the caller's ID from the component, trimmed.
    r.ReceiveFax->rec().remoteId = "  0123 555\t";
    bool accept = true;
    w->incoming().FxReceiveFaxFaxAccept(1, *r.ReceiveFax, accept);
    EXPECT_FALSE(accept);
    EXPECT_TRUE(r.Rejected);

    finishCall(1, "0123 555", "", kv::fax::ec::FileRejected);
    EXPECT_TRUE(handedOn(0).empty());
    auto rejects = rows({"rejects"}, "SELECT RJ_CSID, RJ_DATE, RJ_TIME FROM rejects");
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0]["RJ_CSID"].asString(), "0123 555");
    EXPECT_EQ(rejects[0]["RJ_DATE"].asString(), "2024-03-15");
    EXPECT_EQ(rejects[0]["RJ_TIME"].asString(), "10:30:00");
    EXPECT_TRUE(rows({"phones"}, "SELECT * FROM phones").empty());
    EXPECT_FALSE(r.Rejected);
    EXPECT_TRUE(r.LastCSID.empty());

    // The next caller on the modem is accepted and does not inherit the refused one's ID.
    r.ReceiveFax->rec().remoteId = "";
    w->incoming().FxReceiveFaxFaxAccept(1, *r.ReceiveFax, accept);
    EXPECT_TRUE(accept);
    r.FaxFile = receivedFile(1, 1);
    r.CallTaken = true;
    w->incoming().FxReceiveFaxFaxFinish(1, *r.ReceiveFax, 0);
    auto got = handedOn(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].stationId, "");
    EXPECT_EQ(rows({"rejects"}, "SELECT * FROM rejects").size(), 1u);
}

}  // namespace
}  // namespace kvtest
