// The report is built section by section in a fixed order from what the server holds; only
// reading is done, apart from a probe file in the data folder that is removed again.
#include "ui/techsupport.h"
#include "ui/guard.h"

#include "common/modemnumbers.h"
#include "platform/accessrights.h"
#include "platform/datetime.h"
#include "platform/faxport.h"
#include "platform/folders.h"
#include "platform/linedevice.h"
#include "platform/printtarget.h"
#include "platform/sharedfiles.h"
#include "platform/ttyport.h"
#include "server/admin/admin.h"
#include "server/runtime/runtime.h"
#include "storage/datamod.h"
#include "storage/db.h"
#include "storage/funcs.h"
#include "storage/modemsini.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <strings.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv::ui {

namespace fs = std::filesystem;

namespace {

const std::string kRule(43, '=');
const std::string kStars(49, '*');
const std::string kDashes(33, '-');
// Checked by name only; the share that covers the data folder is looked up separately and may be
// called something else.
constexpr const char* kShareName = "KORVELFAXSERVER";
constexpr const char* kTestFile = "testfile.tst";

// Collects the whole report in memory. The section functions only append to it, so the order of
// their calls is the order of the text.
class Report {
public:
    void line(const std::string& s = {}) { out_ << s << '\n'; }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// Matches "pass" anywhere in the name and in either case, so "SmtpPass" and "USER_PASSWORD" both
// count.
bool holdsPass(const std::string& name) {
    std::string n = name;
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char gives for bytes above 127.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    return n.find("pass") != std::string::npos;
}

std::string yesNo(bool b) { return BoolToYesNo(b); }
std::string trueFalse(bool b) { return BoolToTrueFalse(b); }
std::string timeText(double timeOfDay) { return longTimeText24(timeOfDay); }

// The fixed rowid order keeps records in the same sequence from one report to the next and decides
// which row counts as the first.
std::vector<db::Row> rowsOf(db::Database& db, const std::string& table) {
    return db.select({table}, "SELECT * FROM " + db::quoteIdent(table) + " ORDER BY rowid");
}

// "column = value" for each column of a row, in the table's column order.
void columnLines(Report& r, const db::Row& row, const std::function<std::string(const std::string&)>& extra = {}) {
    for (size_t i = 0; i < row.size(); ++i) {
        const std::string& name = row.columns()[i];
        // Every column value passes through TechShownValue, so a column named like a password
        // shows stars. What extra returns is added after that and is not masked.
        std::string line = name + " = " + TechShownValue(name, row[i].asString());
        if (extra) line += extra(name);
        r.line(line);
    }
}

// Returns the first PRETTY_NAME value, or an empty string when the file or the entry is absent;
// systemSection then leaves out the brackets.
std::string osName() {
    std::ifstream in("/etc/os-release");
    std::string l;
    while (std::getline(in, l))
        if (l.rfind("PRETTY_NAME=", 0) == 0) {
            // 12 is the length of "PRETTY_NAME=". The size test below keeps a single quote mark
            // from being taken as both the opening and the closing one.
            std::string v = l.substr(12);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    return {};
}

// Creates the probe file, checks it is there and removes it again: no trace stays behind.
bool testFileCreation(const std::string& dataPath, std::string& result) {
    const fs::path file = fs::path(dataPath) / kTestFile;
    std::error_code ec;
    // A probe left by an interrupted run would make the exclusive create below fail, so it goes
    // first. An error here is ignored, since the create reports what is wrong.
    fs::remove(file, ec);
    {
        // A new file only: a link planted at the name (or on the way) in the shared folder is
        // never followed.
        const int fd = kv::openNoFollow(file.string(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            result = std::string("Cannot create ") + file.string() + ": " + std::strerror(errno);
            return false;
        }
        // Write and close are both carried out before either result is tested, so the descriptor
        // is released even after a short write. Close counts too, because some file systems report
        // a write error only then.
        const bool written = ::write(fd, "test\n", 5) == 5;
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            result = "Cannot write " + file.string();
            fs::remove(file, ec);
            return false;
        }
    }
    const bool ok = fs::exists(file, ec);
    fs::remove(file, ec);
    result = ok ? "ok" : "the file was not found after it was written";
    return ok;
}

// The names of a folder's owner and group (their numbers when they have none).
std::pair<std::string, std::string> ownerAndGroup(const std::string& path) {
    struct stat st {};
    // A folder that cannot be examined gives two empty names, which appear as "()" after the
    // entries in the access list.
    if (::stat(path.c_str(), &st) != 0) return {};
    const passwd* pw = getpwuid(st.st_uid);
    const group* gr = getgrgid(st.st_gid);
    return {pw ? pw->pw_name : std::to_string(st.st_uid), gr ? gr->gr_name : std::to_string(st.st_gid)};
}

// Writes the machine's side of the report: paths, share, access list, operating system, data
// files, ports and printers. It calls testFileCreation and opens the serial ports, so it does more
// than read values from the sources.
void systemSection(Report& r, const TechSupportSources& s) {
    r.line("Build        : " + s.build);
    r.line("Computer Name: " + s.computerName);
    r.line("Install Path : " + AddTrailingBackslash(s.installPath));
    r.line("Data Path    : " + s.dataPath);
    r.line("Work Path    : " + s.workPath);
    std::string shareName, sharePath;
    bool shareSet = false;
    // Without a share manager the three share lines are still written, as false and two blanks.
    // The two lookups are independent: a data folder shared under another name shows a false Share
    // Set next to a filled Share Name.
    if (s.shares) {
        shareSet = s.shares->ShareExists(kShareName);
        shareName = s.shares->FindShareForFolder(s.dataPath);
        if (!shareName.empty()) sharePath = s.shares->GetSharePath(shareName);
    }
    r.line("Share Set    : " + trueFalse(shareSet));
    r.line("Share Name   : " + shareName);
    r.line("Share Path   : " + sharePath);

    // The data folder's access list (its default list for new files too).
    r.line("Data Path ACL's...");
    const auto owner = ownerAndGroup(s.dataPath);
    // Counts across both lists, so the default entries continue the numbering of the access
    // entries.
    int n = 0;
    for (const acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
        acl_t acl = acl_get_file(s.dataPath.c_str(), type);
        // A list that cannot be read ends the loop. A folder without default entries gives an
        // empty list instead, which simply adds no lines.
        if (!acl) break;
        char* text = acl_to_text(acl, nullptr);
        if (text) {
            std::istringstream entries(text);
            std::string e;
            while (std::getline(entries, e)) {
                if (e.empty()) continue;
                // The owner's and the group's entries name no account: the folder's own say which.
                if (e.rfind("user::", 0) == 0) e += " (" + owner.first + ")";
                else if (e.rfind("group::", 0) == 0) e += " (" + owner.second + ")";
                // On a folder owned by "fax", the entry "user::rwx" comes out as "Ace 0: user::rwx
                // (fax)". An entry such as "user:anna:r-x" names its account already and gets no
                // suffix.
                r.line("Ace " + std::to_string(n++) + ": " + (type == ACL_TYPE_DEFAULT ? "default:" : "") + e);
            }
            // The text and the list are separate allocations of the ACL library, and each needs
            // its own acl_free.
            acl_free(text);
        }
        acl_free(acl);
    }

    r.line();
    r.line("===================== Operating System =====================");
    r.line();
    utsname u{};
    if (uname(&u) == 0) {
        const std::string os = osName();
        r.line(std::string("Platform: ") + u.sysname + (os.empty() ? "" : " (" + os + ")"));
        r.line(std::string("Version : ") + u.release + " " + u.machine);
    }
    r.line("Screen Saver Enabled ?: " + yesNo(s.settings.ScreenSaverWasActive));
    r.line("Manage Screen Saver ? : " + yesNo(s.settings.ManageScreenSavers));
    r.line();
    r.line();

    r.line(kStars);
    r.line("Data file diagnostics");
    r.line(kStars);
    r.line("Path is Readonly: " + yesNo(IsReadOnly(s.dataPath)));
    std::string result;
    // Runs before the folder is listed, and the probe is removed by then, so it does not turn up
    // among the files below.
    const bool created = testFileCreation(s.dataPath, result);
    r.line("Can Create file : " + yesNo(created) + " result: " + result);
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception that would end the report.
    for (const auto& e : fs::directory_iterator(s.dataPath, ec)) {
        std::error_code ec2;
        // Whatever is not known to be a directory is listed, including an entry whose type cannot
        // be read.
        if (!e.is_directory(ec2)) files.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes two reports comparable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        r.line("File: " + f + " Readonly: " + yesNo(IsReadOnly((fs::path(s.dataPath) / f).string())));

    r.line("===================== Ports =====================");
    r.line();
    // Lists only the numbers that CheckComPort accepts. The diagnostics below try every number up
    // to kMaxModems, so a port missing here still gets a line with its error there.
    for (int c = 1; c <= kMaxModems; ++c)
        if (faxport::CheckComPort(c)) r.line("Com " + std::to_string(c) + " (" + faxport::comPortDevice(c) + ")");
    r.line();

    // Each port opened as the server opens its modems, and closed again.
    r.line("===================== Com Port Diagnostics =====================");
    for (int c = 1; c <= kMaxModems; ++c) {
        // A new port object for each number, so no setting or error carries over from the previous
        // one.
        faxport::TtyPort port;
        port.setComNumber(c);
        port.setTapiMode(faxport::TapiMode::Off);
        const int code = port.open();
        // Only a port that did open is closed; for the others the code from open() is what gets
        // reported.
        if (code == faxport::ecOK) port.close();
        const std::string text = code == faxport::ecOK ? "The port opened and closed" : faxport::portErrorText(code);
        r.line("Checking Com " + std::to_string(c) + " (" + faxport::comPortDevice(c) +
               "): System Says: Error Number " + std::to_string(code) + " Msg: " + text);
    }

    r.line();
    r.line("===================== Installed Printers =====================");
    r.line();
    for (const auto& p : s.printers) r.line(p);
}

// A null list and an empty one look different: null writes the "not Assigned" line, while an empty
// list leaves just the heading and its rule.
void senderSection(Report& r, const server::SenderList* senders) {
    r.line("Fax Sender Objects");
    r.line(kRule);
    if (!senders) {
        r.line("FaxSenders is not Assigned !");
        return;
    }
    for (const auto& p : *senders) {
        const auto& s = *p;
        // The object is identified by its modem number, not by its position in the list.
        r.line("Object: " + std::to_string(s.ModemNumber));
        r.line("InUse: " + trueFalse(s.InUse));
        r.line("Fax Error Code: " + std::to_string(s.FaxErrorCode));
        r.line("Fax Finished: " + trueFalse(s.FaxFinished));
        r.line("DurationBegin: " + timeText(s.DurationBegin));
        r.line("DurationEnd: " + timeText(s.DurationEnd));
        r.line("Fax File: " + s.FaxFile);
        r.line("Cover File: " + s.CoverFile);
        r.line("Init time: " + timeText(s.InitTime));
        r.line("Sending time: " + timeText(s.SendingTime));
        r.line("SendInitString: " + s.SendInitString);
        r.line("Silence Modem: " + trueFalse(s.SilenceModem));
        r.line(kRule);
    }
}

// Mirrors senderSection for the receiver records, with the same treatment of null and empty lists.
// The fields differ: there are no file names here, but the receiving time and the call monitoring
// flag are added.
void receiverSection(Report& r, const server::ReceiverList* receivers) {
    r.line("Fax Receiver Objects");
    r.line(kRule);
    if (!receivers) {
        r.line("FaxReceivers is not Assigned !");
        return;
    }
    for (const auto& p : *receivers) {
        const auto& v = *p;
        r.line("Object: " + std::to_string(v.ModemNumber));
        r.line("InUse: " + trueFalse(v.InUse));
        r.line("Fax Error Code: " + std::to_string(v.FaxErrorCode));
        r.line("Fax Finished: " + trueFalse(v.FaxFinished));
        r.line("DurationBegin: " + timeText(v.DurationBegin));
        r.line("DurationEnd: " + timeText(v.DurationEnd));
        r.line("Receiving Time: " + timeText(v.ReceivingTime));
        r.line("Init time: " + timeText(v.InitTime));
        r.line("RecvInitString: " + v.RecvInitString);
        r.line("Silence Modem: " + trueFalse(v.SilenceModem));
        r.line("Monitoring Calls: " + trueFalse(v.MonitoringCalls));
        r.line(kRule);
    }
}

// Null gives an empty text, and a value that does not parse is shown as stored, so a damaged date
// remains visible in the report. The flag picks which half of a parsed value is printed.
std::string dateText(const db::Value& v, bool time) {
    if (v.isNull()) return {};
    const auto t = parseDateTime(v.asString());
    if (!t) return v.asString();
    return time ? shortTimeText(*t) : shortDateText(*t);
}

void tableSections(Report& r, db::Database& db) {
    // Modems
    const auto modems = rowsOf(db, "kvmodems");
    r.line();
    r.line(kRule);
    r.line("Modem Records: " + std::to_string(modems.size()));
    r.line();
    int n = 0;
    for (const auto& m : modems) {
        r.line(kRule);
        // This counts records from 1 and need not equal the modem's own number, which appears
        // among the columns.
        r.line("Modem Record: " + std::to_string(++n));
        r.line(kRule);
        // Fetched through GetModemResetCommand by modem number, not taken from this row, so it
        // shows what that function returns beside the stored columns.
        r.line("Modem Reset Command: " + GetModemResetCommand(static_cast<int32_t>(m["MODEM_NUMBER"].asInt())));
        columnLines(r, m);
        r.line(kRule);
    }

    // Options
    r.line();
    r.line("User Options");
    r.line(kRule);
    const auto options = rowsOf(db, "kvsoptions");
    if (!options.empty()) {
        // Only the first row is reported. With no row at all the heading is followed directly by
        // the closing rule.
        const auto& o = options.front();
        columnLines(r, o, [&o](const std::string& name) -> std::string {
            // strcasecmp returns 0 on a match, so this leaves early for a column that is neither
            // of the two folder names, whatever the case of the schema.
            if (strcasecmp(name.c_str(), "OPTS_SAVEFOLDERNAME") != 0 &&
                strcasecmp(name.c_str(), "OPTS_SAVEOUTGOINGFOLDERNAME") != 0)
                return {};
            const std::string folder = o[name].asString();
            std::error_code ec;
            // An empty folder name counts as not existing without touching the disk; an error
            // while looking also gives no.
            return " Exists: " + yesNo(!folder.empty() && fs::is_directory(folder, ec));
        });
    }
    r.line(kRule);
    r.line();
    r.line(kRule);
}

void clientSections(Report& r, db::Database& db) {
    r.line(kRule);
    r.line("Enabled Clients");
    r.line(kRule);
    r.line();
    const auto clients = rowsOf(db, "clients");
    // Clients follow each other without a separator; a new one starts where the first column name
    // comes round again.
    for (const auto& c : clients) columnLines(r, c);
    if (clients.empty()) r.line("***NO CLIENTS SETUP***");

    r.line();
    r.line(kRule);
    r.line("Privacy Table Information");
    r.line(kRule);
    r.line();
    for (const auto& p : rowsOf(db, "privacy")) {
        r.line("Computer Name  : " + p["COMPUTERNAME"].asString());
        r.line("Modem Number   : " + p["MODEMNUMBER"].asString());
        r.line("Rec'd Visible : " + yesNo(p["AVAILABLE"].asBool()));
        r.line("Can Send    ?  : " + yesNo(p["CANSEND"].asBool()));
        r.line("Admin Privs ?  : " + yesNo(p["ADMIN"].asBool()));
        r.line("See all sent ? : " + yesNo(p["SEEGLOBALSENT"].asBool()));
        r.line("Can auto import: " + yesNo(p["ALLOWAUTOIMPORT"].asBool()));
        r.line("--------------");
        r.line();
    }

    r.line();
    r.line(kRule);
    r.line("Fax Jobs");
    r.line(kRule);
    r.line();
    // The columns are read by position below, j[0] to j[5], so this list and the line that prints
    // them must change together. The other columns of a job stay out of the report.
    const auto jobs = db.select({"jobs"},
                                "SELECT JOB_INDEX, JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME, JOB_SENDIMMEDIATELY, "
                                "JOB_DATETOSEND, JOB_TIMETOSEND FROM jobs ORDER BY rowid");
    r.line("Record count: " + std::to_string(jobs.size()));
    r.line();
    for (const auto& j : jobs)
        r.line(j[0].asString() + " " + j[1].asString() + " [" + j[2].asString() + "]" + " Asap? " + yesNo(j[3].asBool()) +
               " Date: " + dateText(j[4], false) + " Time: " + dateText(j[5], true));
    r.line();
}

void emailSection(Report& r, const SettingsVariables& s) {
    r.line();
    r.line(kRule);
    r.line("Email Settings");
    r.line(kRule);
    r.line("Forwarding to Email : " + trueFalse(s.F2EmailEnabled));
    r.line("Selective Forwarding: " + trueFalse(s.F2EmailSelectiveEnabled));
    r.line("Smtp Server         : " + s.SmtpServer);
    r.line("Smtp Port           : " + std::to_string(s.F2EmailSmtpPort));
    // A value other than 0, 1 or 2 writes no authentication line.
    switch (s.F2EmailSmtpAuth) {
        case 0: r.line("Smtp Auth: None"); break;
        case 1: r.line("Smtp Auth: UserName/Password"); break;
        case 2: r.line("Smtp Auth: Pop Before Smtp"); break;
        default: break;
    }
    r.line("Use SSL : " + yesNo(s.SmtpUseSSL));
    r.line("SmtpUser: " + s.F2EmailSmtpUser);
    // The mask depends on the name passed here, not on the label in the line. Both names given in
    // this function must keep "pass" in them, or the value would be printed.
    r.line("SmtpPass: " + TechShownValue("SmtpPass", s.F2EmailSmtpPass));
    r.line("PopServer : " + s.PopServer);
    r.line("PopUser : " + s.F2EmailPopUser);
    r.line("PopPass : " + TechShownValue("PopPass", s.F2EmailPopPass));
}

void iniSection(Report& r, const std::string& iniPath) {
    r.line();
    r.line(kRule);
    r.line("INI File Contents");
    r.line(kRule);
    // An INI file that cannot be opened leaves the section with its heading only.
    std::ifstream in(iniPath);
    std::string l;
    while (std::getline(in, l)) {
        // getline removes just the line feed, so files with Windows line ends would otherwise
        // carry a carriage return into the report.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        // Splitting at the first equals sign keeps later ones in the value: "Init=AT&F=1" has the
        // name "Init" and is printed unchanged, while "SmtpPass=abc" becomes "SmtpPass=********".
        const auto eq = l.find('=');
        const bool entry = eq != std::string::npos && !l.empty() && l[0] != ';' && l[0] != '[';
        r.line(entry ? l.substr(0, eq + 1) + TechShownValue(l.substr(0, eq), l.substr(eq + 1)) : l);
    }
}

std::string processLine(const TechProcess& p) {
    char buf[160];
    // The widths are minimums that pad short fields; the cuts at 80 bytes limit long ones. A
    // 12-byte name, a 39-byte description and "pid 4321" give 20 + 40 + 30 = 90 characters.
    // snprintf stops at 159 and always terminates, so three long fields lose their tail, not the
    // buffer's bounds.
    std::snprintf(buf, sizeof buf, "%-20s%-40s%-30s", p.file.substr(0, 80).c_str(), p.description.substr(0, 80).c_str(),
                  p.version.substr(0, 80).c_str());
    return buf;
}

void processSection(Report& r, const TechSupportSources& s) {
    r.line(kDashes);
    r.line("     Enumerated Processes        ");
    r.line(kDashes);
    r.line();
    // The source is a function that may be unset. It runs only now, so the list shows the
    // processes at the time this section is written.
    if (s.processes)
        for (const auto& p : s.processes()) r.line(processLine(p));
    r.line();
    r.line(kDashes);
    r.line("       Tray Processes            ");
    r.line(kDashes);
    for (const auto& p : s.trayProcesses) r.line(processLine(p));
}

// Reads at most 4096 bytes in one go and does not ask for the size, because files under /proc
// report a size of 0. A file that cannot be opened gives an empty string, as gcount is then 0.
std::string readSmallFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string s;
    char buf[4096];
    in.read(buf, sizeof buf);
    s.assign(buf, static_cast<size_t>(in.gcount()));
    return s;
}

}  // namespace

// The one place that decides what is masked, used for table columns, mail settings and INI
// entries. The eight stars do not reveal the length, and an empty value stays empty so that a
// password that was never set can be told from one that was.
std::string TechShownValue(const std::string& name, const std::string& value) {
    if (!holdsPass(name)) return value;
    return value.empty() ? std::string() : std::string(8, '*');
}

std::vector<TechProcess> TechRunningProcesses() {
    // The process number is kept beside each entry as a number for sorting; as text, "1000" would
    // come before "999".
    std::vector<std::pair<long, TechProcess>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        // /proc also holds entries that are not processes, such as "meminfo"; only names made of
        // digits are taken.
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        std::error_code ec2;
        // Reading this link can fail for another user's process. The error code then selects the
        // first word of the command line as the file name.
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec2);
        std::string cmd = readSmallFile(e.path() / "cmdline");
        if (cmd.empty()) continue;  // kernel threads have no program
        // The kernel separates the arguments with null bytes. "/usr/sbin/cupsd", "-l" becomes
        // "/usr/sbin/cupsd -l" once the trailing blank is gone, and without the link the file name
        // is still "cupsd".
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
        std::string file = ec2 ? cmd.substr(0, cmd.find(' ')) : exe.string();
        file = fs::path(file).filename().string();
        // 39 characters leave one blank in the 40-wide description column of processLine.
        found.push_back({std::atol(pid.c_str()), {file, cmd.substr(0, 39), "pid " + pid}});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TechProcess> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// Needs no window and takes everything from the sources. Without a database the table and client
// sections are left out, while the sender and receiver sections say themselves when their list is
// missing.
std::string TechSupportReport(const TechSupportSources& s) {
    Report r;
    r.line("Korvel Fax Server configuration information");
    r.line(kRule);
    r.line();
    systemSection(r, s);

    r.line();
    r.line(kRule);
    r.line("Installed Tapi Devices");
    r.line(kRule);
    for (const auto& d : s.lineDevices) r.line(d);

    if (s.db) tableSections(r, *s.db);
    senderSection(r, s.senders);
    r.line();
    r.line(kRule);
    receiverSection(r, s.receivers);
    if (s.db) clientSections(r, *s.db);
    emailSection(r, s.settings);
    iniSection(r, s.iniPath);
    processSection(r, s);
    return r.text();
}

// Gathers the sources for one report. The share manager, the database and the two lists are handed
// over as pointers to live objects, so the result must be used while admin exists and shows their
// state at the time of writing.
TechSupportSources TechSupportSourcesOf(server::Admin& admin) {
    TechSupportSources s;
    s.build = GetExeVersion();
    s.computerName = GetLocalComputerName();
    s.installPath = programFolder().string();
    s.dataPath = DataPath;
    s.workPath = WorkingPath;
    s.iniPath = GetSettingsIniPath();
    s.shares = &shareManager();
    s.db = &admin.core().dm().database();
    s.senders = admin.Senders();
    s.receivers = admin.Receivers();
    s.printers = CupsPrintTarget::PrinterNames();
    s.lineDevices = faxport::lineDeviceNames();
    s.settings = Settings();
    s.processes = [] { return TechRunningProcesses(); };
    // The only tray entry is this program's own, and it is added only when the desktop has a tray
    // to show it.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        s.trayProcesses.push_back({executableName(), server::Runtime::kTitle,
                                   GetExeVersion() + " pid " + std::to_string(getpid())});
    return s;
}

