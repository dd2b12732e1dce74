#include "watcher/follow/attach.hpp"

namespace brindlex::watcher {

void attach_forever_run(LogWatcher&, const AttachRequest&, std::uint64_t) {}

std::uint64_t attach_key(LogWatcher&, const AttachRequest&, std::uint64_t start) { return start; }

std::uint64_t attach_instance(LogWatcher&, const AttachRequest&, std::uint64_t start) { return start; }

}  // namespace brindlex::watcher
