// The wizard's rules apart from its widgets, so that the probe, the page flow and what
// Finish writes are tested on real ports, real tables and a real settings file.
#include "ui/wizardlogic.h"

#include "common/modemnumbers.h"
#include "platform/accessrights.h"
#include "platform/autostart.h"
#include "platform/faxport.h"
#include "platform/inifile.h"
#include "platform/prompter.h"
#include "platform/ttyport.h"
#include "storage/db.h"
#include "storage/funcs.h"
#include "storage/modemsini.h"
#include "storage/passwords.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <set>
#include <system_error>

namespace kv::ui {

namespace fs = std::filesystem;

// Holds the wizard's decisions without any widget: which ports to offer, what answers on them,
// where Next leads and what gets stored. Ports become modem rows through parallel probes, a browse
// list becomes client rows, and leaving the client page combines both into privacy rows.
// WizardFlow keeps these rows with the options and sets Finished once the options pass its checks.
// WizardStoreAnswers then writes the tables in one transaction and the settings file after it. The
// COM number ties a privacy row to its modem until the modem's table number is known.
const char* const kWizardUseBoth = "Sending and Receiving Faxes";
// These texts are both what the user sees and what the code compares: WizardModemFunction looks
// for the words of this one and the next, so a new wording has to be made there too.
const char* const kWizardUseSend = "Sending Faxes Only";
const char* const kWizardUseReceive = "Receiving Faxes Only";
const char* const kWizardUseNone = "Do not use this device";
const char* const kWizardShareName = "KORVELFAXSERVER";

namespace {

std::string lower(std::string s) {
    // The parameter is unsigned char because tolower is undefined for negative values, which plain
    // char can give for letters outside ASCII.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool sameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // Text made of blanks only has no first character to keep; without this return substr would
    // throw. For "  OK\r" the first is at 2 and the last at 3, so two characters are taken.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// An empty choice counts as used, in agreement with WizardModemFunction, which gives 2 for it.
bool used(const WizardModemRow& m) { return !sameText(m.use, kWizardUseNone); }

// The same device under two names (a link to a pseudo-terminal and the terminal itself).
std::string canonical(const std::string& path) {
    std::error_code ec;
    // Resolves links but accepts a path whose last parts do not exist, so a mapping to an
    // unplugged device can still be compared.
    const fs::path p = fs::weakly_canonical(path, ec);
    // On an error the path is returned as it was given, and comparisons fall back to the plain
    // text.
    return ec ? path : p.string();
}

// A device name's prefix and number: "ttyUSB1" -> ("ttyUSB", 1); -1 when it has none.
std::pair<std::string, int> splitDeviceName(const std::string& name) {
    size_t i = name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
    // More than four digits count as no number, which also keeps stoi within range: "ttyS12" gives
    // 12, "ttyS12345" gives -1.
    if (i == name.size() || name.size() - i > 4) return {name, -1};
    return {name.substr(0, i), std::stoi(name.substr(i))};
}

// NoAnswer covers a failed write as well as an answer that does not end in time.
enum class AtOutcome { NoAnswer, Ok, Error };

// One AT command: the answer's lines (echo and blank lines left out) up to OK or ERROR.
AtOutcome atCommand(faxport::Port& port, const std::string& command, std::chrono::milliseconds wait,
                    std::vector<std::string>& lines) {
    // Emptied even if the command then fails, so that the caller never sees the previous command's
    // lines.
    lines.clear();
    // Drops late bytes of an earlier answer, which would otherwise be read as the answer to this
    // command.
    port.flushInBuffer();
    if (port.putString(command + "\r") != faxport::ecOK) return AtOutcome::NoAnswer;
    // Fixed once for the whole answer, so further waits do not extend it. It is taken from the
    // port's own clock, to which waitForInput gets it passed.
    const TimePoint deadline = port.clock().now() + wait;
    // Lives outside the loops because a line may arrive in pieces, with a wait between them.
    std::string line;
    for (;;) {
        char c = 0;
        while (port.getChar(c) == faxport::ecOK) {
            if (c != '\r' && c != '\n') {
                // Characters past 256 are dropped, not treated as an error, so a device that sends
                // noise without line ends cannot make the string grow.
                if (line.size() < 256) line += c;
                continue;
            }
            // Either CR or LF ends a line. A CR LF pair thus gives a second, empty line, which is
            // skipped just below together with the command's echo.
            const std::string t = trim(line);
            line.clear();
            if (t.empty() || sameText(t, command)) continue;
            if (t == "OK") return AtOutcome::Ok;
            if (t == "ERROR") return AtOutcome::Error;
            // Keeps the first 16 lines but goes on reading, as the closing OK or ERROR is still
            // needed.
            if (lines.size() < 16) lines.push_back(t);
        }
        if (!port.waitForInput(deadline)) return AtOutcome::NoAnswer;
    }
}

std::string joined(const std::vector<std::string>& lines, const std::string& separator) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : separator) + l;
    return out;
}

// "+FCLASS: (0,1,2)" and "0,1,2" both as "0,1,2".
std::string classList(const std::vector<std::string>& lines) {
    std::string out;
    for (std::string l : lines) {
        // Cuts the eight characters of the prefix; the blank left behind it is dropped by the loop
        // below. Answers of several lines run together without a separator.
        if (l.rfind("+FCLASS:", 0) == 0) l = l.substr(8);
        for (char c : l)
            if (c != '(' && c != ')' && c != ' ') out += c;
    }
    return out;
}

std::string ipv4Of(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type, so that the resolver does not list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A name that cannot be resolved gives an empty text, not an error; the client is still
    // listed.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    const bool ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
    // `sin` points into this list, so it may be freed only after the address has been written to
    // `text`.
    freeaddrinfo(res);
    return ok ? text : "";
}

}  // namespace

