// Leaks that are not ours: fontconfig keeps caches for the life of the process, and Qt's offscreen
// platform loads it. Read by LeakSanitizer when the tests run under AddressSanitizer.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
