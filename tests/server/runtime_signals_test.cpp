// kvserver as a program: SIGTERM ends it within seconds whatever state it is in (with a
// window, with a question open, after a failed start, with its data folder turned
// read-only, during a call), a start that cannot work says why and exits non-zero, and a
// second server on the same data folder is refused although its temp folder differs.
#include "e2e_fixture.h"

#include "storage/buildtables.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

#include <csignal>
#include <fstream>
#include <unistd.h>

namespace kvtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits on the child process, at most `bound`: true when it ended.
bool endsWithin(ChildProcess& p, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!p.exited()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A private home for the program: settings, temp and data folders under one test folder.
// Run as root, the program runs as "nobody" where file permissions must hold for it.
class Program : public ::testing::Test {
public:
    void SetUp() override { fresh(); }
    // Folders made read-only are made writable again, so that the test's folder can go.
    void TearDown() override {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir.path(), ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // New folders for the next run.
    void fresh() {
        home = dir / ("run" + std::to_string(++runs_));
        data = home / "data";
        for (const char* d : {"tmp", "tmp2", "config/Korvel Fax Server", "home", "data", "out"})
            fs::create_directories(home / d);
        settings("");
    }
    // The settings file: the data folder, then `more`.
    void settings(const std::string& more) {
        writeFile(ini(), "[settings]\nDataPath=" + data.string() + "\n" + more);
    }
    fs::path ini() const { return home / "config" / "Korvel Fax Server" / "kvserver.ini"; }
    // A built data folder; `sender` adds a send-only modem on a port that opens as /dev/null.
    void buildData(bool sender) {
        kv::db::BuildTables(data, true, 0, programDir());
        if (!sender) return;
        kv::db::Database db(data);
        db.execute({"kvmodems"},
                   "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_FUNCTION, MODEM_COMPORT, MODEM_MODEMNAME, FAX_CLASS, "
                   "MODEM_STATIONID, MODEM_MONITORATSTARTUP, MODEM_RESETMODEM, MODEM_WAITBUSY, MODEM_USELOGS) "
                   "VALUES (1, 0, 1, 'Sender', 1, '100', 0, 0, 0, 1)");
        db.closeConnections();
        settings("[ComPorts]\nCOM1=/dev/null\n");
    }
    void writeJunk(const fs::path& file) {
        std::string junk(40000, '\0');
        for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
        writeFile(file, junk);
    }
    std::vector<std::string> command(bool display, const char* tmp = "tmp") const {
        std::vector<std::string> c = {"/usr/bin/env",
                                      "TMPDIR=" + (home / tmp).string(),
                                      "KV_SETTINGS_HOME=" + (home / "config").string(),
                                      "XDG_CONFIG_HOME=" + (home / "config").string(),
                                      "HOME=" + (home / "home").string()};
        if (display)
            c.insert(c.end(), {"QT_QPA_PLATFORM=offscreen", "DISPLAY=:kvtest", (program_ / "kvserver").string()});
        else
            c.insert(c.end(), {(program_ / "kvserver").string(), "--headless"});
        return c;
    }
    // As root, the program and its folders belong to "nobody", so that a read-only folder is one.
    // The build folder may lie where "nobody" cannot go (a checkout in root's own home), so the
    // program runs from a copy of its folder in the test's folder.
    void asOrdinaryUser(ChildProcess& p) {
        if (::geteuid() != 0) return;
        program_ = dir / "program";
        if (!fs::exists(program_)) copyProgramFolder(program_);
        if (::chown(dir.path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << dir.path();
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            if (::lchown(e.path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << e.path();
        p.runAs(65534, 65534);
    }
    static void readOnly(const fs::path& folder) {
        using P = fs::perms;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.is_regular_file()) fs::permissions(e.path(), P::owner_read | P::group_read | P::others_read);
        fs::permissions(folder, P::owner_read | P::owner_exec | P::group_read | P::group_exec | P::others_read |
                                    P::others_exec);
    }
    fs::path out(const std::string& name) const { return home / "out" / name; }

    TempDir dir{"kvsignals"};
    fs::path home, data;

private:
    // kvserver and what it reads beside it (build scripts, modems.ini, templates, help), not
    // the other programs of the build.
    static void copyProgramFolder(const fs::path& to) {
        fs::create_directories(to);
        for (const auto& e : fs::directory_iterator(KV_PROGRAM_DIR)) {
            const bool program = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
            if (e.is_directory())
                fs::copy(e.path(), to / e.path().filename(), fs::copy_options::recursive);
            else if (e.is_regular_file() && (!program || e.path().filename() == "kvserver"))
                fs::copy_file(e.path(), to / e.path().filename());
        }
    }

    int runs_ = 0;
    fs::path program_ = KV_PROGRAM_DIR;
};

struct WindowState {
    const char* name;
    std::function<void(Program&)> prepare;
    const char* shown;  // on standard error once the state is reached
};

const WindowState kWindowStates[] = {
    // Built tables and a modem: the start-up asks nothing.
    {"NothingAsked", [](Program& t) { t.buildData(true); }, "Printer Thread Started"},
    // A new options table: the start-up runs the set-up wizard.
    {"WizardOpen",
     [](Program& t) {
         t.buildData(true);
         fs::remove(t.data / "kvsoptions.dat");
     },
     "Setup Wizard: "},
    {"QuestionOpen", [](Program& t) { t.buildData(false); }, "Warning: No modems have been configured"},
    {"AfterAFailedStart",
     [](Program& t) {
         t.buildData(false);
         t.writeJunk(t.data / "phones.dat");
     },
     "Warning: Startup Exception"},
};

class ProgramWindow : public Program, public ::testing::WithParamInterface<int> {};

// With a window: SIGTERM ends the program once, whatever is open; the shutdown ran once.
TEST_P(ProgramWindow, SigtermEndsItWithinSeconds) {
    const WindowState& state = kWindowStates[GetParam()];
    state.prepare(*this);
    ChildProcess p;
    p.start(command(true), out("server.out"));
    ASSERT_TRUE(waitForText(p, out("server.out"), state.shown, 120s)) << readFile(out("server.out"));
    ::kill(p.pid(), SIGTERM);
    const bool ended = endsWithin(p, 10s);
    EXPECT_TRUE(ended) << readFile(out("server.out"));
    if (!ended) return;
    EXPECT_EQ(p.exitCode(), 0) << readFile(out("server.out"));
    const std::string log = readFile(out("server.out"));
    EXPECT_LE(count(log, "Stopping Mailer Thread"), 1u) << log;  // the shutdown ran once
}

INSTANTIATE_TEST_SUITE_P(Display, ProgramWindow, ::testing::Range(0, int(std::size(kWindowStates))),
                         [](const ::testing::TestParamInfo<int>& i) { return kWindowStates[i.param].name; });

// The very first start asks for the data folder; SIGTERM while it asks is no answer: the
// program ends, no folder is stored, none is made and no table is built.
TEST_F(Program, SigtermAtTheDataFolderQuestionStoresAndBuildsNothing) {
    writeFile(ini(), "[settings]\nDataPath=\n");
    const fs::path offered = home / "home" / "faxserver";  // the default folder the question offers
    ChildProcess p;
    p.start(command(true), out("server.out"));
    ASSERT_TRUE(waitForText(p, out("server.out"), "Choose data folder: " + offered.string(), 120s))
        << readFile(out("server.out"));
    ::kill(p.pid(), SIGTERM);
    ASSERT_TRUE(endsWithin(p, 10s)) << readFile(out("server.out"));
    EXPECT_EQ(p.exitCode(), 0) << readFile(out("server.out"));
    EXPECT_EQ(kv::IniFile(ini()).readString("settings", "DataPath"), "");
    EXPECT_FALSE(fs::exists(offered));
    EXPECT_TRUE(fs::is_empty(data));
}

// Unattended starts that cannot work: each says why and ends with exit code 1.
TEST_F(Program, FailedHeadlessStartsSayWhyAndExitNonZero) {
    struct Case {
        const char* name;
        std::function<bool(Program&, ChildProcess&)> prepare;  // false: not possible here
        const char* says;
    };
    const Case cases[] = {
        {"a table of random bytes",
         [](Program& t, ChildProcess&) {
             t.buildData(false);
             t.writeJunk(t.data / "Jobs.Dat");
             return true;
         },
         "Jobs.Dat is not a table file of this server"},
        // Left by an earlier run, the lock file opens; the tables still cannot be written.
        {"a read-only data folder",
         [](Program& t, ChildProcess& p) {
             t.buildData(false);
             writeFile(t.data / "KV NETWORK SERVER MUTEX.lock", "");
             t.asOrdinaryUser(p);
             readOnly(t.data);
             // Not the program's own, so that it cannot make the folder writable again.
             return ::geteuid() != 0 || ::chown(t.data.c_str(), 0, 0) == 0;
         },
         "cannot be written: Permission denied"},
        {"another account's lock file",
         [](Program& t, ChildProcess&) {
             if (::geteuid() != 0) return false;
             const fs::path lock = t.home / "tmp" / "KV NETWORK SERVER MUTEX.lock";
             writeFile(lock, "");
             return ::chown(lock.c_str(), 65534, 65534) == 0;
         },
         "belongs to another account"},
        {"a settings file over the size limit",
         [](Program& t, ChildProcess&) {
             std::ofstream f(t.ini(), std::ios::app);
             const std::string line = "Padding=" + std::string(100, 'x') + "\n";
             for (size_t n = 0; n <= kv::kMaxIniFileSize / line.size(); ++n) f << line;
             return true;
         },
         "is larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        ChildProcess p;
        if (!c.prepare(*this, p)) {
            std::printf("(%s: needs root, not tried)\n", c.name);
            continue;
        }
        p.start(command(false), out("server.out"));
        ASSERT_TRUE(endsWithin(p, 120s)) << readFile(out("server.out"));
        const std::string said = readFile(out("server.out"));
        EXPECT_EQ(p.exitCode(), 1) << said;  // an exit of its own, not an abort
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

// A second server with its own temp folder (so its own machine lock) on the same data folder.
TEST_F(Program, ASecondServerOnTheSameDataFolderIsRefused) {
    buildData(false);
    ChildProcess first, second;
    first.start(command(false), out("first.out"));
    ASSERT_TRUE(waitForText(first, out("first.out"), "Printer Thread Started", 120s)) << readFile(out("first.out"));
    second.start(command(false, "tmp2"), out("second.out"));
    ASSERT_TRUE(endsWithin(second, 120s)) << readFile(out("second.out"));
    EXPECT_NE(second.exitCode(), 0);
    EXPECT_NE(readFile(out("second.out")).find("Another fax server is running on the data folder " + data.string()),
              std::string::npos)
        << readFile(out("second.out"));
    EXPECT_EQ(readFile(out("second.out")).find("Resetting in progress items"), std::string::npos);
    EXPECT_FALSE(first.exited());
    ::kill(first.pid(), SIGTERM);
    ASSERT_TRUE(endsWithin(first, 10s)) << readFile(out("first.out"));
    EXPECT_EQ(first.exitCode(), 0);
}

// The data folder turns read-only under a running server: SIGTERM still ends it, and the
// log names the step that could not be done.
TEST_F(Program, SigtermEndsAServerWhoseDataFolderTurnedReadOnly) {
    buildData(true);
    {
        kv::db::Database db(data);
        db.execute({"kvsoptions"}, "UPDATE kvsoptions SET OPTS_CHECKOUTGOINGEVERY = 1");
    }
    ChildProcess p;
    asOrdinaryUser(p);
    p.start(command(false), out("server.out"));
    ASSERT_TRUE(waitForText(p, out("server.out"), "Scanning for Outgoing Fax Jobs", 120s))
        << readFile(out("server.out"));
    readOnly(data);
    const auto scans = [&] { return count(readFile(out("server.out")), "Scanning for Outgoing"); };
    const size_t before = scans();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (scans() < before + 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    ::kill(p.pid(), SIGTERM);
    ASSERT_TRUE(endsWithin(p, 10s)) << readFile(out("server.out"));
    EXPECT_NE(readFile(out("server.out")).find("[PerformShutdownSequence] Marking the server inactive failed"),
              std::string::npos)
        << readFile(out("server.out"));
}

// During a call: the session-end path ends the program although a send is on the line.
class ProgramCall : public ServerRig {};

TEST_F(ProgramCall, SigtermDuringASendEndsTheServerWithinSeconds) {
    writeFile(dir / "document.txt", "A one-page document.\n");
    ChildProcess p;
    const fs::path o = dir / "server.out";
    p.start({(programDir() / "kvserver").string(), "--headless"}, o);
    ASSERT_TRUE(waitForText(p, o, "Startup Sequence Complete", 60s)) << readFile(o);
    const int job = submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    ASSERT_TRUE(waitForText(p, o, "Processing Fax Job: " + std::to_string(job), 60s)) << readFile(o);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (sim.transcript("a").find("CONNECT") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(sim.transcript("a").find("CONNECT"), std::string::npos) << readFile(o);
    ::kill(p.pid(), SIGTERM);
    ASSERT_TRUE(endsWithin(p, 10s)) << readFile(o);
    EXPECT_EQ(p.exitCode(), 0) << readFile(o);
}

}  // namespace
}  // namespace kvtest
