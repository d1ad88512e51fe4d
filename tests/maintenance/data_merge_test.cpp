// Data merge from another data folder or a zip archive of its table: the refusals, the
// tick list, and one transaction that keeps the rows that merged when committed and
// nothing when discarded.
#include "maint_support.h"

#include "maintenance/datamerge.h"
#include "storage/zipblob.h"

namespace kvtest {
namespace {

namespace mt = kv::maintenance;
namespace fs = std::filesystem;

struct MergeRig {
    MaintFolder server;  // the server's own data folder
    DataFolder other;    // the one merged from
    RawConn sent{server.path() / "kvssent.dat"};
    std::vector<std::string> asked;

    MergeRig() {
        RawConn src(other.path() / "kvssent.dat");
        EXPECT_EQ(src.exec("INSERT INTO kvssent (FS_INDEX, FS_SENTTO, FS_FAXNUMBER, FS_DATESENT, FS_RESULT, "
                           "FS_APFBLOB, FS_LOG) VALUES (11, 'first', '111', '2025-01-01', ' OK ', x'00FF01', x'0A'), "
                           "(12, 'bad', '222', '2025-01-02', 'Busy', x'00FF02', NULL), "
                           "(13, 'third', '333', '2025-01-03', 'ok', x'00FF03', NULL)"),
                  SQLITE_OK);
        RawConn recv(other.path() / "kvsrecv.dat");
        EXPECT_EQ(recv.exec("INSERT INTO kvsrecv (RF_RECVFROM, RF_RESULT) VALUES ('555', 'OK')"), SQLITE_OK);
        // The server's table refuses one of the rows.
        EXPECT_EQ(sent.exec("CREATE TRIGGER refuse BEFORE INSERT ON kvssent WHEN new.FS_SENTTO = 'bad' BEGIN "
                            "SELECT RAISE(ABORT, 'row refused'); END"),
                  SQLITE_OK);
        EXPECT_EQ(sent.exec("INSERT INTO kvssent (FS_INDEX, FS_SENTTO) VALUES (11, 'mine')"), SQLITE_OK);
    }
    // Yes to going on; `commit` to the commit question.
    mt::Ask answer(bool commit) {
        return [this, commit](const std::string& q) {
            asked.push_back(q);
            return q.find("commit") == std::string::npos || commit;
        };
    }
};

TEST(DataMerge, ThreeTickedRowsOneFailingCommitTwoOrNothing) {
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "Yes" : "No");
        MergeRig r;
        mt::DataMerge m(r.server.path());
        ASSERT_EQ(m.ChooseFolder(r.other.path()), "");
        ASSERT_EQ(m.rows().size(), 3u);
        EXPECT_EQ(m.RecordCountText(), "Record Count: 3");
        EXPECT_EQ(m.Merge(r.answer(true)).warning, "No records have been selected for merging");
        m.CheckAll(true);
        EXPECT_EQ(m.SelectedText(), "3 Records selected");

        std::vector<std::string> progress;
        const auto out = m.Merge(r.answer(commit), [&](const mt::MergeProgress& p) {
            progress.push_back(std::to_string(p.row) + " " + m.rows()[p.row].status + " " + p.label + " " +
                               std::to_string(p.percent) + "%");
        });
        EXPECT_EQ(r.asked, (std::vector<std::string>{"3 will be merged, Continue ?",
                                                     "Do you want to commit the merged records ?"}));
        // Each row is told at "Merging..." and again with its outcome, the failing one too.
        // The bar counts merged rows only: the failing second row moves it no further.
        EXPECT_EQ(progress, (std::vector<std::string>{
                                "0 Merging... Working on 1 of 3 0%", "0 Merged Working on 1 of 3 33%",
                                "1 Merging... Working on 2 of 3 33%", "1 " + m.rows()[1].status + " Working on 2 of 3 33%",
                                "2 Merging... Working on 2 of 3 33%", "2 Merged Working on 2 of 3 66%"}));
        EXPECT_EQ(m.rows()[0].status, "Merged");
        EXPECT_EQ(m.rows()[1].status.rfind("Error: ", 0), 0u) << m.rows()[1].status;
        EXPECT_NE(m.rows()[1].status.find("row refused"), std::string::npos);
        EXPECT_EQ(m.rows()[2].status, "Merged");
        EXPECT_EQ(out.merged, 2);
        EXPECT_EQ(out.committed, commit);
        EXPECT_EQ(out.information, commit ? "Changes were saved" : "Changes were discarded");
        const auto rows = r.sent.texts(
            "SELECT FS_INDEX || '/' || FS_SENTTO || '/' || ifnull(hex(FS_APFBLOB), '') || '/' || "
            "ifnull(hex(FS_LOG), '') FROM kvssent ORDER BY FS_INDEX");
        if (commit)
            EXPECT_EQ(rows, (std::vector<std::string>{"11/mine//", "12/first/00FF01/0A", "13/third/00FF03/"}));
        else
            EXPECT_EQ(rows, std::vector<std::string>{"11/mine//"});
    }
}

