/*
 * Checks how a channel answers when it has room, is full or has lost its receiver. The messages
 * are move-only pointers, so a null or non-null pointer after a send shows who owns the message.
 */
#include "core/channel.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace brindlex {
namespace {

using IntChannel = Channel<std::unique_ptr<int>>;

TEST(BoundedChannel, HoldsItsCapacityAndTellsFullFromClosed) {
    auto [sender, receiver] = IntChannel::make_bounded(2);
    auto one = std::make_unique<int>(1);
    EXPECT_EQ(sender.try_send(std::move(one)), IntChannel::SendStatus::Sent);
    EXPECT_EQ(one, nullptr);
    EXPECT_TRUE(sender.send(std::make_unique<int>(2)));

    // A refused message stays with the caller.
    auto three = std::make_unique<int>(3);
    // std::move is only a cast, so a refused send can leave the pointer set, and the same message
    // is sent again below once there is room.
    EXPECT_EQ(sender.try_send(std::move(three)), IntChannel::SendStatus::Full);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(*three, 3);
    EXPECT_FALSE(sender.send(std::make_unique<int>(4)));

    // Receiving makes room again, in order.
    EXPECT_EQ(**receiver.try_receive(), 1);
    EXPECT_EQ(sender.try_send(std::move(three)), IntChannel::SendStatus::Sent);
    EXPECT_EQ(**receiver.try_receive(), 2);
    EXPECT_EQ(**receiver.try_receive(), 3);

    // Gone receiver: closed, also when the channel was full.
    EXPECT_TRUE(sender.send(std::make_unique<int>(5)));
    // Fills both places again, so the Closed expected below has to win over Full.
    EXPECT_TRUE(sender.send(std::make_unique<int>(6)));
    { IntChannel::Receiver gone = std::move(receiver); }
    auto seven = std::make_unique<int>(7);
    EXPECT_EQ(sender.try_send(std::move(seven)), IntChannel::SendStatus::Closed);
    EXPECT_NE(seven, nullptr);
    // A default-made sender has no channel behind it and answers Closed too.
    EXPECT_EQ(IntChannel::Sender().try_send(std::move(seven)), IntChannel::SendStatus::Closed);
}

TEST(BoundedChannel, AnUnboundedChannelNeverFills) {
    auto [sender, receiver] = IntChannel::make();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(sender.try_send(std::make_unique<int>(i)), IntChannel::SendStatus::Sent);
    EXPECT_EQ(**receiver.try_receive(), 0);
}

}  // namespace
}  // namespace brindlex
