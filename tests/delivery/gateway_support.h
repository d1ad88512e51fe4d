// Fixtures of the mail gateway tests: gateway mails built as raw messages, a Maildir that
// dovecot serves them from, small picture files of each handled type, a data folder with
// the submissions table, and the gateway thread run against a real event loop.
#pragma once

#include "delivery/rathread.h"
#include "imaging/imaging_support.h"
#include "mail_fixtures.h"
#include "common/threadmsgs.h"
#include "storage/buildtables.h"
#include "storage/db.h"
#include "storage/db_test_util.h"

#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

// ---- messages ----------------------------------------------------------------------------

struct MailPart {
    std::string fileName;  // empty: a body part
    // When empty, gatewayMail declares application/octet-stream.
    std::string contentType;
    std::string bytes;
};

// Encodes three bytes at a time into four letters and pads what is left over. Empty input gives an
// empty text.
inline std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts to uint8_t matter: where char is signed, a byte from 0x80 up would be extended
        // with one bits and spoil the other bytes of the group.
        const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], t[v & 63]};
        // Breaks the text after 76 letters. A full line with its CR LF takes 78 characters, so the
        // breaks fall at sizes 76, 154 (78 + 76) and so on.
        if (out.size() % 78 == 76) out += "\r\n";
    }
    // One byte left gives two letters and two pads: "M" is 0x4D, whose bits split into 19 and 16,
    // hence "TQ==".
    if (i + 1 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += {t[v >> 18], t[v >> 12 & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        // Two bytes left give three letters and one pad: "Ma" becomes "TWE=".
        const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
        out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], '='};
    }
    return out;
}

// A message from `from` with the subject, a plain-text body and the parts, CR LF ends.
inline std::string gatewayMail(const std::string& from, const std::string& subject, const std::string& body,
                               const std::vector<MailPart>& parts = {}, const std::string& extraHeaders = "") {
    // The extra headers are inserted unchanged before Content-Type, so each of them must end in CR
    // LF or it would run into the next header.
    std::string m = "From: " + from + "\r\nTo: fax@example.com\r\nSubject: " + subject +
                    "\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n" + extraHeaders;
    // The boundary is fixed, so a body must not hold a line that starts with two dashes and this
    // text. The parts cannot clash with it, being Base64.
    const std::string boundary = "=-gw-boundary-1";
    m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    m += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
    for (const auto& p : parts) {
        m += "--" + boundary + "\r\nContent-Type: " + (p.contentType.empty() ? "application/octet-stream" : p.contentType);
        if (!p.fileName.empty())
            m += "\r\nContent-Disposition: attachment; filename=\"" + p.fileName + "\"";
        m += "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(p.bytes) + "\r\n";
    }
    m += "--" + boundary + "--\r\n";
    return m;
}

// Puts messages into the POP3 user's Maildir, in order, readable and removable by the
// mail processes.
inline void deliver(const PopServer& pop, const std::vector<std::string>& messages) {
    const auto md = pop.maildir();
    uid_t uid = getuid();
    gid_t gid = getgid();
    // As root, PopServer lets dovecot's mail processes run as nobody, so the files are given to
    // that user; otherwise they stay with the user running the test.
    if (geteuid() == 0) {
        if (passwd* nobody = getpwnam("nobody")) uid = nobody->pw_uid, gid = nobody->pw_gid;
    }
    // The empty name stands for the Maildir itself, which comes first so that it gets its mode and
    // owner too.
    for (const char* sub : {"", "new", "cur", "tmp"}) {
        std::filesystem::create_directories(md / sub);
        chmod((md / sub).c_str(), 0777);
        if (lchown((md / sub).c_str(), uid, gid) != 0) {
        }
    }
    // Lives across calls, so a later delivery in the same process gets new, higher names and
    // cannot overwrite an earlier message. The time at the front of the name grows with it, so
    // names sort in delivery order.
    static int serial = 0;
    for (const auto& m : messages) {
        char name[64];
        ++serial;
        snprintf(name, sizeof name, "%010d.M%dP%d.kvtest", 1700000000 + serial, serial, int(getpid()));
        writeFile(md / "new" / name, m);
        chmod((md / "new" / name).c_str(), 0666);
        if (lchown((md / "new" / name).c_str(), uid, gid) != 0) {
        }
    }
}

