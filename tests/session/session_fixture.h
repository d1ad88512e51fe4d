// Shared pieces of the session tests: a recording component window, APF pages to send,
// the Class 1 frames a far modem delivers, and session records on a scripted modem.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fax/format/apf.h"
#include "fax/protocol/class1.h"
#include "fax/imaging/converter.h"
#include "fax/protocol/faxrecv.h"
#include "fax/protocol/faxsend.h"
#include "fax/protocol/faxsession.h"
#include "fax/format/mh.h"
#include "platform/clock.h"
#include "platform/scriptedport.h"
#include "sim/simtools.h"
#include "support/stripedapf.h"
#include "support/tempdir.h"

namespace sessiontest {

using namespace kv::fax;

// Records every message of a session; answers the queries as configured.
class RecordingWindow : public FaxWindow {
public:
    struct Event {
        int msg;
        long wParam;
        int progress;
    };
    std::vector<Event> events;
    std::vector<int> statuses;  // progress code of every status report
    // What the component reads with each status report: the progress it is told and the
    // page counters.
    struct Report {
        int progress;
        PageCounters counters;
    };
    std::vector<Report> reports;
    int finishes = 0;
    int finishCode = 1;
    bool accept = true;
    std::vector<std::vector<std::string>> entries;  // number, fax file, cover file
    size_t nextEntry = 0;
    std::string receiveName;
    std::function<void()> onStatus;

