// Pages made ready ahead on helper threads: every page arrives in order exactly as the
// caller's own reading would give it, TIFF pages are made on the caller's thread, a page
// that fails fails at its turn while the others arrive, callers that stop early are not
// held up, and conversions side by side share the helpers without passing the machine's
// cores.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "fax/imaging/faxconvfuncs.h"
#include "fax/imaging/kvimgadmin.h"
#include "imaging_support.h"
#include "support/tempdir.h"

using namespace kv::fax;
namespace fs = std::filesystem;

namespace {

TImagePage coded(TImagePages& from, int i) {
    TImagePage p = from.Page(i);
    DropRaster(p);
    return p;
}

int cores() { return int(std::thread::hardware_concurrency()); }

}  // namespace

TEST(PagesAhead, EveryPageArrivesInOrderAsTheCallerWouldReadIt) {
    kvtest::TempDir dir;
    const std::string apf = (dir.path() / "fax.apf").string();
    const int n = 12;
    kvtest::makeApf(apf, n, false, 300);
    auto pages = OpenApfPages(apf);
    auto again = OpenApfPages(apf);
    TPagesAhead ahead(*pages, coded);
    if (cores() > 1) { EXPECT_GT(ahead.Helpers(), 0); }
    for (int i = 1; i <= n; ++i) {
        SCOPED_TRACE(i);
        const TImagePage p = ahead.Take(i);
        const TImagePage plain = again->Page(i);
        EXPECT_TRUE(p.Mono.Bits.empty());
        EXPECT_EQ(p.Mono.Width, plain.Mono.Width);
        EXPECT_EQ(p.Mono.Height, plain.Mono.Height);
        EXPECT_EQ(p.G4, EncodeG4(plain.Mono));
    }
}

TEST(PagesAhead, TiffPagesAreMadeWhereTheyAreWritten) {
    kvtest::TempDir dir;
    const std::string apf = (dir.path() / "fax.apf").string();
    const std::string g4 = (dir.path() / "g4.tif").string();
    const std::string raw = (dir.path() / "raw.tif").string();
    kvtest::makeApf(apf, 3, false, 100);
    ASSERT_TRUE(UnpackApfToTiff(apf, g4));
    int status = -1;
    kvtest::runCommand("tiffcp -c none '" + g4 + "' '" + raw + "'", &status);
    ASSERT_EQ(status, 0);
    // Stored Group 4 strips need no work, and a TIFF page may be a large colour picture.
    EXPECT_EQ(OpenTiffPages(g4)->Reopen(), nullptr);
    EXPECT_EQ(OpenTiffPages(raw)->Reopen(), nullptr);
    auto fromRaw = OpenTiffPages(raw);
    auto fromG4 = OpenTiffPages(g4);
    TPagesAhead ahead(*fromRaw, coded);
    EXPECT_EQ(ahead.Helpers(), 0);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(ahead.Take(i).G4, fromG4->CodedPage(i).G4) << i;
}

TEST(PagesAhead, AFailingPageFailsAtItsTurnAndTheOthersArrive) {
    kvtest::TempDir dir;
    const std::string apf = (dir.path() / "fax.apf").string();
    const int n = 9;
    kvtest::makeApf(apf, n, false, 60);
    auto pages = OpenApfPages(apf);
    TPagesAhead ahead(*pages, [](TImagePages& from, int i) {
        if (i == 4 || i == 7) throw std::runtime_error("page " + std::to_string(i) + " is damaged");
        return coded(from, i);
    });
    for (int i = 1; i <= n; ++i) {
        if (i == 4 || i == 7) {
            try {
                ahead.Take(i);
                ADD_FAILURE() << "page " << i << " arrived";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "page " + std::to_string(i) + " is damaged");
            }
        } else {
            EXPECT_FALSE(ahead.Take(i).G4.empty()) << i;
        }
    }
}

TEST(PagesAhead, StoppingEarlyAndSideBySideConversions) {
    kvtest::TempDir dir;
    const std::string apf = (dir.path() / "fax.apf").string();
    const int n = 40;
    kvtest::makeApf(apf, 2, false, 100);
    auto pages = OpenApfPages(apf);
    std::atomic<int> prepared{0};
    // A source that looks long: helpers run far ahead of a caller that takes one page.
    struct Long : TImagePages {
        explicit Long(std::string f) : file(std::move(f)), inner(OpenApfPages(file)) {}
        int PageCount() const override { return 40; }
        TImagePage Page(int i) override { return inner->Page((i - 1) % 2 + 1); }
        std::unique_ptr<TImagePages> Reopen() const override { return std::make_unique<Long>(file); }
        std::string file;
        std::unique_ptr<TImagePages> inner;
    };
    Long source(apf);
    auto prepare = [&](TImagePages& from, int i) {
        ++prepared;
        return coded(from, i);
    };
    {
        TPagesAhead first(source, prepare);
        TPagesAhead second(source, prepare);
        // Together they use at most one helper per core besides the caller's.
        EXPECT_LE(first.Helpers() + second.Helpers(), std::max(0, cores() - 1));
        EXPECT_FALSE(first.Take(1).G4.empty());
        EXPECT_FALSE(second.Take(1).G4.empty());
    }  // both stop here, most pages never asked for
    EXPECT_LT(prepared.load(), 2 * n);
    // Their helpers are free again.
    TPagesAhead later(source, prepare);
    if (cores() > 1) { EXPECT_GT(later.Helpers(), 0); }
    for (int i = 1; i <= n; ++i) EXPECT_FALSE(later.Take(i).G4.empty()) << i;
}
