// libzip, opened on first use: the zipped documents and archives reach it through this
// table, so a program that stores or reads no zipped data does not load it (nor the
// compression and crypto libraries behind it) at its start.
#pragma once

#include <zip.h>

#include "platform/lazylib.h"

#define KV_ZIP_FUNCTIONS(X) \
    X(zip_close) X(zip_discard) X(zip_error_code_zip) X(zip_error_fini) X(zip_error_init) \
    X(zip_error_init_with_code) X(zip_error_strerror) X(zip_fclose) X(zip_file_add) \
    X(zip_file_strerror) X(zip_fopen_index) X(zip_fread) X(zip_get_error) X(zip_get_name) \
    X(zip_get_num_entries) X(zip_open) X(zip_open_from_source) X(zip_set_file_compression) \
    X(zip_source_buffer_create) X(zip_source_file) X(zip_source_free) X(zip_stat_index) \
    X(zip_stat_init) X(zip_strerror)

namespace kv {

struct TZipLib {
    KV_ZIP_FUNCTIONS(KV_LAZY_ENTRY)
};

// The table, loading libzip at the first call (thread-safe). Raises ELibraryUnavailable
// when the library cannot be loaded; a later call tries again.
const TZipLib& Zip();

}  // namespace kv
