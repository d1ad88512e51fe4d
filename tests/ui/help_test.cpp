// The help as the build makes it in the program folder: the Help commands and the patterns
// link open it from there, the PDF manual carries the guide's own text, and a missing file
// is named as missing.
#include <gtest/gtest.h>

#include "coreview_fixture.h"
#include "support/processstate.h"
#include "support/tempdir.h"
#include "ui/fwdoptions.h"
#include "ui/linklabel.h"
#include "ui/mainwindow.h"

#include "platform/folders.h"
#include "platform/prompter.h"
#include "storage/db_test_util.h"
#include "storage/settings.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace kv::ui;

const fs::path kProgramFolder = KV_PROGRAM_DIR;

class HelpCore : public kvtest::CoreViewFixture {
public:
    fs::path program = kProgramFolder;
    fs::path programFolder() const override { return program; }
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string pdfText(const fs::path& pdf) {
    std::string out;
    FILE* p = ::popen(("pdftotext '" + pdf.string() + "' - 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return std::regex_replace(out, std::regex("\\s+"), " ");
}

// The main window's help commands with the desktop's opener replaced; what they opened and
// what they said.
struct HelpRun {
    std::vector<fs::path> opened;
    std::vector<std::string> said;
};

HelpRun runHelpCommands(HelpCore& core) {
    HelpRun run;
    auto prompts = std::make_shared<kv::HeadlessPrompter>();
    kvtest::ProcessState state;
    state.prompter(prompts);
    {
        MainWindow w(core);
        w.setFileOpener([&](const fs::path& p) {
            run.opened.push_back(p);
            return true;
        });
        EXPECT_TRUE(w.command(Command::HtmlHelp));
        w.action("btnHelp")->trigger();
        EXPECT_TRUE(w.command(Command::PdfManual));
    }
    for (const auto& r : prompts->records()) run.said.push_back(r.text);
    return run;
}

TEST(Help, CommandsOpenTheGuideAndTheManualOfTheProgramFolder) {
    HelpCore core;
    HelpRun run = runHelpCommands(core);
    EXPECT_TRUE(run.said.empty()) << run.said.front();
    const std::vector<fs::path> expected = {kProgramFolder / "help/kvserver.html", kProgramFolder / "help/kvserver.html",
                                            kProgramFolder / "help/kvserver.pdf"};
    EXPECT_EQ(run.opened, expected);
    for (const auto& p : run.opened) EXPECT_GT(fs::file_size(p), 1000u) << p;

    // Without the help beside the program each command names the file that is missing.
    kvtest::TempDir empty;
    core.program = empty.path();
    run = runHelpCommands(core);
    EXPECT_TRUE(run.opened.empty());
    ASSERT_EQ(run.said.size(), 3u);
    const std::string html = (empty.path() / "help/kvserver.html").string(), pdf = (empty.path() / "help/kvserver.pdf").string();
    EXPECT_EQ(run.said[0], "HTML Help could not be launched\nThe help file " + html + " is missing.");
    EXPECT_EQ(run.said[1], run.said[0]);
    EXPECT_EQ(run.said[2], "Error Launching File...\n\nThe help file " + pdf + " is missing.");
}

// Every section of the guide, the patterns help among them, is in the HTML page and in
// the PDF manual, whose pages poppler reads back.
TEST(Help, TheManualAndTheGuideShareOneText) {
    const std::string html = readFile(kProgramFolder / "help/kvserver.html");
    std::vector<std::string> sections;
    const std::regex h2("<h2 id=\"[^\"]*\">([^<]*)</h2>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), h2); it != std::sregex_iterator(); ++it)
        sections.push_back((*it)[1]);
    const std::vector<std::string> expected = {"First start", "Modems",      "Sending faxes",      "Receiving faxes",
                                               "Forwarding",  "Maintenance", "The window's pages", "Help with Patterns"};
    EXPECT_EQ(sections, expected);
    // The manual's words, each run of blanks and line ends as one blank; its sections in order.
    const std::string text = pdfText(kProgramFolder / "help/kvserver.pdf");
    size_t at = 0;
    for (const auto& s : sections) {
        at = text.find(s, at);
        ASSERT_NE(at, std::string::npos) << s;
    }
    // A sentence from the middle of the guide, whole, in both.
    const std::string sentence = "Choose an empty folder on a local disk.";
    EXPECT_NE(html.find(sentence), std::string::npos);
    EXPECT_NE(text.find(sentence), std::string::npos);
    EXPECT_NE(readFile(kProgramFolder / "patternhelp.htm").find("<h1>Help with Patterns</h1>"), std::string::npos);
}

TEST(Help, ThePatternsLinkOpensThePatternsHelpOfTheProgramFolder) {
    kvtest::uiApp();
    kvtest::TempDir config{"kvhelpcfg"};
    kvtest::DataFolder data;
    auto prompts = std::make_shared<kv::HeadlessPrompter>();
    kvtest::ProcessState state;
    state.home(config.path()).prompter(prompts);
    kv::db::Database db{data.path()};
    std::vector<fs::path> opened;
    FwdContext context{db, kv::GetSettingsIniPath(), kProgramFolder, {}, {}};
    context.openFile = [&](const fs::path& p) {
        opened.push_back(p);
        return true;
    };
    auto clickHelp = [&] {
        TFmFaxForwardingOptions dlg(context);
        LinkLabel* link = nullptr;
        for (auto* l : dlg.findChildren<LinkLabel*>())
            if (l->caption() == "Help with Patterns") link = l;
        ASSERT_NE(link, nullptr);
        emit link->linkActivated("#");
    };
    clickHelp();
    EXPECT_EQ(opened, std::vector<fs::path>{kProgramFolder / "patternhelp.htm"});
    EXPECT_TRUE(prompts->records().empty());

    kvtest::TempDir empty;
    context.programFolder = empty.path();
    clickHelp();
    EXPECT_EQ(opened.size(), 1u);
    ASSERT_EQ(prompts->records().size(), 1u);
    EXPECT_EQ(prompts->records()[0].kind, kv::PromptKind::Error);
    EXPECT_EQ(prompts->records()[0].text, "The help file " + (empty.path() / "patternhelp.htm").string() + " is missing.");
}

}  // namespace
