#include "watcher/state_machine.hpp"

namespace brindlex::watcher {

LineOutcome handle_session_line(WatchContext&, const SessionLine&) { return LineOutcome::Continue; }

}  // namespace brindlex::watcher