const std::vector<std::string>& WizardUseChoices() {
    // Built once and returned by reference. The empty entry at the end is a choice too, and
    // WizardModemFunction reads it as both directions.
    static const std::vector<std::string> choices = {kWizardUseBoth, kWizardUseSend, kWizardUseReceive, kWizardUseNone,
                                                     ""};
    return choices;
}

// Turns the choice into the value stored in MODEM_FUNCTION: 0 sends, 1 receives, 2 does both, -1
// means that no modem is written. Text that matches none of the first three tests, even an empty
// one, gives 2.
int WizardModemFunction(const std::string& choice) {
    const std::string c = lower(choice);
    if (c == lower(kWizardUseNone)) return -1;
    if (c.find("sending faxes only") != std::string::npos) return 0;
    if (c.find("receiving faxes only") != std::string::npos) return 1;
    return 2;
}

// ---- ports and the probe -----------------------------------------------------------------

std::vector<WizardPort> WizardOfferedPorts(const std::string& iniPath, const fs::path& devFolder) {
    std::vector<WizardPort> ports;
    // `taken` holds the COM numbers given out and `devices` the resolved paths already mapped. The
    // settings' mappings go first, so the devices found later cannot take their numbers.
    std::set<int> taken;
    std::set<std::string> devices;
    for (const auto& [key, path] : IniFile(iniPath).sectionValues("ComPorts")) {
        if (key.size() < 4 || !sameText(key.substr(0, 3), "COM") || path.empty()) continue;
        const std::string digits = key.substr(3);
        // At most two digits, so the conversion cannot overflow.
        if (digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
        const int n = std::stoi(digits);
        // The first entry for a number wins: after "COM3" a key "COM03" also means 3 and is
        // skipped, because insert reports that 3 is already there.
        if (n < 1 || n > kMaxModems || !taken.insert(n).second) continue;
        ports.push_back({n, path, false});
        devices.insert(canonical(path));
    }

    // Serial devices of the system, in their natural order.
    struct Found {
        std::string prefix;
        int number;
        std::string path;
    };
    std::vector<Found> found;
    std::error_code ec;
    // With the error code a folder that cannot be opened gives an empty range instead of an
    // exception, and the mapped ports are still returned.
    for (const auto& e : fs::directory_iterator(devFolder, ec)) {
        const std::string name = e.path().filename().string();
        auto [prefix, number] = splitDeviceName(name);
        if (number < 0 || (prefix != "ttyS" && prefix != "ttyUSB" && prefix != "ttyACM")) continue;
        // Compares resolved paths, so a device mapped through a link is not offered a second time
        // under its own name.
        if (devices.count(canonical(e.path().string()))) continue;
        found.push_back({prefix, number, e.path().string()});
    }
    const auto rank = [](const std::string& prefix) { return prefix == "ttyS" ? 0 : prefix == "ttyUSB" ? 1 : 2; };
    std::sort(found.begin(), found.end(), [&rank](const Found& a, const Found& b) {
        // Numbers are compared as integers, so ttyUSB2 comes before ttyUSB10, which a comparison
        // of the names would reverse.
        return a.prefix != b.prefix ? rank(a.prefix) < rank(b.prefix) : a.number < b.number;
    });
    // ttyS<k> is COM k+1 without a mapping; the others wait for the numbers that are left.
    std::vector<const Found*> others;
    for (const auto& f : found) {
        const int n = f.number + 1;
        if (f.prefix == "ttyS" && n <= kMaxModems && !taken.count(n)) {
            taken.insert(n);
            ports.push_back({n, f.path, false});
        } else {
            // A pointer into `found`, which is complete and sorted by now; adding to it or sorting
            // it after this would make the pointers wrong.
            others.push_back(&f);
        }
    }
    // Hands out the lowest free numbers. With COM1 mapped to another device and ttyS1 on 2,
    // ttyUSB0 gets 3 and is marked as needing a mapping, which WizardStoreAnswers writes if the
    // modem is used.
    int next = 1;
    for (const Found* f : others) {
        while (next <= kMaxModems && taken.count(next)) ++next;
        // No number is left, so the remaining devices are not offered.
        if (next > kMaxModems) break;
        taken.insert(next);
        ports.push_back({next, f->path, true});
    }
    std::sort(ports.begin(), ports.end(), [](const WizardPort& a, const WizardPort& b) { return a.comNumber < b.comNumber; });
    return ports;
}

WizardProbeResult WizardProbePort(const std::string& device, std::chrono::milliseconds answerWait) {
    WizardProbeResult r;
    faxport::TtyPort port;
    port.setDevicePath(device);
    port.setTapiMode(faxport::TapiMode::Off);
    // Returns with `opened` still false, by which WizardFindModems leaves the port out.
    if (port.open() != faxport::ecOK) return r;
    r.opened = true;
    port.setLine(19200);
    std::vector<std::string> lines;
    // ERROR counts as an answer too, since something is listening. A silent port costs one wait
    // only, as the second command is not sent to it.
    if (atCommand(port, "ATI", answerWait, lines) != AtOutcome::NoAnswer) {
        r.answered = true;
        r.identity = joined(lines, " ");
        if (atCommand(port, "AT+FCLASS=?", answerWait, lines) == AtOutcome::Ok) r.classes = classList(lines);
    }
    port.close();
    return r;
}

std::vector<WizardModemRow> WizardFindModems(const std::vector<WizardPort>& ports, const WizardPortProber& probe,
                                             const std::vector<std::pair<std::string, std::string>>& lineDevices) {
    // Each probe waits on its own port: all at once, the search takes one answer time.
    std::vector<std::future<WizardProbeResult>> answers;
    // One thread per port; launch::async rules out a deferred call that would run the probes one
    // after another. `probe` may be captured by reference because these futures wait for their
    // threads even when they are destroyed early.
    for (const auto& p : ports)
        answers.push_back(std::async(std::launch::async, [&probe, device = p.device] {
            try {
                // An unset probe throws here as well and so makes the port count as not opened.
                return probe(device);
            } catch (const std::exception&) {
                return WizardProbeResult{};  // a port that fails its probe is not offered
            }
        }));
    std::vector<WizardModemRow> rows;
    for (size_t i = 0; i < ports.size(); ++i) {
        // Collected in the order of the ports, so the rows do not depend on which device answers
        // first.
        const WizardProbeResult r = answers[i].get();
        if (!r.opened) continue;
        WizardModemRow row;
        row.comPort = ports[i].comNumber;
        row.device = ports[i].device;
        row.needsMapping = ports[i].needsMapping;
        row.classes = r.classes;
        // A name from the settings' line devices goes before the modem's own identity, and it
        // names even a device that stayed silent. The first match is taken.
        for (const auto& [name, path] : lineDevices)
            if (!path.empty() && canonical(path) == canonical(row.device)) {
                row.name = name;
                break;
            }
        // A device that answers with nothing but OK has no identity and is called "Modem".
        if (row.name.empty() && r.answered) row.name = r.identity.empty() ? "Modem" : r.identity;
        // The port opened, but nothing answered and no line device names it: the row is shown and
        // set to unused, and the user may still change that.
        if (row.name.empty()) {
            row.name = "Unknown Device";
            row.use = kWizardUseNone;
        } else {
            row.use = kWizardUseBoth;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- network computers -------------------------------------------------------------------

std::vector<WizardClientRow> WizardClientRows(const std::vector<std::string>& entries) {
    std::vector<WizardClientRow> rows;
    for (const auto& e : entries) {
        WizardClientRow row;
        const auto open = e.find('[');
        // Without a bracket `open` is npos and the whole entry is the name. "DESK[]" gives the
        // name "DESK" and an empty address.
        row.name = e.substr(0, open);
        if (open != std::string::npos) {
            const auto close = e.rfind(']');
            if (close != std::string::npos && close > open) row.address = e.substr(open + 1, close - open - 1);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> WizardParseBrowseList(const std::string& output) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        // The last line may lack its newline.
        if (end == std::string::npos) end = output.size();
        const std::string line = trim(output.substr(pos, end - pos));
        pos = end + 1;
        if (line.rfind("\\\\", 0) != 0) continue;  // a workgroup's name
        std::string name = line.substr(2);
        // The name ends at the first blank, so a description after it is cut off.
        name = name.substr(0, name.find_first_of(" \t"));
        if (name.empty() || name.find('\\') != std::string::npos) continue;  // a share below a server
        // Compared without regard to case, and the first spelling is kept.
        if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return sameText(n, name); }))
            names.push_back(name);
    }
    return names;
}

std::vector<std::string> WizardSearchNetwork(const std::string& browseProgram) {
    std::string output;
    std::vector<std::string> names;
    // If the program fails, its output is ignored and the list can still hold this computer.
    if (runProgram({browseProgram, "-N", "-S"}, output) == 0) names = WizardParseBrowseList(output);
    const std::string self = GetLocalComputerName();
    // This computer is added when the browse list does not name it, unless its own name is
    // unknown.
    if (!self.empty() && std::none_of(names.begin(), names.end(), [&](const std::string& n) { return sameText(n, self); }))
        names.push_back(self);
    std::vector<std::string> entries;
    // Builds the form that WizardClientRows takes apart. The lookups run one after another, and a
    // name that does not resolve gives empty brackets.
    for (const auto& n : names) entries.push_back(n + "[" + ipv4Of(n) + "]");
    return entries;
}

// ---- privacy -----------------------------------------------------------------------------

std::string WizardPrivacyModemText(int comPort) { return "Modem on Com " + std::to_string(comPort); }

std::vector<WizardPrivacyRow> WizardBuildPrivacy(const std::vector<WizardClientRow>& clients,
                                                 const std::vector<WizardModemRow>& modems) {
    // One row for each pair of enabled client and used modem. Two clients and three modems, one of
    // them unused, give four rows, with `top` set on rows 0 and 2. Without a used modem there are
    // no rows.
    std::vector<WizardPrivacyRow> rows;
    for (const auto& c : clients) {
        if (!c.enabled) continue;
        bool top = true;
        for (const auto& m : modems) {
            if (!used(m)) continue;
            rows.push_back({c.name, m.comPort, top, true, true, false});
            // Cleared only after a row was added, so an unused modem at the start of the list does
            // not cost the client its top row.
            top = false;
        }
    }
    return rows;
}

// ---- the page flow -----------------------------------------------------------------------

bool WizardFlow::next(Prompter& prompts) {
    switch (page) {
        case TabModems:
            modemDesignated = std::any_of(modems.begin(), modems.end(), used);
            // Only one of the two questions is asked: this one when no search has run, the other
            // when a search found nothing or each modem found is set to unused.
            if (modems.empty() && !modemsSearched) {
                if (!prompts.askYesNo("If you skip this step, you will need to use settings to configure your modem(s), "
                                      "Continue Anyway ?"))
                    return false;
            } else if (!modemDesignated &&
                       !prompts.askYesNo("No modem has been designated for sending or receiving faxes, Are You Sure you "
                                         "want to continue ?")) {
                return false;
            }
            page = TabClients;
            return true;
        case TabClients:
            clientEnabled = std::any_of(clients.begin(), clients.end(), [](const WizardClientRow& c) { return c.enabled; });
            if (!clientEnabled &&
                !prompts.askYesNo("You have not enabled any network clients, Are You Sure you want to continue ?"))
                return false;
            // Made anew each time the client page is left forwards, so rights chosen on an earlier
            // visit to the privacy page start over.
            privacy = WizardBuildPrivacy(clients, modems);
            // Without an enabled client there are no rights to set, and the privacy page is passed
            // over.
            page = clientEnabled ? TabPrivacy : TabOther;
            return true;
        case TabComplete:
            return false;
        default:
            ++page;
            return true;
    }
}

void WizardFlow::back() {
    // Goes back one page at a time, also over the page that next skipped; the privacy list is then
    // empty.
    if (page > TabFirst) --page;
}

bool WizardFlow::finish(Prompter& prompts) {
    // A folder of blanks counts as missing. The page stays as it is here, while the password
    // checks below turn to the options page.
    if (options.saveIncoming && trim(options.saveFolder).empty()) {
        prompts.warning("Please enter or browse to select the folder to save incoming .tif files to, or uncheck that "
                        "option.");
        return false;
    }
    if (options.adminPassword.empty()) {
        prompts.warning("Please enter an administrator password on the options page; it unlocks the server's window "
                        "when the window is locked.");
        page = TabOther;
        return false;
    }
    if (options.adminPassword != options.adminPasswordAgain) {
        prompts.warning("The administrator password and its confirmation differ; please type the same password in "
                        "both boxes.");
        page = TabOther;
        return false;
    }
    // Reached only when all checks pass; RunSetupWizard stores nothing without it.
    Finished = true;
    return true;
}

bool WizardFlow::cancel(Prompter& prompts) {
    Finished = false;
    return prompts.askYesNo("If you cancel the setup wizard it will not run again, you will need to set your options "
                            "manually.  Are you sure you want to Quit the Setup Wizard now ?");
}

void WizardFlow::findModems(const std::vector<WizardPort>& ports, const WizardPortProber& probe,
                            const std::vector<std::pair<std::string, std::string>>& lineDevices) {
    modems.clear();
    try {
        modems = WizardFindModems(ports, probe, lineDevices);
    } catch (const std::exception&) {
        // A search that failed leaves the list as far as it came: empty here.
    }
    // Set after a failed or fruitless search too, which changes the question next asks.
    modemsSearched = true;
}

void WizardFlow::findClients(const WizardNetworkSearch& search, Prompter& prompts) {
    clients.clear();
    std::vector<std::string> entries;
    try {
        entries = search();
    } catch (const std::exception&) {
        entries.clear();
    }
    // Reached after an exception as well; the old rows are already gone, so the list is empty when
    // the warning appears.
    if (entries.empty()) {
        prompts.warning("No network computers were found !");
        return;
    }
    clients = WizardClientRows(entries);
}

// ---- the last page -----------------------------------------------------------------------

WizardShareTexts WizardShareDataFolder(ShareManager& shares, const std::string& dataFolder,
                                       const std::string& computerName) {
    WizardShareTexts t;
    try {
        // Comes before the share, which needs an existing folder.
        EnsureFolder(dataFolder);
    } catch (const std::exception&) {
        // The share below then fails and says so.
    }
    // A share that already has this name is left as it is.
    if (!shares.ShareExists(kWizardShareName)) shares.CreateShare(dataFolder, kWizardShareName);
    const std::string name = kWizardShareName;
    // Asks again instead of relying on the call above, so the text tells what is really there.
    if (shares.ShareExists(name))
        t.shareText = "The sharename " + name + " has been set on the data folder shown above.  ";
    else
        t.shareText = "The sharename " + name + " could not be automatically set.  " +
                      ShareByHandAdvice(dataFolder, name) + "  ";
    // Added in both cases, since the advice for sharing by hand uses the same name. For a computer
    // DESK the path reads \\DESK\KORVELFAXSERVER.
    t.shareText += "In the client software (korvel fax), set the path to the server's data files to: \\\\" +
                   computerName + "\\" + name;
    t.clientPathText =
        "If you run korvel fax as a client on this computer, set the path to server's data files to: " + dataFolder;
    return t;
}

// ---- Finish ------------------------------------------------------------------------------

void WizardStoreAnswers(db::Database& db, const WizardFlow& wizard, const std::string& iniPath) {
    const WizardOptions& o = wizard.options;
    std::map<int, int> modemOfPort;  // the first modem written on each port
    // Points into wizard.modems, which is const here, so the pointers stay valid until the
    // mappings are written.
    std::vector<const WizardModemRow*> written;
    {
        db::Transaction tx(db, {"kvsoptions", "kvmodems", "clients", "privacy"});
        // Has no WHERE and adds no row, so it relies on the options row being there. The password
        // is stored encoded, and OPTS_PASSENCRYPTED is set with it.
        tx.execute(
            "UPDATE kvsoptions SET OPTS_USESILENTMODE = ?, OPTS_PRINTINCOMIING = ?, OPTS_PRINTERNAME = ?, "
            "OPTS_SAVEINCOMINGTOFOLDER = ?, OPTS_SAVEFOLDERNAME = ?, OPTS_ALLOWDELETE = ?, OPTS_HIDEPRIVATE = ?, "
            "OPTS_AUTOSTART = ?, OPTS_PASSWORD = ?, OPTS_PASSENCRYPTED = 1",
            {o.silent, o.autoPrint, db::cutToWidth(o.printer, 100), o.saveIncoming, db::cutToWidth(o.saveFolder, 250),
             o.allowDelete, o.hidePrivate, o.autoStart, EncodePassword(o.adminPassword)});

        // Rows may already be there when only the options file was lost: number after them.
        int number = static_cast<int>(
            1 + tx.select("SELECT COALESCE(MAX(MODEM_NUMBER), 0) FROM kvmodems").at(0)[0].asInt());
        for (const auto& m : wizard.modems) {
            const int function = WizardModemFunction(m.use);
            // Unused modems are skipped before a number is spent, so the new numbers have no gaps.
            if (function < 0) continue;
            int type = GetModemChipFamily(m.name);
            if (type == -1) type = 10;
            tx.execute("INSERT INTO kvmodems (MODEM_NUMBER) VALUES (?)", {number});
            // Columns the function does not switch on keep the table's defaults.
            tx.execute("UPDATE kvmodems SET MODEM_MODEMNAME = ?, MODEM_MODEMTYPE = ?, MODEM_FUNCTION = ?, "
                       "MODEM_SENDINIT = ?, MODEM_RECVINIT = ?, MODEM_COMPORT = ? WHERE MODEM_NUMBER = ?",
                       {db::cutToWidth(m.name, 60), db::cutToWidth(ReadModemsIniEntry(type, "modems"), 60), function,
                        db::cutToWidth(ReadModemsIniEntry(type, "sending"), 60),
                        db::cutToWidth(ReadModemsIniEntry(type, "receiving"), 60), m.comPort, number});
            // Function 2 passes this test and the next, so such a modem gets both settings.
            if (function == 1 || function == 2)
                tx.execute("UPDATE kvmodems SET MODEM_MONITORATSTARTUP = 1 WHERE MODEM_NUMBER = ?", {number});
            if (function == 0 || function == 2)
                tx.execute("UPDATE kvmodems SET MODEM_BLINDDIAL = 1 WHERE MODEM_NUMBER = ?", {number});
            // emplace does not replace an entry, so a later modem on the same port leaves the
            // first one's number.
            modemOfPort.emplace(m.comPort, number);
            written.push_back(&m);
            ++number;
        }

        for (const auto& c : wizard.clients) {
            if (!c.enabled || c.name.empty()) continue;
            // Adds the client only if the name is not there yet. Both values are cut to the same
            // width, so the comparison is made with the text as it is stored.
            tx.execute("INSERT INTO clients (CLIENT_NAME) SELECT ? WHERE NOT EXISTS "
                       "(SELECT 1 FROM clients WHERE CLIENT_NAME = ?)",
                       {db::cutToWidth(c.name, 250), db::cutToWidth(c.name, 250)});
        }

        for (const auto& p : wizard.privacy) {
            const auto it = modemOfPort.find(p.comPort);
            // The COM number is turned into the modem's table number here; a port on which no
            // modem was written gives 0.
            const int m = it == modemOfPort.end() ? 0 : it->second;
            const std::string client = db::cutToWidth(p.client, 250);
            // Tries to update first and inserts when no row was changed, so storing again for the
            // same client and modem makes no second row.
            if (tx.execute("UPDATE privacy SET COMNUMBER = ?, CANSEND = ?, AVAILABLE = ?, ADMIN = ? "
                           "WHERE COMPUTERNAME = ? AND MODEMNUMBER = ?",
                           {p.comPort, p.canSend, p.canView, p.admin, client, m}) == 0)
                tx.execute("INSERT INTO privacy (COMPUTERNAME, COMNUMBER, MODEMNUMBER, CANSEND, AVAILABLE, ADMIN) "
                           "VALUES (?, ?, ?, ?, ?, ?)",
                           {client, p.comPort, m, p.canSend, p.canView, p.admin});
        }
        // The settings file is touched only after this, so an exception during the table work
        // leaves it unchanged.
        tx.commit();
    }

    // The modems just written reach their devices through the settings' port mappings.
    IniFile ini(iniPath);
    // Ports that came from the settings, or whose ttyS number gives the COM number directly, need
    // no entry.
    for (const WizardModemRow* m : written)
        if (m->needsMapping) ini.writeString("ComPorts", "COM" + std::to_string(m->comPort), m->device);
    if (o.autoStart) AddToAutostart();
}

}  // namespace kv::ui