// ---- the window --------------------------------------------------------------------------

TFmTechSupport::TFmTechSupport(std::function<std::string()> buildReport, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      build_(std::move(buildReport)) {
    setObjectName("FmTechSupport");
    setWindowTitle("Technical Support");
    setAutoFillBackground(true);
    QPalette pal = palette();
    // The palette colour shows only because the background is filled automatically as well.
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    resize(760, 560);

    Label1 = new QLabel(
        "The highlighted text below has been copied to the clipboard.  Paste it into a new e-mail message to "
        "technical support.  If this computer has no e-mail access, click \"Save...\" to save it to a text file and "
        "send that file from another computer on the network.");
    Label1->setWordWrap(true);
    Memo1 = new QPlainTextEdit;
    QFont mono("Courier New", 10);
    // The hint asks for another fixed-width font where Courier New is absent. Together with the
    // missing line wrap it keeps the padded process columns aligned.
    mono.setStyleHint(QFont::Monospace);
    Memo1->setFont(mono);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Button1 = new QPushButton("Close");
    Button2 = new QPushButton("Save...");
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, guard("Button2Click", this, &TFmTechSupport::Button2Click));

    // Built on the dialog, the layout makes it the parent of the widgets added here, which were
    // created without one; they are deleted with it.
    auto* v = new QVBoxLayout(this);
    v->addWidget(Label1);
    v->addWidget(Memo1, 1);
    auto* h = new QHBoxLayout;
    h->addStretch();
    h->addWidget(Button2);
    h->addWidget(Button1);
    v->addLayout(h);
}