TEST(DataMerge, SourcesThatAreRefused) {
    MergeRig r;
    mt::DataMerge m(r.server.path());
    EXPECT_EQ(m.ChooseFolder(r.server.path() / "."), "You cannot import from the fax server's current data path");
    TempDir empty("kvmerge");
    EXPECT_EQ(m.ChooseFolder(empty.path()), "One of more required files does not exist in the folder you selected");
    EXPECT_TRUE(m.sourceFolder().empty());

    // A zip archive of the received table only.
    const fs::path zip = empty.path() / "recv.zip";
    ASSERT_TRUE(kv::db::ZipFile(r.other.path() / "kvsrecv.dat", zip));
    EXPECT_EQ(m.ChooseZip(zip), "The required files could not be extracted from the zip file");
    ASSERT_EQ(m.SetKind(mt::MergeKind::Received), "");
    ASSERT_EQ(m.ChooseZip(zip), "");
    EXPECT_EQ(m.SecondColumnCaption(), "Received From");
    ASSERT_EQ(m.rows().size(), 1u);
    EXPECT_EQ(m.rows()[0].sentTo, "N/A");
    EXPECT_EQ(m.rows()[0].faxNumber, "555");
    EXPECT_NE(m.sourceFolder(), empty.path()) << "unpacked into a folder of its own";
    EXPECT_FALSE(fs::exists(empty.path() / "kvsrecv.dat"));
    EXPECT_EQ(m.SetKind(mt::MergeKind::Sent), "The Current Zip File does not contain all the required files for merging");

    // A table that is not one of this server's (another program's file, a newer version's):
    // refused with what it is, left as it is, and no source chosen.
    for (const char* kind : {"foreign", "newer"}) {
        SCOPED_TRACE(kind);
        TempDir folder("kvmergeforeign");
        const fs::path file = folder.path() / "kvssent.dat";
        if (std::string(kind) == "foreign") {
            RawConn c(file);
            ASSERT_EQ(c.exec("CREATE TABLE kvssent (id INTEGER, note TEXT); INSERT INTO kvssent VALUES (1, 'theirs')"),
                      SQLITE_OK);
        } else {
            fs::copy_file(r.other.path() / "kvssent.dat", file);
            RawConn c(file);
            ASSERT_EQ(c.exec("PRAGMA user_version = " + std::to_string(kv::db::kFormatVersion + 1)), SQLITE_OK);
        }
        const auto before = fs::file_size(file);
        const std::string said = m.ChooseFolder(folder.path());
        EXPECT_NE(said.find(std::string(kind) == "foreign" ? "is not a table file of this server" : "newer version"),
                  std::string::npos)
            << said;
        EXPECT_TRUE(m.sourceFolder().empty());
        EXPECT_TRUE(m.rows().empty());
        EXPECT_EQ(fs::file_size(file), before);
    }

    // Unchecking failures: every result that is not "ok" in any case and with blanks around.
    ASSERT_EQ(m.ChooseFolder(r.other.path()), "");
    m.CheckAll(true);
    m.UncheckFailures();
    EXPECT_EQ(m.CheckedCount(), 2);
    EXPECT_FALSE(m.rows()[1].merge);
}

}  // namespace
}  // namespace kvtest
