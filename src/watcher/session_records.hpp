// The session records the watcher keeps. The capture session binding is the
// capture side's record (it lies below the watcher, which hands bindings to
// it); the watcher names it here.
#pragma once

#include "capture/capture_session_binding.hpp"

namespace brindlex::watcher {

using capture::CaptureSessionBinding;
using capture::CaptureSessionBindingState;

}  // namespace brindlex::watcher
