// The live log feed: follows one WoW Forever combat log for the live pull
// thread. Every turn reads what the file gained, hands each complete line
// to the pull cutter and hands back the finished pulls that are to be sent.
// It notices a file that shrinks, is replaced, disappears or is followed by
// a newer log, and closes the pull in progress each time. A log that was
// already written when the feed switched to it is history: its old pulls
// are read but not handed out.
//
// Owned by the live thread alone; no lock, no logging, no failure outward.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "forever_live/cutter.hpp"

namespace brindlex::forever_live {

// A pull handed out for sending.
struct ReadyPull {
    std::optional<std::int64_t> group_size;
    PullBytes bytes;  // prefix and lines, each with its newline
    std::string ended_by;
    bool owners_lost = false;
    bool overflowed = false;
};

// A pull ready for the sender: `body` is the gzip of its bytes, absent when
// they were empty, overflowed, or compressed to more than 16 MiB.
struct SendablePull {
    std::optional<std::int64_t> group_size;
    std::string ended_by;
    std::optional<std::string> body;
    bool owners_lost = false;
};

inline constexpr std::uint64_t kLineLimit = 4'194'312;         // 4 MiB + 8, newline included
inline constexpr std::uint64_t kMaxReadBytes = 8'388'608;      // one read
inline constexpr std::uint64_t kMaxTurnBytes = 67'108'864;     // one turn
inline constexpr std::int64_t kIdleCloseMs = 300'000;
inline constexpr std::size_t kMaxBodyBytes = 16'777'216;       // 16 MiB
inline constexpr std::size_t kHeadBytes = 64;

using FileHead = std::array<char, kHeadBytes>;

class ForeverFeed {
public:
    // `clock` gives the wall time at a switch (the history rule);
    // `local_zone` reads the times of lines without an offset.
    ForeverFeed(const Clock& clock, std::shared_ptr<const LocalZone> local_zone);
    ForeverFeed(const ForeverFeed&) = delete;
    ForeverFeed& operator=(const ForeverFeed&) = delete;

    // Names the file to follow: with no current file the feed switches at
    // once; the current file's path cancels a pending switch; another path
    // becomes the pending file, taken once the current one is read to its end.
    void follow_log(const std::filesystem::path& path);

    // One turn at `now_ms` (Unix ms): appends the pulls to send, in the
    // order they were cut; true when the file still has unread bytes or the
    // turn has just switched to a pending file.
    bool feed_turn(std::int64_t now_ms, std::vector<ReadyPull>& out);

    // Closes the open pull ("session-end"), hands out what is to be sent and
    // forgets the file.
    void end_feed_session(std::vector<ReadyPull>& out);

    const std::optional<std::int64_t>& last_line_read_ms() const { return last_line_read_ms_; }
    const std::optional<std::filesystem::path>& current_file() const { return current_file_; }
    const std::optional<std::filesystem::path>& pending_file() const { return pending_file_; }
    const PullCutter& cutter() const { return cutter_; }
    bool live() const { return live_; }
    std::uint64_t position() const { return position_; }
    std::uint64_t catch_up_size() const { return catch_up_size_; }
    std::uint32_t first_live_number() const { return first_live_number_; }

private:
    enum class Read { Done, Gone, Failed };

    void feed_switch(const std::filesystem::path& path);
    void feed_restart(CutReason reason);
    void clear_line();
    // Makes the feed live once `offset` has reached the end of the history.
    void go_live_at(std::uint64_t offset);
    void forget_gone_file();
    Read read_turn(std::int64_t now_ms, bool& more);
    void hand_line(std::optional<std::string_view> text, std::uint64_t line_start, std::int64_t now_ms);
    void drain_cut_pulls(std::vector<ReadyPull>& out);
    // A buffer of at least `size` bytes for this turn's reads.
    char* read_buffer(std::size_t size);

    const Clock* clock_;
    PullCutter cutter_;
    std::optional<std::int64_t> last_line_read_ms_;
    std::string line_buffer_;
    std::uint64_t line_length_ = 0;
    std::uint64_t line_limit_ = kLineLimit;
    bool discarding_ = false;
    std::vector<CutPull> cut_queue_;
    std::optional<std::filesystem::path> current_file_;
    std::optional<std::filesystem::path> pending_file_;
    std::optional<FileHead> head_;
    bool live_ = false;
    std::uint32_t first_live_number_ = 0;
    std::optional<WallTime> started_at_;
    std::uint64_t position_ = 0;
    std::uint64_t catch_up_size_ = 0;
    std::unique_ptr<char[]> read_buffer_;
    std::size_t read_buffer_size_ = 0;
};

// The gzip step: compresses the pull's bytes at level 6.
SendablePull gzip_ready_pull(const ReadyPull& pull);

}  // namespace brindlex::forever_live
