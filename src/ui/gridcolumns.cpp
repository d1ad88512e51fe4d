/*
 * Describes six data grids as fixed tables and turns stored values into cell text and grid state
 * into popup items. GridSpecOf() builds the column tables once and hands out references; a caller
 * passes a column of such a spec with a stored value to CellText(), where the column's kind picks
 * the reading and the format. GridPopupItems() walks the table of GridPopupCommands() and works
 * out what is enabled from the PopupContext alone. The tables never change once built, so no order
 * of calls has to be kept.
 */
#include "ui/gridcolumns.h"

#include "fax/imaging/faxconvfuncs.h"
#include "maintenance/threadpurge.h"
#include "platform/datetime.h"
#include "storage/db.h"
#include "storage/dbdates.h"

#include <cstdio>

namespace kv::ui {

namespace {
using K = CellKind;

// A column's band number is an index into the band list, and it tells equal captions apart: "Date"
// in band 0 stands under "Submitted", in band 1 under "Scheduled For". JOB_PRIORITY is not read
// from the jobs table: GridModel looks it up by the submitting computer, so
// JOB_SUBMITTERCOMPUTERNAME has to stay in this list.
GridSpec jobsSpec() {
    // Cells that steer sending (number, in-progress flag) are changed only through the job
    // commands, never typed over in the grid.
    return {GridKind::Jobs,
            "dxJobGrid",
            "jobs",
            "JOB_INDEX",
            {"Submitted", "Scheduled For", "Fax Information"},
            {{"JOB_INDEX", "Job#", 0, K::Text, false, false},
             {"JOB_PROCESSED", "Done ?", 0, K::Check, false, false},
             {"JOB_SUBMITTER", "Submitted By", 0, K::Text, false, false},
             {"JOB_SUBMITTERCOMPUTERNAME", "Client Computer", 0, K::Text, false, false},
             {"JOB_DATESUBMITTED", "Date", 0, K::Date, false, false},
             {"JOB_TIMESUBMITTED", "Time", 0, K::Time, false, false},
             {"JOB_SENDIMMEDIATELY", "ASAP ?", 1, K::Check, false, false},
             {"JOB_DATETOSEND", "Date", 1, K::Date, false, false},
             {"JOB_TIMETOSEND", "Time", 1, K::Time, false, false},
             {"JOB_SENDTO", "Recipient", 2, K::Text, false, false},
             {"JOB_FAXPHONE", "Fax #", 2, K::Text, false, false},
             {"JOB_PAGESINFAX", "# Pages", 2, K::Text, false, false},
             {"JOB_TEMPLATENAME", "Cover Page Template", 2, K::Text, true, false},
             {"JOB_SUCCESS", "Ok ?", 2, K::Check, false, false},
             {"JOB_COVERACTION", "Action String", 2, K::Text, true, false},
             {"JOB_COVERMESSAGE", "Message", 2, K::Memo, true, false},
             {"JOB_COVERTITLE", "Cover Page Title", 2, K::Text, true, false},
             {"JOB_ISINPROGRESS", "In Progress ?", 0, K::Check, false, false},
             {"JOB_OMITHEADER", "Omit Header ?", 2, K::Check, false, false},
             {"JOB_COMPANY", "Company", 0, K::Text, false, true},
             {"JOB_BILLCODE", "Bill Code", 0, K::Text, false, true},
             {"JOB_MEMO", "Memo", 0, K::Text, false, true},
             {"JOB_ONHOLD", "Hold ?", 1, K::Check, false, false},
             {"JOB_PRIORITY", "Priority", 2, K::Text, false, false},
             {"JOB_RAJOB", "RA Item", 0, K::Check, false, false}}};
}

// FS_INDEX starts hidden but must stay a column, because the model's selection helpers read a
// row's key through it. The Image kind of FS_APFBLOB makes the model leave the blob out of its
// reading; as Text, the whole image would be loaded for every row.
GridSpec sentSpec() {
    return {GridKind::Sent,
            "dxSendGrid",
            "kvssent",
            "FS_INDEX",
            {"Transmission Information", "Retrieval Information"},
            {{"FS_INDEX", "ID (Key)", 0, K::Text, true, false},
             {"FS_JOB", "Job#", 0, K::Text, false, false},
             {"FS_RAJOB", "RA Item", 0, K::Check, false, false},
             {"FS_DATESENT", "Date Sent", 0, K::Date, false, false},
             {"FS_TIMESENT", "Time Sent", 0, K::Time, false, false},
             {"FS_SENTTO", "Sent To", 0, K::Text, false, false},
             {"FS_FAXNUMBER", "Fax Number", 0, K::Text, false, false},
             {"FS_SENTFROM", "Sent From", 0, K::Text, false, false},
             {"FS_SUBMITTERCOMPUTERNAME", "Machine", 0, K::Text, false, false},
             {"FS_APFBLOB", "", 0, K::Image, true, false},
             {"FS_RESULT", "Result", 0, K::Text, false, false},
             {"FS_PAGESINFAX", "# Pages", 0, K::Text, false, false},
             {"FS_DURATION", "Duration", 0, K::Duration, false, false},
             {"FS_MODEMSENDER", "Modem #", 0, K::Text, false, false},
             {"FS_RETRIEVEDBYSUBMITTER", "Retrieved ?", 1, K::Check, false, false},
             {"FS_WHENRETRIEVED", "When Retrieved", 1, K::DateTime, false, false},
             {"FF_FORWARDED", "Forwarded ?", 0, K::Check, false, false},
             {"FS_COMPANY", "Company", 0, K::Text, false, false},
             {"FS_BILLCODE", "Bill Code", 0, K::Text, false, false},
             {"FS_MEMO", "Memo", 0, K::Text, false, false},
             {"FOLDER", "Folder", 0, K::Text, false, false}}};
}

// There are no bands here, so the band 0 of the columns refers to no header.
// RF_FWD2EMAILLASTDATETIME is Text and therefore shown just as stored, not through a date format.
GridSpec recvSpec() {
    return {GridKind::Received,
            "dxRecvGrid",
            "kvsrecv",
            "RF_INDEX",
            {},
            {{"RF_INDEX", "ID (Key)", 0, K::Text, true, false},
             {"RF_DATERECV", "Date", 0, K::Date, false, false},
             {"RF_TIMERECV", "Time", 0, K::Time, false, false},
             {"RF_RECVFROM", "From", 0, K::Text, false, false},
             {"RF_APFBLOB", "", 0, K::Image, true, false},
             {"RF_PAGESINFAX", "# Pages", 0, K::Text, false, false},
             {"RF_MODEMRECEIVER", "Modem #", 0, K::Text, false, false},
             {"RF_RESULT", "Result", 0, K::Text, false, false},
             {"RF_DURATION", "Duration", 0, K::Duration, false, false},
             {"RF_STATUS", "", 0, K::Status, false, false},
             {"RF_FWD2EMAIL", "Forwarded to Email ?", 0, K::Check, false, false},
             {"RF_FWD2EMAILRESULT", "Forwarding Result", 0, K::Text, false, false},
             {"RF_FWD2EMAILLASTDATETIME", "Fwd Date & Time", 0, K::Text, false, false},
             {"RF_READBY", "Imported By...", 0, K::Memo, false, false},
             {"FOLDER", "Folder", 0, K::Text, false, false}}};
}

// The key may stand last because it is looked up by name, not by position.
GridSpec rejectsSpec() {
    return {GridKind::Rejects,
            "RejectGrid",
            "rejects",
            "RJ_INDEX",
            {},
            {{"RJ_DATE", "Date", 0, K::Date, false, false},
             {"RJ_TIME", "Time", 0, K::Time, false, false},
             {"RJ_CSID", "Station ID", 0, K::Text, false, false},
             {"RJ_INDEX", "Key", 0, K::Text, true, false}}};
}

// The key is a text here. GridTableOf() knows no table for this kind or for the statistics, so
// GridModel::reload() does nothing for either.
GridSpec clientStatusSpec() {
    return {GridKind::ClientStatus,
            "dxDBGrid1",
            "login",
            "COMPUTERNAME",
            {"Network Client", "Last Login", "Last Logout"},
            {{"COMPUTERNAME", "Client Name", 0, K::Text, false, false},
             {"IP", "IP Address", 0, K::Text, true, false},
             {"LOGGEDIN", "Logged In ?", 0, K::Check, false, false},
             {"LASTLOGINDATE", "Date", 1, K::Date, false, false},
             {"LASTLOGINTIME", "Time", 1, K::Time, false, false},
             {"LASTLOGOUTDATE", "Date", 2, K::Date, false, false},
             {"LASTLOGOUTTIME", "Time", 2, K::Time, false, false}}};
}

// The percentage is printed without scaling, so the stored number has to be the percentage
// already: 12.5 shows as "12.50", while 0.125 would show as a fraction of one percent.
GridSpec statsSpec() {
    return {GridKind::Stats,
            "dxStats",
            "stats",
            "STATS_MACHINENAME",
            {"Submitter", "Submissions", "Last Submission"},
            {{"STATS_MACHINENAME", "Computer", 0, K::Text, false, false},
             {"STATS_SUBMITTEDBY", "User Name", 0, K::Text, false, false},
             {"STATS_FAXESSUBMITTED", "# Submitted", 1, K::Number, false, false},
             {"STATS_PERCENTSUBMITTED", "%", 1, K::Percent, false, false},
             {"STATS_LASTFAXDATE", "Date", 2, K::Date, false, false},
             {"STATS_LASTFAXTIME", "Time", 2, K::Time, false, false}}};
}

}  // namespace

// The enum's number is the index, so the array must keep the order of GridKind; a kind added
// without its entry at the same place gets another grid's columns or reads past the end. The array
// is built on the first call, and references to it stay valid until the program ends.
const GridSpec& GridSpecOf(GridKind kind) {
    static const GridSpec specs[] = {jobsSpec(), sentSpec(), recvSpec(), rejectsSpec(), clientStatusSpec(), statsSpec()};
    return specs[static_cast<int>(kind)];
}

// Names are compared with letter case. The result has to be checked against columns.size() before
// it is used as an index; GridModel::columnOf() answers the same question with -1 instead.
size_t GridSpec::indexOf(std::string_view field) const {
    size_t i = 0;
    while (i < columns.size() && field != columns[i].field) ++i;
    return i;
}

std::string RecordCountText(int64_t count) { return "  " + maintenance::FormatCount(count) + " Record(s)"; }

// GridModel::setGrouping() does not ask this, so it is up to the caller to offer grouping only
// where it holds.
bool HasGroupPanel(GridKind kind) { return kind == GridKind::Jobs || kind == GridKind::Sent || kind == GridKind::Received; }

std::string GroupCountText(GridKind kind, int64_t count) {
    return "(" + (kind == GridKind::Sent ? maintenance::FormatCount(count) : std::to_string(count)) + " Items)";
}

std::string DurationCellText(const db::Value& v) {
    if (auto t = db::ReadDbTime(v)) return longTimeText24(timeOf(*t));
    return v.asString();
}

// The result serves more than the cell: GridModel also names groups with it and remembers open
// groups by these texts, so a changed format changes the group captions too.
std::string CellText(const GridColumn& column, const db::Value& v) {
    switch (column.kind) {
        case K::Check:
            // The model draws check cells as boxes; this text shows up in group captions, as in
            // "Done ? : True (3 Items)".
            return v.asBool() ? "True" : "False";
        case K::Date:
            if (auto t = db::ReadDbDate(v)) return shortDateText(*t);
            return v.asString();
        case K::Time:
        case K::Duration:
            return DurationCellText(v);
        case K::DateTime:
            if (auto t = db::ReadDbTimestamp(v)) return formatDateTime(*t);
            return v.asString();
        case K::Image:
            return {};
        case K::Percent: {
            // A null stays blank, which keeps a missing figure apart from a real "0.00".
            if (v.isNull()) return {};
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", v.asReal());
            return text;
        }
        // Text, Memo, Status and Number need no conversion. For Status this is the stored letter,
        // which the model draws as a picture in the cell but shows as it is in a group caption.
        default:
            return v.asString();
    }
}

// The jobs grid's layout is dxJobGrid.ini, for example. A changed name in the spec means that a
// layout saved before is no longer found.
std::filesystem::path GridLayoutFile(const std::filesystem::path& dataFolder, GridKind kind) {
    return dataFolder / (std::string(GridSpecOf(kind).name) + ".ini");
}

// GridPopupItems() goes through this list in order, so an item has the same position in both
// results. Only the caption of the delete item is replaced there, by grid.
const std::vector<PopupCommand>& GridPopupCommands() {
    static const std::vector<PopupCommand> items = {
        {"ChangeFaxJobParameters1", "Change Fax Job Parameters...", Command::ChangeFaxJobParameters},
        {"SelectAll1", "Select All", Command::SelectAll},
        {"DeselectAll1", "Deselect All", Command::DeselectAll},
        {"ToggleHoldStatus1", "Toggle \"On Hold\" Status", Command::ToggleHoldStatus},
        {"ForwardSelectedItemstoEmail1", "Forward Selected Items to Email (use default email addresses)",
         Command::ForwardToEmail},
        {"ForwardSelectedItemstoEmailselectrecipients1", "Forward Selected Items to Email (select email recipients)",
         Command::ForwardToChosenRecipients},
        {"ResetInProcessFlags1", "Reset In Process Flags", Command::ResetInProcessFlags},
        {"ResetDoneProcessedFlag1", "Reset Processed Flag for Selected Items", Command::ResetProcessedFlag},
        {"ExportFile1", "Export File", Command::ExportFile},
        {"PrintPreview1", "Print Preview", Command::PrintPreview},
        {"BatchPrintSelected1", "Batch Print Selected", Command::BatchPrint},
        {"PrintFaxReceipt1", "Print Fax Receipt for Selected Items", Command::PrintFaxReceipt},
        {"DeleteSelecteditems1", "Move Selected Items to Trash", Command::DeleteSelectedItems},
        {"DeleteallProcessedItems1", "Delete all Processed Jobs", Command::DeleteAllProcessedItems},
        {"AddtoFilter1", "&Add Selected Items to Filter", Command::AddToFilter},
        {"SaveSelectedImagesasFiles1", "Save Selected Images as Files...", Command::SaveImagesAsFiles},
        {"SaveSelectedImagesasAPFFiles1", "Save Selected Images as APF Files...", Command::SaveImagesAsApfFiles},
        {"ViewTransmissionLog1", "View Transmission Log", Command::ViewTransmissionLog},
        {"GridLayoutOptions1", "Grid Layout Options", Command::GridLayoutOptions},
        {"ConvertAPFFiletoTifFile1", "Convert APF File to Tif File...", Command::ConvertApfToTif},
    };
    return items;
}

// Disabled items are returned too, so the menu keeps its shape on the grids that have one. The
// result is a snapshot: it has to be asked for again once the selection, the rows or the scan
// state change.
std::vector<PopupItem> GridPopupItems(const PopupContext& c) {
    std::vector<PopupItem> out;
    if (c.grid == GridKind::Rejects) return out;
    const bool jobs = c.grid == GridKind::Jobs;
    const bool recv = c.grid == GridKind::Received;
    // The rejects grid has left above, so among the popup's grids this means sent or received.
    const bool fax = !jobs;
    const bool sel = c.selected >= 1;
    // While the due-job query runs, the commands that change or delete jobs are held back. The
    // delete item waits on the sent and received grids as well.
    const bool idle = !c.scanning;
    for (const auto& [name, caption, command] : GridPopupCommands()) {
        PopupItem item{name, caption, false};
        switch (command) {
            case Command::ChangeFaxJobParameters: item.enabled = jobs && c.focusedRow && idle; break;
            case Command::SelectAll: item.enabled = c.rows >= 1; break;
            case Command::DeselectAll: item.enabled = sel; break;
            case Command::ToggleHoldStatus: item.enabled = jobs && sel && idle; break;
            // The default addresses need e-mail forwarding switched on, recipients picked by hand
            // do not: with a received fax selected and forwarding off, only the second of the two
            // is enabled.
            case Command::ForwardToEmail: item.enabled = recv && sel && c.emailForwarding; break;
            case Command::ForwardToChosenRecipients: item.enabled = recv && sel; break;
            // This needs rows but no selection, unlike the reset of the processed flag below.
            case Command::ResetInProcessFlags: item.enabled = jobs && c.rows >= 1 && idle; break;
            case Command::ResetProcessedFlag: item.enabled = jobs && sel && idle; break;
            case Command::ExportFile: item.enabled = c.rows >= 1; break;
            case Command::PrintPreview:
            case Command::BatchPrint: item.enabled = sel; break;
            case Command::PrintFaxReceipt: item.enabled = fax && sel; break;
            case Command::DeleteSelectedItems:
                item.caption = jobs ? "Delete Selected Items" : "Move Selected Items to Trash";
                item.enabled = sel && idle;
                break;
            // Counts the rows of the jobs table, not those the grid holds, and does not look
            // whether one of them is processed.
            case Command::DeleteAllProcessedItems: item.enabled = jobs && c.jobRows >= 1 && idle; break;
            case Command::AddToFilter: item.enabled = recv && sel; break;
            case Command::SaveImagesAsFiles:
            case Command::SaveImagesAsApfFiles:
            case Command::ViewTransmissionLog: item.enabled = fax && sel; break;
            // A command added to the table without a case of its own lands here and is enabled
            // even with no row selected.
            default: item.enabled = true;  // layout options and the APF conversion
        }
        out.push_back(std::move(item));
    }
    return out;
}

// Nothing is shown or thrown on here; the caller gets the outcome and a text ready for display. On
// failure that text carries whatever the fax routine left in error.
ApfConversion ConvertApfFileToTif(const std::string& apfFile, const std::string& tifFile) {
    std::string error;
    if (fax::UnpackApfToTiffLogged(apfFile, tifFile, error))
        return {true, "Conversion was successful.  File: " + tifFile + " created."};
    return {false, "Conversion failed with message: " + error};
}

}  // namespace kv::ui
