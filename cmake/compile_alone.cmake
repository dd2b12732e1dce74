# Sources compiled on their own, out of the unity batches (CMakeLists.txt):
# each brings into its namespace a name or a using-directive that its
# neighbours in a batch would see (client_events.cpp opens client_event;
# session_end.cpp and encounter_uploads.cpp each keep a Settings copy and its
# reader; the three tests' fixtures share names with other tests of their
# program; utf8.cpp alone needs simdjson's header of 30,000 lines; the
# capture helper's two X11 sources include Xlib, whose macros (Status, Bool,
# None) would rewrite their neighbours). A new
# clash shows as a compile error naming both definitions: rename the
# file-local name after its file, or list the file here.
brindlex_compile_alone(
  src/capture_helper/game_window.cpp
  src/capture_helper/window_capture.cpp
  src/core/utf8.cpp
  src/session/session_end.cpp
  src/state/client_events.cpp
  tests/coaching/replay_coaching_test.cpp
  tests/watcher/sessions/forever_runs_test.cpp
  tests/watcher/sessions/held_return_test.cpp
)