    long sendFaxMessage(int msg, long wParam, TAbstractFaxRec& s, std::chrono::milliseconds, long) override {
        events.push_back({msg, wParam, s.progress});
        switch (msg) {
            case WM_FAXNEXTFILE:
                if (nextEntry < entries.size()) {
                    auto& e = entries[nextEntry++];
                    s.SetFaxEntry(e[0], e[1], e[2]);
                    return 1;
                }
                return 0;
            case WM_FAXSTATUS:
                statuses.push_back(s.progress);
                reports.push_back({s.ReportedProgress(), s.ReadPageCounters()});
                if (onStatus) onStatus();
                return 0;
            case WM_FAXACCEPT:
                return accept ? 1 : 0;
            case WM_FAXNAME:
                s.SetReceiveFileName(receiveName);
                return 0;
            default:
                return 0;
        }
    }
    void postFaxFinish(int16_t code) override {
        ++finishes;
        finishCode = code;
    }
    std::vector<long> logs() const {
        std::vector<long> out;
        for (auto& e : events)
            if (e.msg == WM_FAXLOG) out.push_back(e.wParam);
        return out;
    }
    std::vector<long> errors() const {
        std::vector<long> out;
        for (auto& e : events)
            if (e.msg == WM_FAXERROR) out.push_back(e.wParam);
        return out;
    }
};

// Pages told apart by their pattern, 20 raster lines each unless asked.
inline void writeApf(const std::string& path, int pages, int lines = 20, bool fine = false) {
    kvtest::writeStripedApf(path, pages, lines, fine);
}

// Our own fax file of the pages, in fine resolution (like the TIFF pages efix makes) or
// in normal resolution.
inline void writeApfPages(const std::filesystem::path& path, const std::vector<simtest::Raster>& pages,
                          bool fine = true) {
    TApfWriter w;
    w.SetHighResolution(fine);
    ASSERT_EQ(w.CreateApfFile(path.string()), 0);
    TMHEncoder enc;
    for (const simtest::Raster& page : pages) {
        for (const auto& row : page) {
            enc.EncodeRasterLine(row.data(), row.size());
            w.WriteApfLine(enc.Data(), enc.ByteCount(), false);
        }
        w.WriteApfLine(nullptr, 0, true);
    }
    ASSERT_EQ(w.CloseApfFile(), 0);
}

// A frame as the modem hands it over: FF, control, FCF, FIF, two check octets, DLE ETX.
inline std::string farFrame(uint8_t fcf, bool final, const std::string& fif = {}) {
    std::string f = HdlcFrameBytes(fcf, final, fif + std::string("\x55\xAA", 2));
    return f;
}

// The raster lines of a page of an APF file, decoded; empty when unreadable.
inline std::vector<std::string> rasterOf(const std::string& apf, int page) {
    std::vector<std::string> lines;
    TApfPageReader r;
    if (r.Open(apf, page) != 0) return lines;
    TMHDecoder dec([&](const uint8_t* line, int bytes) { lines.emplace_back(reinterpret_cast<const char*>(line), bytes); });
    std::vector<uint8_t> mh;
    int n;
    while ((n = r.ReadMH(mh)) > 0) dec.Feed(mh.data(), static_cast<size_t>(n));
    return lines;
}

// Every page of an APF file, decoded, as rows of bytes (the emulator tests' raster).
inline std::vector<std::vector<std::vector<uint8_t>>> apfPages(const std::string& apf) {
    std::vector<std::vector<std::vector<uint8_t>>> pages;
    TApfFileHeader h;
    if (ReadApfHeader(apf, h) != 0) return pages;
    for (int p = 1; p <= h.PageCount; ++p) {
        TApfPageReader reader;
        if (reader.Open(apf, p) != 0) break;
        std::vector<std::vector<uint8_t>> rows;
        TMHDecoder dec([&](const uint8_t* line, int bytes) { rows.emplace_back(line, line + bytes); });
        std::vector<uint8_t> mh;
        int n;
        while ((n = reader.ReadMH(mh)) > 0) dec.Feed(mh.data(), static_cast<size_t>(n));
        pages.push_back(std::move(rows));
    }
    return pages;
}

// The rows of one line of `text` as the converter draws it in a system font, with the
// sender's header margin: what a header line in that font must look like.
inline std::vector<std::string> systemFontRows(const kvtest::TempDir& dir, const std::string& text, const TFont& font,
                                               bool fine) {
    std::string txt = (dir / "header.txt").string(), out = (dir / "header.apf").string();
    kvtest::writeFile(dir / "header.txt", text + "\r\n");
    auto rec = InitEnhancedTextConverter();
    SetFaxConverterMargins(*rec, TSendFaxRec::kHeaderMargin, 0);
    if (SetEnhancedFont(*rec, font, fine) != 0 || ConvertDocument(*rec, txt, out) != 0) return {};
    auto rows = rasterOf(out, 1);
    rows.resize(static_cast<size_t>(TextRowsPerLine(*rec)));
    return rows;
}

// The coded data of a page of an APF file as stored; "?" when unreadable.
inline std::string pageOf(const std::string& apf, int page) {
    TApfPageReader r;
    if (r.Open(apf, page) != 0) return "?";
    std::string out(r.PageHeader().ImageLength, '\0');
    r.ReadBlock(reinterpret_cast<uint8_t*>(out.data()), static_cast<int>(out.size()));
    return out;
}

// The page-data reports of a send whose pages have these image lengths, as the component
// hears them: each page told in turn, several times while the line carries it, its count
// growing to the whole page, in one run (no other step comes in between and back); the
// next page is told only once the line has carried the one before it, and never with
// another page's length.
inline void expectPagesFollowTheLine(const RecordingWindow& w, const std::vector<long>& lengths) {
    std::vector<int> order;
    std::vector<std::vector<long>> counts(lengths.size() + 1);
    bool other = true;  // a report of another step came in between
    for (const auto& r : w.reports) {
        if (r.progress != fpSendPage) {
            other = true;
            continue;
        }
        const int page = r.counters.currentPage;
        ASSERT_GE(page, 1);
        ASSERT_LE(page, static_cast<int>(lengths.size()));
        if (other || order.back() != page) order.push_back(page);
        other = false;
        EXPECT_EQ(r.counters.totalPages, static_cast<int>(lengths.size()));
        EXPECT_EQ(r.counters.pageLength, lengths[static_cast<size_t>(page - 1)]) << "page " << page;
        counts[static_cast<size_t>(page)].push_back(r.counters.bytesTransferred);
    }
    std::vector<int> inTurn;
    for (int p = 1; p <= static_cast<int>(lengths.size()); ++p) inTurn.push_back(p);
    EXPECT_EQ(order, inTurn);
    for (size_t p = 1; p < counts.size(); ++p) {
        const auto& c = counts[p];
        std::string seen;
        for (long b : c) seen += std::to_string(b) + " ";
        ASSERT_FALSE(c.empty()) << "page " << p;
        EXPECT_TRUE(std::is_sorted(c.begin(), c.end())) << "page " << p << ": " << seen;
        EXPECT_EQ(c.back(), lengths[p - 1]) << "page " << p << ": " << seen;
        // Counts on the way, neither nothing nor all of the page.
        std::vector<long> between;
        for (long b : c)
            if (b > 0 && b < lengths[p - 1] && (between.empty() || between.back() != b)) between.push_back(b);
        EXPECT_GE(between.size(), 3u) << "page " << p << ": " << seen;
    }
}

// The image lengths of the pages of an APF file.
inline std::vector<long> pageLengths(const std::string& apf) {
    std::vector<long> out;
    TApfFileHeader h;
    if (ReadApfHeader(apf, h) != 0) return out;
    for (int p = 1; p <= h.PageCount; ++p) {
        TApfPageReader r;
        if (r.Open(apf, p) != 0) break;
        out.push_back(static_cast<long>(r.PageHeader().ImageLength));
    }
    return out;
}

// The modem set-up every session starts with.
const std::string kInit = "ATE0Q0V1X4S0=0S2=43\r";

inline std::string ok() { return "\r\nOK\r\n"; }
inline std::string connect() { return "\r\nCONNECT\r\n"; }
const std::string DLEETX("\x10\x03", 2);

// A session record on a scripted modem on virtual time, its messages recorded.
template <class Rec>
struct ScriptRig {
    kvtest::TempDir dir;
    kv::ManualClock clock;
    kv::faxport::ScriptedPort port{clock};
    PortLink link{port};
    RecordingWindow win;
    Rec rec;

    explicit ScriptRig(const std::string& station) : rec(&link, &win, station) {}
    // Starts the session and plays the script until the session has finished.
    bool run() {
        rec.StartFaxSession();
        return port.run([this] { return win.finishes > 0; });
    }
};

// A sender with one entry: an APF file of `pages` pages to `number`, one dial attempt.
struct SendScriptRig : ScriptRig<TSendFaxRec> {
    std::string apf;

    SendScriptRig(TFaxClass cls, int pages, const std::string& number) : ScriptRig("Sender 1") {
        apf = (dir / "doc.apf").string();
        writeApf(apf, pages);
        win.entries.push_back({number, apf, ""});
        rec.faxClass = cls;
        rec.DialAttempts = 1;
        port.open();
    }
};

// A receiver that takes one fax into the rig's folder and stops on an error.
struct RecvScriptRig : ScriptRig<TReceiveFaxRec> {
    explicit RecvScriptRig(TFaxClass cls) : ScriptRig("Receiver 9") {
        rec.faxClass = cls;
        rec.OneFax = true;
        rec.options |= afExitOnError;
        rec.destinationDir = dir.path().string() + "/";
        port.open();
    }
};

}  // namespace sessiontest
