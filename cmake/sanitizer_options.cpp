// Linked into every test executable: the sanitizers read these before main, and the environment
// variables of the same names still override them. Unused in builds without sanitizers.
#define QUILLMERE_SANITIZER_DEFAULTS(name, text) \
  extern "C" __attribute__((visibility("default"), used)) const char* name() { return text; }

QUILLMERE_SANITIZER_DEFAULTS(__asan_default_options,
                             "detect_leaks=1:check_initialization_order=1:strict_init_order=1")
QUILLMERE_SANITIZER_DEFAULTS(__ubsan_default_options, "print_stacktrace=1:halt_on_error=1")
QUILLMERE_SANITIZER_DEFAULTS(__tsan_default_options, "halt_on_error=1:second_deadlock_stack=1")
// The font library keeps its configuration caches for the life of the process on purpose; the
// window tests would otherwise report them as leaks.
QUILLMERE_SANITIZER_DEFAULTS(__lsan_default_suppressions, "leak:libfontconfig.so\n")
// Qt's own locks are futex calls that ThreadSanitizer cannot see, so a signal handed to another
// thread's event queue looks unsynchronised; our own code gets no such pass.
QUILLMERE_SANITIZER_DEFAULTS(__tsan_default_suppressions, "race:libQt5Core.so\n")
