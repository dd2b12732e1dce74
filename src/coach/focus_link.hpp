// Tonight's focus as the replay library's removals reach it: its lock, its
// reconciled load and its evaluation of other recordings, behind the
// library's own interface (replay/focus_protection.hpp). Start-up hands it to
// the retention and to the library's removal commands.
#pragma once

#include "replay/focus_protection.hpp"

namespace brindlex::coach {

replay::CoachFocusLink coach_focus_link();

}  // namespace brindlex::coach
