// Built into every executable of the ASan + UBSan build (CORVANE_SANITIZE).
//
// intercept_tls_get_addr=0: the leak checker then does not track the
// dynamic TLS blocks of libraries loaded with dlopen (libdw, libsystemd).
// With glibc 2.36 the runtime of GCC 12 records a bogus block for such a
// library (a start near address zero and a size of many gigabytes), and its
// stop-the-world thread now and then crashes scanning it at exit ("Tracer
// caught signal 11"), failing a test whose body passed. Without the
// tracking, a pointer held only in such a block is not a root: that can
// only add a leak report, never hide one.
extern "C" __attribute__((visibility("default"), used)) const char*
__asan_default_options() {
  return "intercept_tls_get_addr=0";
}