void TFmTechSupport::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The report is built on the first show only. A later show, for example after the window was
    // hidden, must not rebuild it or overwrite what the user has copied since.
    if (!firstActivation_) return;
    firstActivation_ = false;
    // Override cursors are stacked, so this one needs exactly one restore. Catching the exception
    // ensures that the restore is reached and that nothing is thrown into Qt's event handling.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::string text;
    try {
        text = build_ ? build_() : std::string();
    } catch (const std::exception& ex) {
        text += std::string("\nThe report stopped here: ") + ex.what() + "\n";
    }
    QApplication::restoreOverrideCursor();
    Memo1->setPlainText(QString::fromStdString(text));
    Memo1->selectAll();
    // The text is taken back from the memo, so the clipboard holds the same text that is shown and
    // selected.
    QApplication::clipboard()->setText(Memo1->toPlainText());
}

void TFmTechSupport::Button2Click() {
    std::optional<std::string> file;
    // Stays unset when the dialog is cancelled. A chooseSaveFile callback replaces the dialog
    // entirely, and an empty name from it also ends the save without a message.
    if (chooseSaveFile) {
        file = chooseSaveFile();
    } else {
        QFileDialog d(this, "Save", {}, "Text File (*.txt)");
        d.setAcceptMode(QFileDialog::AcceptSave);
        // A name typed without an ending gets one: "report" is saved as "report.txt".
        d.setDefaultSuffix("txt");
        if (d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty()) file = d.selectedFiles().first().toStdString();
    }
    if (!file || file->empty()) return;
    // An existing file is replaced, and binary mode writes the line ends as they are in the memo.
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    out << Memo1->toPlainText().toStdString();
    // Closing before the test flushes the buffer, so a full disk is noticed too. A failed open
    // also leaves the stream in the error state, so a single check covers opening, writing and
    // closing.
    out.close();
    if (out) return;
    const std::string why = "The report could not be saved to " + *file + ".";
    if (saveFailed) saveFailed(why);
    else QMessageBox::warning(this, windowTitle(), QString::fromStdString(why));
}

void ShowTechSupport(server::Admin& admin, QWidget* parent) {
    // The builder runs when the box is first shown, so the sources are gathered then, under the
    // wait cursor. Capturing admin by reference works because exec() returns only after the box is
    // closed.
    TFmTechSupport box([&admin] { return TechSupportReport(TechSupportSourcesOf(admin)); }, parent);
    box.exec();
}

}  // namespace kv::ui
