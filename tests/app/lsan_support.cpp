// The system's font library keeps caches it never frees; LeakSanitizer would report them at the
// exit of every test that draws text. Our own leaks are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
