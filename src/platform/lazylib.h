// Shared libraries opened on first use instead of at the program's start. A tool that
// converts one file or makes one call must not pay, every time it starts, for mapping and
// relocating the image and font libraries that only some of its runs touch; the parts
// that use such a library reach it through a table of its functions filled here.
#pragma once

#include <stdexcept>

namespace kv {

// A library that cannot be opened, or that lacks a function we call.
class ELibraryUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The handle of the shared library `soname`, opened now (later calls get the same
// handle). Raises ELibraryUnavailable with the loader's message.
void* OpenSharedLibrary(const char* soname);
// The address of `symbol` in the library of `handle` or in the libraries it depends on.
// Raises ELibraryUnavailable naming the symbol and `soname`.
void* SharedLibrarySymbol(void* handle, const char* soname, const char* symbol);

}  // namespace kv

// Tables of functions: a member per function, named and typed as the function itself, so
// a call reads as the library's own (`Tiff().TIFFClose(t)`).
#define KV_LAZY_ENTRY(fn) decltype(&::fn) fn = nullptr;
// Fills one member of `table` from `handle` (the library `soname`).
#define KV_LAZY_RESOLVE(fn) \
    table.fn = reinterpret_cast<decltype(&::fn)>(::kv::SharedLibrarySymbol(handle, soname, #fn));
// Defines `const Type& accessor()`: the table of `FUNCTIONS`, filled from the library
// `sonameValue` when it is first asked for.
#define KV_LAZY_TABLE(Type, accessor, sonameValue, FUNCTIONS)   \
    const Type& accessor() {                                    \
        static const Type lib = [] {                            \
            const char* soname = sonameValue;                   \
            void* handle = ::kv::OpenSharedLibrary(soname);     \
            Type table;                                         \
            FUNCTIONS(KV_LAZY_RESOLVE)                          \
            return table;                                       \
        }();                                                    \
        return lib;                                             \
    }
