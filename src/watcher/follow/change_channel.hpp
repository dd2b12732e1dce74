// The change message from the poll thread to the read loop, and the
// channel that carries it (core's unbounded channel).
#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/sync.hpp"

namespace brindlex::watcher {

enum class ChangeKind { Modify, Create, Other };

struct LogChangeEvent {
    ChangeKind kind = ChangeKind::Modify;
    std::vector<std::filesystem::path> paths;

    friend bool operator==(const LogChangeEvent&, const LogChangeEvent&) = default;
};

using ChangeChannel = Channel<LogChangeEvent>;
using ChangeSender = ChangeChannel::Sender;
using ChangeReceiver = ChangeChannel::Receiver;

// The file that a relog carried the session to: set by the poll thread,
// taken by the read loop of the same start.
using RelogCarryTarget = Shared<std::optional<std::filesystem::path>>;

// A new channel: its first sending end and its receiving end.
inline std::pair<ChangeSender, ChangeReceiver> make_change_channel() { return ChangeChannel::make(); }

}  // namespace brindlex::watcher
