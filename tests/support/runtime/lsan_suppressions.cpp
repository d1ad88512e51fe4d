// Leaks the leak checker must not count, compiled into every test program: caches that
// libraries keep for the whole process. fontconfig never frees its font cache.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
