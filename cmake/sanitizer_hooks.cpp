// Default options of the sanitizer runtimes, compiled into every program of a sanitizer
// build (tests, fuzz targets, qv-run), so that ctest, test discovery and a developer's own
// run all behave alike without environment variables. ASAN_OPTIONS, UBSAN_OPTIONS and
// LSAN_OPTIONS still override these.
//
// Leak suppressions name system libraries only: a leak in our own code always fails.

extern "C" {

const char* __asan_default_options() {
  // Leaks are checked at exit; a fault aborts with a report rather than continuing.
  return "detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=0";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

const char* __lsan_default_suppressions() {
  return
      // OpenSSL allocates per-thread error and random state on a thread's first call and
      // frees it only from its own exit handler, after LeakSanitizer has looked.
      "leak:libcrypto.so\n"
      "leak:libssl.so\n";
}

}  // extern "C"
