// Shared libraries opened on first use; see lazylib.h.
#include "platform/lazylib.h"

#include <dlfcn.h>

#include <string>

namespace kv {

void* OpenSharedLibrary(const char* soname) {
    // Never closed: the libraries behind these tables start threads and keep caches that
    // outlive any one caller. Bound lazily, as at a program's start: binding every call of
    // the libraries behind (the C++ runtime of the TIFF codecs among them) costs more than
    // a short conversion.
    void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw ELibraryUnavailable(std::string("cannot load ") + soname + (why ? std::string(": ") + why : ""));
    }
    return handle;
}

void* SharedLibrarySymbol(void* handle, const char* soname, const char* symbol) {
    ::dlerror();
    void* p = ::dlsym(handle, symbol);
    if (!p) throw ELibraryUnavailable(std::string(soname) + " has no " + symbol);
    return p;
}

}  // namespace kv
