// faxcall: one fax through the send or receive component on a modem device (a tty or an
// emulated modem's pseudo-terminal). Prints every status report and the result, and
// exits non-zero when the fax failed. Serves the demo, the tests and trying a real modem.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fax/imaging/converter.h"
#include "fax/format/faxcodes.h"
#include "fax/protocol/faxcomponents.h"
#include "fax/imaging/faxconvfuncs.h"
#include "fax/imaging/imageinputs.h"
#include "platform/evl.h"
#include "platform/ttyport.h"

using namespace kv;
using namespace kv::fax;

namespace {

// SIGINT and SIGTERM cancel the call, so that the work folder goes on this path too.
volatile std::sig_atomic_t gStop = 0;
// Only sets the flag, because little else is allowed inside a signal handler. The wait predicates
// in main read it, and the cancelling itself happens there, outside the handler. The flag is never
// cleared, so a signal that arrives while documents are still being converted also counts once the
// wait begins.
void onStopSignal(int) { gStop = 1; }

// Goes to stderr, so that stdout carries only the report lines that a calling script may parse.
void usage() {
    std::fprintf(stderr,
                 "usage: faxcall --device PATH [--class 1|2|2.0|detect] [--station ID] [--bps N] [--timeout SECS]\n"
                 "               [--soft-flow]\n"
                 "               send --number N [--header TEXT] [--cover FILE] [--attempts N] [--retry-wait SECS] FILE...\n"
                 "       faxcall --device PATH [options] receive --dir DIR [--rings N] [--tiff]\n"
                 "FILE is an APF file, a text file (.txt) or a TIFF file (.tif, .tiff; every page, at its\n"
                 "own vertical resolution). --soft-flow: XON/XOFF flow control during the call.\n");
}

std::string lower(std::string s) {
    // The cast to unsigned char is required: where char is signed, a byte such as 0xC4 would reach
    // tolower as -60, which is undefined behaviour.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A document as APF: APF files as they are, text and TIFF converted into `work`. A TIFF
// goes the way the server takes TIFF documents (every page, any compression), keeping
// its vertical resolution.
std::string toApf(const std::string& file, const std::filesystem::path& work, int index) {
    // Lower-cased so that SCAN.TIF and scan.tif take the same branch. Only the extension decides
    // the type, the content is not looked at.
    std::string ext = lower(std::filesystem::path(file).extension().string());
    // The caller's own path comes back, not a copy in `work`, so removing the work folder later
    // leaves the user's file alone.
    if (ext == ".apf") return file;
    // The index keeps outputs apart: a/letter.txt and b/letter.txt given as the first two files
    // become doc0.apf and doc1.apf.
    std::string out = (work / ("doc" + std::to_string(index) + ".apf")).string();
    if (ext == ".tif" || ext == ".tiff") {
        // Caught here rather than in main so that the message can name the file. An empty return
        // means failure, already reported, and main then gives up the whole call.
        try {
            ConvertImageToApf(file, out, work.string(), true);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "faxcall: cannot convert %s: %s\n", file.c_str(), e.what());
            return {};
        }
        return out;
    }
    // Every other extension, or none at all, is treated as text.
    auto rec = InitTextConverter();
    int rc = ConvertDocument(*rec, file, out);
    if (rc != 0) {
        std::fprintf(stderr, "faxcall: cannot convert %s: %d %s\n", file.c_str(), rc, LookupErrorText(rc).c_str());
        return {};
    }
    return out;
}

// What a progress code says: its text, or for the Class 1 steps (which have none) what
// the step is.
std::string statusText(int code) {
    // Indexed by distance from fpC1RingSeen, so the order must follow the numeric order of the
    // fpC1 codes, with one entry for each code up to fpC1Hangup. A code added inside that range
    // needs its text at the same position, otherwise later texts shift or the index runs past the
    // end.
    static const char* const steps[] = {
        "Ring seen",                  "Training check starts",       "Training check done",
        "Sending confirmation to receive", "Sending message confirmation", "Getting page confirmation",
        "Sending failure to train",   "Sending called-station ID",   "Sending capabilities",
        "Page written",               "Sending disconnect",          "Waiting for confirmation to receive",
        "Waiting for disconnect",     "Sending transmitting-station ID", "Hanging up",
    };
    if (code >= fpC1RingSeen && code <= fpC1Hangup) return steps[code - fpC1RingSeen];
    return LookupErrorText(code);
}

}  // namespace