// How many messages the mailbox holds (new and seen).
inline size_t mailboxCount(const PopServer& pop) {
    size_t n = 0;
    // Messages still in tmp do not count. A folder that does not exist yet sets ec and adds
    // nothing, so an untouched mailbox gives 0.
    for (const char* sub : {"new", "cur"}) {
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(pop.maildir() / sub, ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
    }
    return n;
}

// ---- files ---------------------------------------------------------------------------------

inline void le16(std::string& s, uint32_t v) { s += char(v & 0xFF), s += char(v >> 8 & 0xFF); }
// Low half first, making four little-endian bytes: 62 is written as 3E 00 00 00.
inline void le32(std::string& s, uint32_t v) { le16(s, v & 0xFFFF), le16(s, v >> 16); }

// A 1-bit bitmap with a black frame.
inline std::string bmpFile(int w, int h) {
    // Bitmap rows are filled up to a multiple of four bytes: a width of 33 needs 8 bytes, a width
    // of 32 needs 4.
    const int stride = ((w + 31) / 32) * 4;
    std::string s = "BM";
    // 62 is where the pixels start: 14 bytes of file header, 40 of info header and two palette
    // entries of 4 bytes.
    le32(s, 62 + stride * h), le32(s, 0), le32(s, 62);
    le32(s, 40), le32(s, w), le32(s, h), le16(s, 1), le16(s, 1), le32(s, 0), le32(s, stride * h), le32(s, 2835),
        le32(s, 2835), le32(s, 2), le32(s, 0);
    le32(s, 0), le32(s, 0x00FFFFFF);  // black, white
    for (int y = 0; y < h; ++y) {
        // Set bits select the second palette entry, white, so the row starts white and the frame
        // is made by clearing bits. The leftmost pixel is the highest bit: x = 9 clears 0x40 in
        // byte 1.
        std::string row(stride, '\xFF');
        for (int x = 0; x < w; ++x)
            if (y == 0 || y == h - 1 || x == 0 || x == w - 1) row[x / 8] &= char(~(0x80 >> (x % 8)));
        s += row;
    }
    return s;
}

// A 1-bit PCX picture with a black frame.
inline std::string pcxFile(int w, int h) {
    // PCX rows take an even number of bytes: a width of 20 needs 3 and gets 4.
    const int bpl = ((w + 15) / 16) * 2;
    std::string s(128, '\0');
    s[0] = 0x0A, s[1] = 5, s[2] = 1, s[3] = 1;
    auto put = [&](size_t at, uint16_t v) { s[at] = char(v & 0xFF), s[at + 1] = char(v >> 8); };
    // The header holds the last column and row, not the size, hence the minus one.
    put(8, uint16_t(w - 1)), put(10, uint16_t(h - 1)), put(12, 200), put(14, 200);
    s[65] = 1;
    put(66, uint16_t(bpl)), put(68, 1);
    for (int y = 0; y < h; ++y)
        for (int b = 0; b < bpl; ++b) {
            uint8_t v = 0xFF;
            for (int bit = 0; bit < 8; ++bit) {
                const int x = b * 8 + bit;
                if (x < w && (y == 0 || y == h - 1 || x == 0 || x == w - 1)) v &= uint8_t(~(0x80 >> bit));
            }
            // Each byte is written as a run of length one. A plain 0xFF would be read as a run
            // count, because bytes with the two top bits set are counts.
            s += char(0xC1), s += char(v);
        }
    return s;
}

// Builds a container of PCX pages: a mark, a table of 1024 page offsets, then the pages. With two
// pages of 500 bytes the table starts with 4100 and 4600, and the remaining slots are zero. The
// pages must not outnumber the slots, or the offsets would no longer fit.
inline std::string dcxFile(const std::vector<std::string>& pages) {
    std::string s;
    le32(s, 987654321);
    uint32_t at = 4 + 1024 * 4;
    for (const auto& p : pages) le32(s, at), at += uint32_t(p.size());
    while (s.size() < 4 + 1024 * 4) le32(s, 0);
    for (const auto& p : pages) s += p;
    return s;
}

// The paragraph mark stands between lines and not after the last one, so the text has exactly the
// number of lines asked for.
inline std::string rtfFile(int lines) {
    std::string s = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}\\f0 ";
    for (int i = 1; i <= lines; ++i) s += "Line " + std::to_string(i) + (i < lines ? "\\par\n" : "");
    return s + "}";
}

// A zip archive of (name, bytes) entries, names stored as given.
inline std::string zipFile(const std::filesystem::path& work, const std::vector<std::pair<std::string, std::string>>& entries) {
    const auto path = work / "made.zip";
    std::filesystem::remove(path);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // libzip does not copy these buffers and reads them as late as zip_close, so they must stay
    // alive and in place until then. The vector gets its full size beforehand for that reason.
    std::vector<std::string> keep(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        keep[i] = entries[i].second;
        zip_source_t* src = zip_source_buffer(z, keep[i].data(), keep[i].size(), 0);
        const zip_int64_t at = zip_file_add(z, entries[i].first.c_str(), src, ZIP_FL_OVERWRITE);
        // Entries under 64 bytes are stored without compression, so an archive can hold both
        // kinds.
        if (keep[i].size() < 64) zip_set_file_compression(z, zip_uint64_t(at), ZIP_CM_STORE, 0);
    }
    // The archive is written to disk here, so the file can be read back just after this call.
    zip_close(z);
    std::string bytes = readFile(path);
    std::filesystem::remove(path);
    return bytes;
}

// ---- the data folder and the thread ---------------------------------------------------------

struct GatewayFolder {
    // Must stay before db: members are built in this order and db opens the folder. On destruction
    // the database goes first, then the folder.
    DataFolder data;
    kv::db::Database db{data.path()};
    GatewayFolder() {
        kv::db::runBuildScript(data.path(), "remotesubmits", scriptDir());
        // Marks the server as active in the options table; a test that needs the other state has
        // to change it after construction.
        db.execute({"kvsoptions"}, "UPDATE kvsoptions SET OPTS_SERVERACTIVE = 1");
    }
    std::string path() const { return data.path().string(); }
    std::vector<kv::db::Row> jobs() { return db.select({"jobs"}, "SELECT * FROM jobs ORDER BY JOB_INDEX"); }
    std::vector<kv::db::Row> submits() {
        return db.select({"remotesubmits"}, "SELECT * FROM remotesubmits ORDER BY JOB");
    }
};

}  // namespace kvtest
