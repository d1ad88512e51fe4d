// The main data module: table components, their order and their event handlers.
#include "storage/datamod.h"
#include "platform/ignored.h"

namespace kv::db {

// Holds one database session and the table cursors that work on it, and answers the errors and
// events those cursors raise. setDataFolder has to run first: it builds the session, the tables
// and their handlers, and running it again replaces them all. tables() fixes the order in which
// the other methods open, close and count the tables. A failed edit or post goes to a handler
// here, whose ErrorAction tells the table how to go on; retryEdit keeps its progress between such
// calls in the editing members.
Tdm dm;

void Tdm::setDataFolder(const std::filesystem::path& folder, LockSettings locks) {
    // The tables were built on the old session, so they are closed and destroyed before that
    // session is replaced.
    closeAll();
    SendTable.reset();
    RecvTable.reset();
    JobTable.reset();
    ModemTable.reset();
    OptTable.reset();
    FilterTable.reset();
    Clienttable.reset();
    StatsTable.reset();
    ForwardingTable.reset();
    ForwardFilterTable.reset();
    PrivacyTable.reset();
    PemailTable.reset();
    PatternTable.reset();
    PhonesTable.reset();
    LoginTable.reset();
    RejectTable.reset();
    SentLogTable.reset();
    RecvLogTable.reset();
    session = std::make_unique<Database>(folder, locks);
    Database& db = *session;
    SendTable = std::make_unique<Table>(db, "KVSSent");
    RecvTable = std::make_unique<Table>(db, "kvsrecv");
    JobTable = std::make_unique<Table>(db, "Jobs.Dat");
    ModemTable = std::make_unique<Table>(db, "kvmodems");
    OptTable = std::make_unique<Table>(db, "kvsoptions");
    FilterTable = std::make_unique<Table>(db, "Filters.dat");
    Clienttable = std::make_unique<Table>(db, "clients.dat");
    StatsTable = std::make_unique<Table>(db, "KVStats.dat");
    ForwardingTable = std::make_unique<Table>(db, "forwarding");
    ForwardFilterTable = std::make_unique<Table>(db, "ForwardingFilters");
    PrivacyTable = std::make_unique<Table>(db, "privacy");
    PatternTable = std::make_unique<Table>(db, "patterns");
    PemailTable = std::make_unique<Table>(db, "PEmails");
    PhonesTable = std::make_unique<Table>(db, "phones");
    LoginTable = std::make_unique<Table>(db, "login");
    RejectTable = std::make_unique<Table>(db, "rejects");
    SentLogTable = std::make_unique<Table>(db, "Sentlogs");
    RecvLogTable = std::make_unique<Table>(db, "recvlogs");

    // Ties the e-mail rows to the current pattern through their PATTERN fields.
    // PatternTableBeforeDelete relies on this link to delete that pattern's rows and no others.
    PemailTable->setMaster(PatternTable.get(), "PATTERN", "PATTERN");
    SendTable->onEditError = [this](Table& t, const DbError& e) { return SendTableEditError(t, e); };
    RecvTable->onEditError = [this](Table& t, const DbError& e) { return RecvTableEditError(t, e); };
    JobTable->onEditError = [this](Table& t, const DbError& e) { return JobTableEditError(t, e); };
    ModemTable->onEditError = [this](Table& t, const DbError& e) { return ModemTableEditError(t, e); };
    for (Table* t : {PhonesTable.get(), LoginTable.get(), RejectTable.get()})
        t->onPostError = [this](Table& tt, const DbError& e) { return PhonesTablePostError(tt, e); };
    PatternTable->beforeDelete = [this](Table& t) { PatternTableBeforeDelete(t); };
    // One handler serves insert, edit, delete and new record alike, although its name speaks of
    // deleting.
    auto modemEvent = [this](Table& t) { ModemTableAfterDelete(t); };
    ModemTable->afterInsert = modemEvent;
    ModemTable->afterEdit = modemEvent;
    ModemTable->afterDelete = modemEvent;
    ModemTable->onNewRecord = modemEvent;
}

std::vector<Table*> Tdm::tables() const {
    // Before the first setDataFolder the table pointers are null, and callers use the entries
    // without a check, so the list must be empty then.
    if (!session) return {};
    return {SendTable.get(),       RecvTable.get(),          JobTable.get(),     ModemTable.get(),
            OptTable.get(),        FilterTable.get(),        Clienttable.get(),  StatsTable.get(),
            ForwardingTable.get(), ForwardFilterTable.get(), PrivacyTable.get(), PatternTable.get(),
            PemailTable.get(),     PhonesTable.get(),        LoginTable.get(),   RejectTable.get(),
            SentLogTable.get(),    RecvLogTable.get()};
}

// Entry i belongs to tables()[i], so both lists must change together: ModemTable is fourth there
// and has place 11 here.
const std::vector<int>& Tdm::TableComponentPlaces() {
    // Each table follows its data source; the session and database follow the first table,
    // and the sent-log table comes before its source.
    static const std::vector<int> places{2, 6, 8, 11, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 35, 38};
    return places;
}

// The first table that fails ends the loop and leaves the later ones closed. Calling again
// resumes, since open tables are passed over.
void Tdm::ForceAllTablesOpen() {
    for (Table* t : tables())
        if (!t->active()) t->open();
}

void Tdm::closeAll() {
    for (Table* t : tables()) t->close();
    if (session) session->closeConnections();
}

Value Tdm::JOB_PRIORITY() {
    if (!JobTable || JobTable->eof()) return {};
    // Asks through the session instead of moving Clienttable, so that cursor keeps its position.
    auto rows = session->select({"clients"}, "SELECT CLIENT_PRIORITY FROM clients WHERE CLIENT_NAME = ? LIMIT 1",
                                {JobTable->asString("JOB_SUBMITTERCOMPUTERNAME")});
    return rows.empty() ? Value() : rows[0][0];
}

ErrorAction Tdm::retryEdit(Table& t, const DbError& e) {
    // A row another program holds (a client that crashed with it locked) must not hang
    // the main thread: refresh and retry within a bound, then give up and say so.
    // A new edit when another table fails or the last failure is long past.
    if (editing_ != &t || clock->now() - lastEditError_ > std::chrono::seconds(5)) {
        editing_ = &t;
        editStart_ = clock->now();
    }
    // Two clocks run here: the five-second gap counts from the latest failure, the retry bound
    // from the first. With a failure every second the gap never opens a new edit, so the default
    // bound gives up after ten seconds.
    lastEditError_ = clock->now();
    if (e.kind() == DbErrorKind::LockFailed && clock->now() - editStart_ < editRetryBound) {
        try {
            t.refresh();
        } catch (const DbError&) {
            kv::ignoreError("the refresh only shows whether the row still exists; eof decides");
        }
        // At eof after the refresh the row is gone, so there is nothing left to retry and the edit
        // is abandoned below.
        if (!t.eof()) return ErrorAction::Retry;
    }
    // Forgetting the table gives its next failure a full bound again, even within five seconds.
    editing_ = nullptr;
    say("[" + t.name() + "EditError] Edit abandoned: " + e.what());
    return ErrorAction::Abort;
}

// Unlike retryEdit this does not try again: the edit fails at the first error, whatever its kind.
ErrorAction Tdm::ModemTableEditError(Table& t, const DbError&) {
    try {
        t.refresh();
    } catch (const DbError&) {
        kv::ignoreError("the edit fails anyway; the refresh only brings the view up to date");
    }
    return ErrorAction::Fail;
}

ErrorAction Tdm::PhonesTablePostError(Table& t, const DbError& e) {
    // A number, login or reject that is already there is dropped without a word; any
    // other failure is dropped too but logged.
    if (e.kind() != DbErrorKind::KeyViolation) say("[PhonesTablePostError] " + t.name() + ": " + e.what());
    return ErrorAction::Abort;
}

void Tdm::PatternTableBeforeDelete(Table&) {
    if (!PemailTable->active()) PemailTable->open();
    PemailTable->first();
    // Each pass deletes the first row and starts over, so the loop does not depend on where the
    // cursor stands after a delete.
    while (!PemailTable->eof()) {
        PemailTable->deleteRecord();
        PemailTable->first();
    }
}

void Tdm::ModemTableAfterDelete(Table&) {
    if (modemsChanged) modemsChanged();
}

}  // namespace kv::db