int main(int argc, char** argv) {
    std::string device, mode, number, header, cover, dir, station = "FAXCALL";
    TFaxClass cls = fcClass1;
    // `retryWait` and `timeout` are in seconds. The timeout covers the whole session, not one
    // attempt: with 5 attempts and a retry wait of 60, the four pauses alone can use 240 of the
    // default 300.
    int bps = 14400, rings = 1, attempts = 1, retryWait = 10, timeout = 300;
    bool tiff = false, softFlow = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Captures `i` by reference and moves it on, so the loop does not see the value as an
        // argument of its own. For "--bps 9600" it returns "9600" and the loop goes on with what
        // follows. An option that ends the command line without its value exits with 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--device") device = next();
        else if (a == "--class") {
            std::string c = next();
            // Any value other than 1, 2 or 2.0 selects detection.
            cls = c == "1" ? fcClass1 : c == "2" ? fcClass2 : c == "2.0" ? fcClass2_0 : fcDetect;
        } else if (a == "--station") station = next();
        else if (a == "--bps") bps = std::atoi(next().c_str());
        else if (a == "--timeout") timeout = std::atoi(next().c_str());
        else if (a == "--number") number = next();
        else if (a == "--header") header = next();
        else if (a == "--cover") cover = next();
        else if (a == "--attempts") attempts = std::atoi(next().c_str());
        else if (a == "--retry-wait") retryWait = std::atoi(next().c_str());
        else if (a == "--dir") dir = next();
        else if (a == "--rings") rings = std::atoi(next().c_str());
        else if (a == "--tiff") tiff = true;
        else if (a == "--soft-flow") softFlow = true;
        else if (a == "send" || a == "receive") mode = a;
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] != '-' && mode == "send") files.push_back(a);
        else {
            usage();
            return 2;
        }
    }
    if (device.empty() || mode.empty() || (mode == "send" && (number.empty() || files.empty())) ||
        (mode == "receive" && dir.empty())) {
        usage();
        return 2;
    }

    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    // The loop and port are declared outside the try block and so outlive the fax component, which
    // uses both and is destroyed at the end of its branch. The same goes for `finished` and
    // `result`, which the callbacks below hold by reference.
    evl::EventLoop loop;
    faxport::TtyPort port;
    port.setDevicePath(device);
    bool finished = false;
    int result = 0;
    // The callbacks take the common base class, so one set serves both the sending and the
    // receiving component.
    auto printStatus = [&](TFxCustomAbstractFax& cp, bool first, bool last) {
        int p = cp.GetFaxProgress();
        std::string text = statusText(p);
        std::printf("%s status %d %s page %d/%d bytes %ld%s%s\n", mode.c_str(), p, text.c_str(), cp.GetCurrentPage(),
                    cp.GetTotalPages(), cp.GetBytesTransferred(), first ? " (first)" : "", last ? " (last)" : "");
        // Flushed at once because stdout is block-buffered when it goes to a pipe or file, and a
        // reader there would otherwise get the progress late.
        std::fflush(stdout);
    };
    // Setting `finished` is what ends the waits below; `result` keeps the code for the exit
    // status, with 0 as success.
    auto onFinish = [&](TFxCustomAbstractFax& cp, int code) {
        std::printf("%s result %d %s remote \"%s\" %d bps\n", mode.c_str(), code, LookupErrorText(code).c_str(),
                    cp.GetRemoteID().c_str(), cp.GetSessionBPS());
        std::fflush(stdout);
        result = code;
        finished = true;
    };
    auto onError = [&](TFxCustomAbstractFax&, int code) {
        std::printf("%s error %d %s\n", mode.c_str(), code, LookupErrorText(code).c_str());
    };
    auto onLog = [&](TFxCustomAbstractFax& cp, int code) {
        std::printf("%s log %d%s%s\n", mode.c_str(), code, cp.FaxFile().empty() ? "" : " ", cp.FaxFile().c_str());
        // The TIFF is written next to the received file, with only the extension changed: in/x.apf
        // gives in/x.tif. A conversion can succeed and still report something in `lost`, hence the
        // separate line. A failed one is printed but leaves `result` as it is.
        if (code == lcReceiveOk && tiff) {
            std::string apf = cp.FaxFile();
            std::string tif = std::filesystem::path(apf).replace_extension(".tif").string();
            std::string lost;
            if (UnpackApfToTiffWithError(apf, tif, lost)) {
                std::printf("%s tiff %s\n", mode.c_str(), tif.c_str());
                if (!lost.empty()) std::printf("%s tiff page left out %s\n", mode.c_str(), lost.c_str());
            } else {
                std::printf("%s tiff failed %s\n", mode.c_str(), tif.c_str());
            }
        }
        std::fflush(stdout);
    };

    std::filesystem::path work;
    try {
        if (mode == "send") {
            std::string tmpl = (std::filesystem::temp_directory_path() / "faxcallXXXXXX").string();
            // mkdtemp replaces the X's in place, so it needs the writable buffer. `work` is set
            // only after it succeeds, which means the cleanup at the end removes only a folder
            // created here.
            if (!mkdtemp(tmpl.data())) throw std::runtime_error("no temp folder");
            work = tmpl;
            TFxSendFax fax(loop);
            fax.SetComPort(&port);
            fax.SetFaxClass(cls);
            fax.SetStationID(station);
            fax.SetDesiredBPS(bps);
            fax.SetHeaderLine(header);
            fax.SetDialAttempts(attempts);
            fax.SetDialRetryWait(retryWait);
            fax.SetAbortNoConnect(true);
            fax.PhoneNumber = number;
            fax.CoverFile = cover;
            fax.FaxFileList.clear();
            fax.SetSoftwareFlow(softFlow);
            for (size_t k = 0; k < files.size(); ++k) {
                std::string apf = toApf(files[k], work, static_cast<int>(k));
                // One document that cannot be converted stops everything before dialling, so a fax
                // never goes out with part of its files.
                if (apf.empty()) throw std::runtime_error("no fax sent");
                fax.FaxFileList.push_back(apf);
            }
            fax.OnFaxStatus = printStatus;
            fax.OnFaxFinish = onFinish;
            fax.OnFaxError = onError;
            fax.OnFaxLog = onLog;
            fax.StartSendSession();
            // Ends on the finish callback, a stop signal or the timeout, whichever comes first.
            loop.waitUntil([&] { return finished || gStop; }, std::chrono::seconds(timeout));
            if (!finished) {
                // After a signal or timeout the loop has to keep running for the cancelled session
                // to deliver its finish callback. This second wait ignores gStop, which may
                // already be set and would end it at once, and is limited to 15 seconds.
                fax.CancelSession();
                loop.waitUntil([&] { return finished; }, std::chrono::seconds(15));
            }
        } else {
            std::filesystem::create_directories(dir);
            TFxReceiveFax fax(loop);
            fax.SetComPort(&port);
            fax.SetFaxClass(cls);
            fax.SetStationID(station);
            fax.SetDesiredBPS(bps);
            fax.SetAnswerOnRing(rings);
            fax.SetSoftwareFlow(softFlow);
            fax.SetOneFax(true);
            fax.SetExitOnError(true);
            fax.SetDestinationDir(std::filesystem::absolute(dir).string());
            fax.OnFaxStatus = printStatus;
            fax.OnFaxFinish = onFinish;
            fax.OnFaxError = onError;
            fax.OnFaxLog = onLog;
            fax.StartReceiveSession();
            loop.waitUntil([&] { return finished || gStop; }, std::chrono::seconds(timeout));
            if (!finished) {
                fax.CancelSession();
                loop.waitUntil([&] { return finished; }, std::chrono::seconds(15));
            }
        }
    } catch (const EAPDException& e) {
        std::fprintf(stderr, "faxcall: %s (%d)\n", e.what(), e.ErrorCode());
        // An exception without a code becomes -1, since 0 would count as success.
        result = e.ErrorCode() ? e.ErrorCode() : -1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "faxcall: %s\n", e.what());
        result = -1;
    }
    // Reached after normal ends and caught exceptions alike, with the component already destroyed.
    // `work` stays empty in receive mode. The error_code overload keeps a failed removal from
    // throwing outside the try block.
    if (!work.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
    }
    // No finish callback came, even after cancelling. An exception has already set a non-zero
    // result, so it is not reported as a timeout too.
    if (!finished && result == 0) {
        std::printf("%s result timeout\n", mode.c_str());
        result = -6006;
    }
    // Reduced to 0 or 1 because an exit status keeps only the low 8 bits: -6006 would show as 138,
    // and a multiple of 256 as 0, which reads as success. Usage errors exit with 2.
    return result == 0 ? 0 : 1;
}
