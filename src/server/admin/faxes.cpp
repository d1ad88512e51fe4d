// The commands of the window's grid menu on the faxes the server has sent or received, and
// on the rejected calls: mailing received faxes on, saving images as files, adding callers
// to the call filter, deleting rejected calls.
#include "server/admin/admin.h"

#include "common/threadmsgs.h"
#include "fax/imaging/faxconvfuncs.h"
#include "platform/accessrights.h"
#include "platform/folders.h"
#include "platform/ignored.h"
#include "platform/prompter.h"
#include "platform/text.h"
#include "server/incoming/incomingroad.h"
#include "server/modems/modems.h"
#include "storage/dbdates.h"
#include "storage/dbtable.h"
#include "storage/funcs.h"
#include "storage/settings.h"
#include "storage/zipblob.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace kv::server {

namespace {

// Swaps only the last extension and keeps folder and stem, so "R1.apf" with ".tif" gives "R1.tif"
// in the same folder.
std::string withExtension(const std::string& file, const char* ext) {
    return std::filesystem::path(file).replace_extension(ext).string();
}

// A stem for the work files of one forward that no earlier forward of this run has used:
// the stamp has milliseconds, and several faxes go within one.
std::string freshForwardStem(const std::string& folder, std::string& last) {
    for (;;) {
        std::string stem = AddTrailingBackslash(folder) + "ManF2Email" + fileTimeStamp(true);
        // Comparing with the last stem matters because the files of the previous fax may be gone
        // from the disk already, and the file check below would then not notice the reuse.
        bool taken = stem == last;
        // One file with any of these four extensions takes the whole stem, because the later steps
        // of a forward write to all of these names.
        for (const char* ext : {".apf", ".tif", ".pdf", ".zip"}) taken = taken || fileExists(stem + ext);
        if (!taken) {
            last = stem;
            return stem;
        }
        // Lets the clock move on, so that the next round can get a different stamp.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

// Builds the mail subject. A station ID that is empty or only blanks becomes "[unknown CSID]", so
// the subject still reads as a sentence.
std::string FwdSubject(const std::string& stationId, TDateTime date, TDateTime time) {
    const std::string caller = trimBlanks(stationId);
    return "Fax Received From " + (caller.empty() ? std::string("[unknown CSID]") : caller) + " on " +
           shortDateText(date) + " at " + shortTimeText(time);
}

// The name is the kind letter, the date, the modem number and a 12-hour clock with milliseconds. A
// time of 0.75 on modem 2 gives 64800000 ms, hour 18, and so ends in "2060000000PM.apf".
std::string SavedImageName(char kind, TDateTime date, TDateTime time, int64_t modemNumber) {
    // Only the fraction of the day counts. A time just short of midnight can round up to 86400000,
    // and the last modulo turns that into 0 instead of an hour 24.
    const int64_t ms = std::llround((time - std::floor(time)) * 86400000.0) % 86400000;
    const int hour = int(ms / 3600000), minute = int(ms / 60000 % 60), second = int(ms / 1000 % 60);
    // Hours 0 and 12 both show as 12, and 13 shows as 1; the AM or PM below keeps them apart.
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d%02d%02d%03d%s", hour12, minute, second, int(ms % 1000),
                  hour < 12 ? "AM" : "PM");
    return std::string(1, kind) + formatMmDdYyyy(date) + std::to_string(modemNumber) + clock + ".apf";
}

// The value that MoveRecordsToTrash writes to a fax row's FOLDER column. The row stays in its
// table; only this value marks it as trash.
const char* TrashFolderValue(bool sent) { return sent ? "Trash\\Outgoing" : "Trash\\Incoming"; }

// Prepares one file per fax and hands it to the mailer. A null recipients pointer means the
// default forward, any other the chosen one. A fax that fails is left out and the loop goes on
// with the next; the result counts the faxes the mailer accepted.
int Admin::ForwardFaxes(const std::vector<int64_t>& faxes, const std::vector<std::string>* recipients,
                        const std::function<void()>& yield) {
    // The default forward reports each failure as a thread line; the chosen one tells the
    // administrator of a failed conversion only.
    const bool chosen = recipients != nullptr;
    const std::string main(kMainThreadSource);
    const std::string folder = AddTrailingBackslash(DataPath) + "F2Email";
    EnsureFolder(folder);
    db::Table t(core_.dm().database(), "kvsrecv");
    t.open();
    const auto& s = Settings();
    // Lives outside the loop so that each stem is compared with the one of the fax before.
    std::string lastStem;
    int handed = 0;
    for (int64_t n : faxes) {
        // A negative key or a row that no longer exists is passed over without a report.
        if (n < 0 || !t.locate("RF_INDEX", n)) continue;
        // The result text is compared without regard to case or outer blanks, so " OK " passes and
        // any other result keeps the fax from being mailed.
        if (lowerAscii(trimBlanks(t.asString("RF_RESULT"))) != "ok") continue;
        const std::string job = "Receive Job: " + std::to_string(n) + " NOT Submitted to Mailer Thread, ";
        auto fail = [&](const std::string& why) {
            if (!chosen) core_.AddThreadMessage(main, job + why);
        };
        const std::string stem = freshForwardStem(folder, lastStem);
        const std::string apf = stem + ".apf";
        if (!db::ExtractBlobToFile(t, "RF_APFBLOB", apf)) {
            // A failed extraction may have left part of a file behind.
            ForceDeleteFile(apf);
            fail("Extract BLOB Failure: ");
            continue;
        }
        std::string error;
        // From here on attachment names the one file that still stands for this fax. A step that
        // succeeds deletes its input and then moves the name on, from .tif to .pdf to .zip, so one
        // file is left to hand over or delete.
        std::string attachment = stem + ".tif";
        const bool tiffMade = fax::UnpackApfToTiffLogged(apf, attachment, error);
        ForceDeleteFile(apf);  // the TIFF is the image from here on
        if (!tiffMade) {
            ForceDeleteFile(attachment);
            if (chosen) core_.prompter().warning("There was an error converting the fax image [ " + error + " ]. Forwarding failed.");
            else fail("Convert APF to TIF Failed");
            continue;
        }
        // A failed PDF or zip step: the chosen forward mails what it has; the default one
        // says the fax was not submitted, and so it is not.
        bool skip = false;
        if (s.F2EmailUsePdf) {
            const std::string pdf = stem + ".pdf";
            std::string pdfError;
            if (fax::ConvertFaxToPdf(attachment, pdf, pdfError)) {
                GrantFullAccess(pdf);
                ForceDeleteFile(attachment);
                attachment = pdf;
            } else {
                // Drops what the failed conversion wrote. The attachment is still the TIFF, which
                // the chosen forward goes on with.
                ForceDeleteFile(pdf);
                fail("PDF Convert Error: " + pdfError);
                skip = !chosen;
            }
        }
        // Packs whatever the attachment is by now, the PDF or the TIFF.
        if (s.F2EmailZip && !skip) {
            const std::string zip = stem + ".zip";
            ForceDeleteFile(zip);
            if (db::ZipFile(attachment, zip)) {
                GrantFullAccess(zip);
                ForceDeleteFile(attachment);
                attachment = zip;
            } else {
                ForceDeleteFile(zip);
                fail("Zip File Failure: ");
                skip = !chosen;
            }
        }
        // Reached only by the default forward, after its failure has been reported; the file has
        // no taker and is removed.
        if (skip) {
            ForceDeleteFile(attachment);
            continue;
        }
        const auto date = db::ReadDbDate(t.field("RF_DATERECV"));
        const auto time = db::ReadDbTime(t.field("RF_TIMERECV"));
        // A row without a date or time still gets a subject, built from the value 0.
        const std::string subject = FwdSubject(t.asString("RF_RECVFROM"), date.value_or(0), time.value_or(0));
        // The mailer matches the patterns against this fax's own caller, read from its row.
        if (incoming_.SubmitToMailer(subject, int(n), int(t.asInt("RF_MODEMRECEIVER")), attachment, recipients))
            ++handed;
        else
            ForceDeleteFile(attachment);  // only the mailer removes the files it is given
        if (yield) yield();
    }
    return handed;
}

// Writes the image of each selected fax to the folder, as APF or as TIFF, and returns how many
// were written. The jobs grid and an empty folder name return 0 without any message.
int Admin::SaveSelectedImages(AdminRows grid, const std::vector<int64_t>& keys, bool asApf, const std::string& folder,
                              const std::function<void()>& yield) {
    if (grid == AdminRows::Jobs || folder.empty()) return 0;
    const bool sent = grid == AdminRows::Sent;
    // The two tables hold the same kinds of data under different column names, so the grid decides
    // on table, key and columns together.
    const char* key = sent ? "FS_INDEX" : "RF_INDEX";
    const char* blob = sent ? "FS_APFBLOB" : "RF_APFBLOB";
    db::Table t(core_.dm().database(), sent ? "kvssent" : "kvsrecv");
    t.open();
    int saved = 0;
    for (int64_t k : keys) {
        if (t.locate(key, k)) {
            const auto date = db::ReadDbDate(t.field(sent ? "FS_DATESENT" : "RF_DATERECV"));
            const auto time = db::ReadDbTime(t.field(sent ? "FS_TIMESENT" : "RF_TIMERECV"));
            const int64_t modem = t.asInt(sent ? "FS_MODEMSENDER" : "RF_MODEMRECEIVER");
            const std::string apf =
                (std::filesystem::path(folder) / SavedImageName(sent ? 'S' : 'R', date.value_or(0), time.value_or(0), modem))
                    .string();
            // The name comes from the row's own data, so saving the same fax again replaces its
            // earlier file.
            if (fileExists(apf)) ForceDeleteFile(apf);
            if (asApf) {
                if (db::ExtractBlobToFile(t, blob, apf)) {
                    ++saved;
                    GrantFullAccess(apf);
                }
            } else if (!db::ExtractBlobToFile(t, blob, apf)) {
                core_.prompter().warning("The image could not be extracted from the database");
            } else {
                // The TIFF lies beside the extracted APF under the same stem.
                const std::string tif = withExtension(apf, ".tif");
                if (fileExists(tif)) ForceDeleteFile(tif);
                // A conversion can succeed and still fill lost, when a page had to be left out.
                // The file then counts as saved and the loss goes to the log.
                if (std::string lost; fax::UnpackApfToTiffWithError(apf, tif, lost)) {
                    if (!lost.empty()) core_.LogMessage("[SaveImages]Page left out of " + tif + ": " + lost);
                    ++saved;
                    GrantFullAccess(tif);
                    // The APF was only the way to the TIFF here.
                    ForceDeleteFile(apf);
                } else {
                    core_.prompter().warning("Conversion of Apf to Tif format failed");
                }
            }
        }
        // Runs for each key, also for one whose row was not found.
        if (yield) yield();
    }
    core_.prompter().info(std::to_string(saved) + " image(s) were saved to folder " + folder);
    return saved;
}

// Adds each caller once and returns the number of new rows. Empty IDs, patterns wider than the
// column and patterns already stored are passed over.
int Admin::AddToFilter(const std::vector<std::string>& stationIds) {
    auto& db = core_.dm().database();
    const int width = 60;  // RJ_FAXNUMBER
    int added = 0;
    for (const std::string& id : stationIds) {
        const std::string text = id.substr(0, 80);
        if (text.empty()) continue;
        // The caller's own ID: its "*" and "?" are characters of the ID, not wildcards.
        const std::string pattern = LiteralWildcardPattern(text);
        if (pattern.size() > size_t(width)) continue;  // cut, it would match other callers
        // Looks for the escaped pattern, the form in which it is stored. An ID that occurs twice
        // in the selection is caught too, since its first insert is already in the table.
        if (!db.select({"filters"}, "SELECT 1 FROM filters WHERE RJ_FAXNUMBER = ?", {pattern}).empty()) continue;
        db.execute({"filters"}, "INSERT INTO filters (RJ_FAXNUMBER) VALUES (?)", {pattern});
        ++added;
    }
    // The rows are in the database by now, so a failed refresh must not keep the filter list below
    // from being loaded.
    try {
        if (auto& t = core_.dm().FilterTable; t && t->active()) t->refresh();
    } catch (...) {
        kv::ignoreError("the settings dialog reads the filters afresh");
    }
    // Call screening takes the new entries from the next call on.
    incoming_.LoadFilterList();
    core_.prompter().info(std::to_string(added) + " numbers were added. Duplicates were ignored.");
    return added;
}

int Admin::DeleteRejects(const std::vector<int64_t>& keys) {
    // The timer stays off while the rows go; the destructor of Back turns it on again.
    core_.SetFaxTimer("Delete Reject Items", false);
    // Puts things back on return and on an exception alike. Its refresh catches all errors, since
    // an exception that leaves a destructor ends the program.
    struct Back {
        ServerCore& core;
        const Modems& modems;
        ~Back() {
            try {
                if (auto& t = core.dm().RejectTable; t && t->active()) t->refresh();
            } catch (...) {
                kv::ignoreError("the grid shows the rows again at its next refresh");
            }
            core.SetFaxTimer("Delete Reject Items", modems.SendersExist());
        }
    } back{core_, modems_};
    // Adds up the rows the statements removed, so a key that is already gone counts as 0.
    int deleted = 0;
    for (int64_t k : keys)
        deleted += int(core_.dm().database().execute({"rejects"}, "DELETE FROM rejects WHERE RJ_INDEX = ?", {k}));
    return deleted;
}

}  // namespace kv::server
