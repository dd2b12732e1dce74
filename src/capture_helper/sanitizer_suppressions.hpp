// Under LeakSanitizer: GLib's library constructor keeps its first block of
// quarks in a place the leak checker does not see as reachable, and every
// process that loads GLib (the helper, and the tests that decode its video)
// would end reporting it. Included once per program.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRINDLEX_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BRINDLEX_LEAK_CHECKED 1
#endif

#ifdef BRINDLEX_LEAK_CHECKED
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
#endif
