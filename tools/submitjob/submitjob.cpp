// submitjob: adds one fax job to a data folder's jobs table the way a client workstation
// does: the document converted to APF and zipped into the job's blob, recipient and
// number, the cover-page template with its fields, and either "send immediately" or a
// date and time. For demonstrations, tests and trying the server without a client.
#include "fax/format/apf.h"
#include "fax/imaging/converter.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/imageinputs.h"
#include "platform/datetime.h"
#include "platform/folders.h"
#include "storage/dbdates.h"
#include "storage/dbtable.h"
#include "storage/zipblob.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace {

using namespace kv;
namespace fs = std::filesystem;

// Goes to stderr like every other message of the tool, so stdout carries nothing but the new job's
// number and a script can capture it.
void usage() {
    std::fprintf(stderr,
                 "usage: submitjob --data DIR --number FAXNUMBER (--document FILE | --cover-only) [options]\n"
                 "  --document FILE        text (a form feed starts a page), TIFF or APF file\n"
                 "  --to NAME              recipient (JOB_SENDTO)\n"
                 "  --submitter NAME       person submitting (JOB_SUBMITTER)\n"
                 "  --computer NAME        submitting workstation (default: this computer)\n"
                 "  --register-client      add the workstation to the clients table when missing;\n"
                 "                         the server passes over jobs of unknown workstations\n"
                 "  --cover FILE           cover-page template (stored as it is)\n"
                 "  --cover-title TEXT  --cover-message TEXT  --cover-action TEXT\n"
                 "  --from-company TEXT  --to-company TEXT  --return-number TEXT\n"
                 "  --cover-only           the cover page alone\n"
                 "  --at 'YYYY-MM-DD HH:MM' send at that time instead of immediately\n"
                 "  --memo TEXT  --company TEXT  --billcode TEXT  --header TEXT\n"
                 "  --omit-header  --hold\n"
                 "Prints the new job's number.\n");
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char holds for bytes above 127 where char is signed.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The document as an APF file in `work`; APF files are taken as they are.
std::string toApf(const std::string& file, const fs::path& work) {
    // The extension alone picks the route, its dot included and case ignored: scan.TIFF gives
    // ".tiff" and takes the TIFF converter, while a name with no extension or an unknown one is
    // read as text.
    const std::string ext = lower(fs::path(file).extension().string());
    if (ext == ".apf") return file;
    auto rec = (ext == ".tif" || ext == ".tiff") ? fax::InitTiffConverter() : fax::InitTextConverter();
    const std::string out = (work / "document.apf").string();
    const int rc = fax::ConvertDocument(*rec, file, out);
    if (rc != 0) {
        std::fprintf(stderr, "submitjob: cannot convert %s: %d %s\n", file.c_str(), rc,
                     fax::LookupErrorText(rc).c_str());
        // An empty path is the failure signal. The reason has been printed by then, so main just
        // exits with 1.
        return {};
    }
    return out;
}

// A file that cannot be opened and a file with no bytes both come back as an empty string; callers
// cannot tell them apart.
std::string readAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    bool coverOnly = false, registerClient = false, omitHeader = false, hold = false;
    // Flags are matched first. Anything else starting with "--" consumes the next argument as its
    // value, whatever that looks like, so "--to --hold" stores "--hold" as the recipient. A value
    // option in last place, or a bare word, ends in the usage text. When an option is repeated,
    // the last value wins.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cover-only") coverOnly = true;
        else if (a == "--register-client") registerClient = true;
        else if (a == "--omit-header") omitHeader = true;
        else if (a == "--hold") hold = true;
        else if (a.rfind("--", 0) == 0 && i + 1 < argc) opt[a.substr(2)] = argv[++i];
        else {
            usage();
            return 2;
        }
    }
    // Missing options read as empty strings, so "--number ''" is refused just like no number at
    // all. The count check keeps opt[k] from inserting an entry for each name asked about.
    auto get = [&opt](const char* k) { return opt.count(k) ? opt[k] : std::string(); };
    if (get("data").empty() || get("number").empty() || (get("document").empty() && !coverOnly)) {
        usage();
        return 2;
    }
    // Stays unset without --at, and that is what later marks the job for immediate sending. An
    // unreadable time stops the run here, before the database is opened.
    std::optional<TDateTime> at;
    if (!get("at").empty()) {
        at = parseDateTime(get("at"));
        if (!at) {
            std::fprintf(stderr, "submitjob: cannot read the time %s\n", get("at").c_str());
            return 2;
        }
    }
    std::string computer = get("computer");
    if (computer.empty()) computer = localComputerName();
    std::string templateBytes;
    if (!get("cover").empty()) {
        templateBytes = readAll(get("cover"));
        if (templateBytes.empty()) {
            std::fprintf(stderr, "submitjob: cannot read the cover-page template %s\n", get("cover").c_str());
            return 1;
        }
    }

    try {
        // Declared ahead of everything that uses the converted document, because apf may be a path
        // inside this folder and has to stay readable until CompressFileToBlob has packed it.
        PrivateTempFolder work("submitjob");
        std::string apf;
        int pages = 0;
        // With --cover-only a --document is ignored: apf stays empty, the page count stays 0 and
        // no document blob is written.
        if (!coverOnly) {
            apf = toApf(get("document"), work.path());
            if (apf.empty()) return 1;
            fax::TApfFileHeader header;
            // Also the only check on an .apf given by the user, since toApf passes such a file
            // through unopened.
            if (fax::ReadApfHeader(apf, header) != 0) {
                std::fprintf(stderr, "submitjob: %s is not a fax file\n", apf.c_str());
                return 1;
            }
            pages = header.PageCount;
        }

        db::Database database(get("data"));
        // Comes before the job is added, so the workstation is already known when the server meets
        // the job.
        if (registerClient)
            database.execute({"clients"}, "INSERT OR IGNORE INTO clients (CLIENT_NAME) VALUES (?)", {computer});

        db::Table jobs(database, "jobs");
        jobs.open();
        jobs.append();
        // Taken once, so the date and time columns describe the same instant even around midnight.
        const TDateTime now = nowDateTime();
        db::SetDbDateTime(jobs, "JOB_DATESUBMITTED", "JOB_TIMESUBMITTED", now);
        // Exactly one of the two forms is stored: without --at this is true and the send date and
        // time are left unset; with --at it is false and both are filled in.
        jobs.set("JOB_SENDIMMEDIATELY", !at.has_value());
        if (at) db::SetDbDateTime(jobs, "JOB_DATETOSEND", "JOB_TIMETOSEND", *at);
        jobs.set("JOB_PROCESSED", false);
        jobs.set("JOB_ISINPROGRESS", false);
        jobs.set("JOB_ONHOLD", hold);
        jobs.set("JOB_SUBMITTER", get("submitter"));
        jobs.set("JOB_SUBMITTERCOMPUTERNAME", computer);
        jobs.set("JOB_SENDTO", get("to"));
        jobs.set("JOB_FAXPHONE", get("number"));
        jobs.set("JOB_PAGESINFAX", pages);
        jobs.set("JOB_ISCOVERONLY", coverOnly);
        jobs.set("JOB_OMITHEADER", omitHeader);
        jobs.set("JOB_CUSTOMHEADER", get("header"));
        jobs.set("JOB_MEMO", get("memo"));
        jobs.set("JOB_COMPANY", get("company"));
        jobs.set("JOB_BILLCODE", get("billcode"));
        // The cover texts are stored only along with a template; without --cover, a --cover-title
        // or --cover-message has no effect. The name is cut to its last part, so covers/plain.txt
        // is stored as plain.txt.
        if (!templateBytes.empty()) {
            jobs.set("JOB_TEMPLATENAME", fs::path(get("cover")).filename().string());
            jobs.set("JOB_COVERBLOB", db::Blob{templateBytes});
            jobs.set("JOB_COVERTITLE", get("cover-title"));
            jobs.set("JOB_COVERMESSAGE", get("cover-message"));
            jobs.set("JOB_COVERACTION", get("cover-action"));
            jobs.set("JOB_COVERFROMCOMPANY", get("from-company"));
            jobs.set("JOB_COVERTOCOMPANY", get("to-company"));
            jobs.set("JOB_RETURNFAXNUMBER", get("return-number"));
        }
        if (!apf.empty() && !db::CompressFileToBlob(jobs, "JOB_APFBLOB", apf)) {
            std::fprintf(stderr, "submitjob: cannot pack the document into the job\n");
            // Drops the row begun by append, so no job is left without its document.
            jobs.cancel();
            return 1;
        }
        jobs.post();
        // Reached only after post has returned without throwing, so a printed number belongs to a
        // stored job.
        std::printf("%lld\n", static_cast<long long>(jobs.asInt("JOB_INDEX")));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "submitjob: %s\n", e.what());
        return 1;
    }
    return 0;
}
