/*
 * Follows a command from its name to its single answer: the table that maps names to handlers and
 * modes, the reading of arguments through CommandContext, the Responder that carries the answer,
 * and the Dispatcher that picks the thread. The Dispatcher tests build their own table, put
 * handlers under real command names and only then hand calls to the dispatcher. Handlers and
 * answer callbacks may run on other threads and write to locals of the test by reference, so
 * results are read after a promise says that the answers are in. What the handlers capture is
 * declared ahead of the Runtime and therefore outlives it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <set>
#include <thread>

#include "state/commands.hpp"
#include "support/command_fixture.hpp"

using namespace brindlex;
using namespace brindlex::app;

namespace {

// Gives the text of a failed answer: a string error comes back bare, other JSON is dumped. A
// successful answer records a failure but does not end the test, and the early return keeps
// error() from being called on a result that holds a value.
std::string error_text(const CommandResult& r) {
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) return {};
    return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
}

}  // namespace

TEST(CommandTable, HoldsEveryCommandWithItsWayToRun) {
    CommandTable table;
    EXPECT_EQ(table.size(), 66u);
    std::size_t sync = 0, serial = 0, constant = 0, async = 0;
    for (const auto& info : command_list()) {
        ASSERT_NE(table.find(info.name), nullptr) << info.name;
        sync += info.mode == CommandMode::Sync;
        serial += info.mode == CommandMode::Serial;
        constant += info.mode == CommandMode::Constant;
        async += info.mode == CommandMode::Async;
    }
    // 60 + 1 + 4 + 1 gives the 66 entries checked above, so adding a command or moving one to
    // another mode means changing the numbers here.
    EXPECT_EQ(async, 60u);
    EXPECT_EQ(sync, 1u);
    EXPECT_EQ(serial, 4u);
    EXPECT_EQ(constant, 1u);
    EXPECT_EQ(table.find("take_pending_replay_open_target")->mode, CommandMode::Sync);
    // They may wait for the capture thread: never on the main thread.
    for (auto name : {"capture_status", "recording_readiness"}) {
        EXPECT_EQ(table.find(name)->mode, CommandMode::Async) << name;
    }
    // These four names account for the four Serial entries counted above.
    for (auto name : {"list_recordings", "recording_storage_summary", "set_recording_pinned", "load_recording"}) {
        EXPECT_EQ(table.find(name)->mode, CommandMode::Serial) << name;
    }
    EXPECT_TRUE(table.unknown_registrations().empty());
    // A name the table does not know is noted, not added: both spellings are listed in the order
    // they were registered, and find still gives null. The second differs from get_settings in one
    // capital letter, so names are matched by exact case.
    table.set_handler("get_setings", nullptr);
    table.set_handler("Get_settings", nullptr);
    EXPECT_EQ(table.unknown_registrations(), (std::vector<std::string>{"get_setings", "Get_settings"}));
    EXPECT_EQ(table.find("get_setings"), nullptr);
}

// GoogleTest builds a new fixture object for each test, so no test sees what another did to its
// app.
class DispatchTest : public ::testing::Test {
protected:
    test::CommandFixture app;
};

TEST_F(DispatchTest, UnknownNamesAreNotFoundCaseSensitively) {
    // Near misses of real names, among them an empty one and one with a trailing space. The name
    // is echoed untrimmed, so the empty one leaves two spaces in the message.
    for (const char* name : {"Update_setting", "nope", "", "is_dev_mode "}) {
        EXPECT_EQ(error_text(app.call(name)), fmt::format("Command {} not found", name));
    }
}

TEST_F(DispatchTest, IsDevModeAnswersFalseWithOrWithoutArguments) {
    // An empty object, a key the command has no use for and a plain null must all give the same
    // answer.
    for (Json args : {Json::object(), Json{{"x", 1}}, Json(nullptr)}) {
        auto r = app.call("is_dev_mode", args);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, Json(false));
    }
}

TEST_F(DispatchTest, CommandsWithoutOwnerYetAnswerAClearError) {
    // This text differs from the one for unknown names, so a caller can tell a command without a
    // handler from a misspelt one.
    EXPECT_EQ(error_text(app.call("get_my_guilds")), "Command get_my_guilds is not available in this build yet");
}

TEST(ArgumentTaking, RefusalTextsAndOptionalArguments) {
    // The two null pointers are enough here because the test only reads arguments from the
    // context.
    auto make = [](Json args) { return CommandContext(nullptr, nullptr, "update_setting", "overlay", std::move(args)); };

    struct Case {
        Json args;
        std::string key;
        // Empty when the argument must be accepted.
        std::string expected;
    };
    // A missing key and a key that holds null are both refused, but with different texts. The
    // string "true" is accepted as a string, while the same string is refused as a boolean further
    // down.
    const Case cases[] = {
        {Json{{"key", "x"}}, "value",
         "invalid args `value` for command `update_setting`: command update_setting missing required key value"},
        {Json{{"key", nullptr}}, "key",
         "invalid args `key` for command `update_setting`: invalid type: null, expected a string"},
        {Json{{"key", "true"}}, "key", ""},
    };
    for (const auto& c : cases) {
        auto ctx = make(c.args);
        auto r = ctx.arg<std::string>(c.key);
        if (c.expected.empty()) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().get<std::string>(), c.expected);
        }
    }

    // Text is not converted to a boolean, and the surplus member "extra" does not turn up in the
    // error.
    auto ctx = CommandContext(nullptr, nullptr, "set_autostart", "overlay", Json{{"enabled", "true"}, {"extra", 1}});
    auto enabled = ctx.arg<bool>("enabled");
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error().get<std::string>(),
              "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", expected a boolean");

    auto focus = CommandContext(nullptr, nullptr, "load_coach_focus", "replay", Json::object());
    // The outer has_value says whether reading worked, the inner one whether a value was given. A
    // missing key is therefore a success that holds nothing, and an explicit null is accepted as
    // well, unlike for the plain string above.
    auto id = focus.arg<std::optional<std::string>>("recordingId");
    ASSERT_TRUE(id.has_value());
    EXPECT_FALSE(id->has_value());
    auto focus_null = CommandContext(nullptr, nullptr, "load_coach_focus", "replay", Json{{"recordingId", nullptr}});
    EXPECT_TRUE(focus_null.arg<std::optional<std::string>>("recordingId").has_value());
}

// Two calls of one asynchronous command are made to overlap: n = 1 waits for the release, n = 2
// returns at once. The expected order {2, 1} is one that a single worker could not produce, since
// it would be stuck in the first call.
TEST(Dispatcher, AnswersEachCallExactlyOnceAndAsyncCallsRunConcurrently) {
    auto table = std::make_shared<CommandTable>();
    std::mutex threads_mutex;
    std::set<std::thread::id> async_threads;
    std::optional<std::thread::id> sync_thread;
    std::promise<void> release_first;
    // Shared so that the handler can capture it by copy; a plain future can only be moved.
    auto first_released = release_first.get_future().share();
    table->set_handler("get_settings", [first_released, &threads_mutex, &async_threads](CommandContext& ctx) -> CommandResult {
        {
            std::lock_guard<std::mutex> l(threads_mutex);
            async_threads.insert(std::this_thread::get_id());
        }
        // The lock is released before this wait. If it were still held, the second call would
        // block at its own insert and could not overtake the first.
        if (ctx.args().value("n", 0) == 1) first_released.wait();
        return Json(ctx.args().value("n", 0));
    });
    table->set_handler("take_pending_replay_open_target", [&](CommandContext& ctx) -> CommandResult {
        std::lock_guard<std::mutex> l(threads_mutex);
        sync_thread = std::this_thread::get_id();
        return Json(ctx.window());
    });
    Runtime runtime;
    Dispatcher dispatcher(table, nullptr, nullptr, runtime);

    std::mutex m;
    std::vector<int> order;
    std::atomic<int> answers{0};
    std::promise<void> both;
    // Runs on whichever thread answers, so the lock guards order. The counter goes up after the
    // push, so once the loop below reads 1, the first entry is already stored.
    auto record = [&](CommandResult r) {
        std::lock_guard<std::mutex> l(m);
        order.push_back(r->get<int>());
        if (++answers == 2) both.set_value();
    };
    dispatcher.handle({"get_settings", Json{{"n", 1}}, "overlay"}, Responder(record));
    dispatcher.handle({"get_settings", Json{{"n", 2}}, "overlay"}, Responder(record));
    // The second call answers while the first still runs.
    for (int i = 0; i < 200 && answers.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release_first.set_value();
    both.get_future().wait();
    // Read without the lock: the promise is set after the second push, and waiting on its future
    // makes both pushes visible here.
    EXPECT_EQ(order, (std::vector<int>{2, 1}));

    // A synchronous command has answered before the dispatcher returns, with the caller's window.
    std::optional<CommandResult> sync_answer;
    dispatcher.handle({"take_pending_replay_open_target", Json::object(), "replay"},
                      Responder([&](CommandResult r) { sync_answer = std::move(r); }));
    // Nothing waits here, because the callback must already have run when handle returns.
    ASSERT_TRUE(sync_answer.has_value());
    // The first star opens the optional, the second the result inside it.
    EXPECT_EQ(**sync_answer, Json("replay"));
    // ... on the thread that delivered the call; the asynchronous ones on two
    // other threads (both ran at once).
    std::lock_guard<std::mutex> l(threads_mutex);
    EXPECT_EQ(sync_thread, std::this_thread::get_id());
    EXPECT_EQ(async_threads.size(), 2u);
    EXPECT_EQ(async_threads.count(std::this_thread::get_id()), 0u);
}

TEST(Responder, AnswersOnceAndNeverLeavesACallerWaiting) {
    int calls = 0;
    {
        Responder r([&](CommandResult) { ++calls; });
        r.answer(Json(1));
        r.answer(Json(2));
    }
    // Checked after the block has ended, so an extra answer from the destructor would show up as
    // 2.
    EXPECT_EQ(calls, 1);
    // Filled when the Responder in the next block is destroyed unanswered: the caller then gets an
    // error instead of silence.
    std::optional<CommandResult> dropped;
    { Responder r([&](CommandResult res) { dropped = std::move(res); }); }
    ASSERT_TRUE(dropped.has_value());
    EXPECT_FALSE(dropped->has_value());
}

// A handler that throws is answered with the failure, once, whichever way it
// runs; the dispatcher and later calls go on.
TEST(Dispatcher, AThrowingHandlerIsAnsweredOnceWithItsError) {
    auto table = std::make_shared<CommandTable>();
    // The argument "kind" picks what is thrown. A runtime_error passes its own message on as the
    // error text; an int has none, so the answer falls back to a text made from the command's
    // name, such as "Command load_recording failed".
    auto thrower = [](CommandContext& ctx) -> CommandResult {
        if (ctx.args().value("kind", "") == "std") throw std::runtime_error("disk on fire");
        throw 42;
    };
    table->set_handler("take_pending_replay_open_target", thrower);  // synchronous
    table->set_handler("get_settings", thrower);    // asynchronous
    table->set_handler("load_recording", thrower);  // serial
    Runtime runtime;
    Dispatcher dispatcher(table, nullptr, nullptr, runtime);

    struct Case {
        const char* command;
        const char* kind;
        const char* expected;
    };
    const Case cases[] = {
        {"take_pending_replay_open_target", "std", "disk on fire"},
        {"take_pending_replay_open_target", "other", "Command take_pending_replay_open_target failed"},
        {"load_recording", "std", "disk on fire"},
        {"load_recording", "other", "Command load_recording failed"},
        {"get_settings", "std", "disk on fire"},
        {"get_settings", "other", "Command get_settings failed"},
    };
    // The six cases share one dispatcher, so each case after the first also shows that the throw
    // before it did no lasting harm.
    for (const auto& c : cases) {
        // A promise takes a value only once, hence a new one for each case. The get() below waits
        // for serial and asynchronous answers and finds the synchronous one already there.
        std::promise<CommandResult> answer;
        dispatcher.handle({c.command, Json{{"kind", c.kind}}, "overlay"},
                          Responder([&](CommandResult r) { answer.set_value(std::move(r)); }));
        EXPECT_EQ(error_text(answer.get_future().get()), c.expected) << c.command << " " << c.kind;
    }
}

// Serial commands leave the calling thread, run one at a time on one worker
// and are answered in the order they were called, whichever command each is.
TEST(Dispatcher, SerialCallsRunOneAtATimeInCallOrder) {
    auto table = std::make_shared<CommandTable>();
    std::promise<void> release_first;
    auto first_released = release_first.get_future().share();
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::mutex threads_mutex;
    std::set<std::thread::id> threads;
    auto handler = [&, first_released](CommandContext& ctx) -> CommandResult {
        // The counter is raised on entry and lowered before the return, so an old value other than
        // 0 means that another call is still inside. The flag is not reset, so a single overlap is
        // enough to fail the test.
        if (running.fetch_add(1) != 0) overlapped = true;
        {
            std::lock_guard<std::mutex> l(threads_mutex);
            threads.insert(std::this_thread::get_id());
        }
        // Call 0 holds the worker until the release, so that the other eleven have to queue up
        // behind it.
        if (ctx.args().value("n", 0) == 0) first_released.wait();
        running.fetch_sub(1);
        return Json(ctx.args().value("n", 0));
    };
    for (auto name : {"list_recordings", "recording_storage_summary", "set_recording_pinned", "load_recording"}) {
        table->set_handler(name, handler);
    }
    Runtime runtime;
    Dispatcher dispatcher(table, nullptr, nullptr, runtime);

    std::mutex m;
    std::vector<int> order;
    std::promise<void> all;
    constexpr int kCalls = 12;
    auto record = [&](CommandResult r) {
        std::lock_guard<std::mutex> l(m);
        order.push_back(r->get<int>());
        if (order.size() == kCalls) all.set_value();
    };
    const char* names[] = {"list_recordings", "recording_storage_summary", "set_recording_pinned", "load_recording"};
    // Goes through the four commands three times; call 5, for example, is names[1],
    // recording_storage_summary. Neighbouring calls are different commands, so the order checked
    // below has to hold across commands and not just within one.
    for (int n = 0; n < kCalls; ++n) dispatcher.handle({names[n % 4], Json{{"n", n}}, "replay"}, Responder(record));
    {
        // Every call is still waiting behind the first, which runs elsewhere.
        std::lock_guard<std::mutex> l(m);
        EXPECT_TRUE(order.empty());
    }
    release_first.set_value();
    all.get_future().wait();
    std::vector<int> expected(kCalls);
    std::iota(expected.begin(), expected.end(), 0);
    // The numbers 0 to 11, the order of the calls. As in the test above, the wait on the promise
    // makes it sound to read the vector without its lock.
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped.load());
    std::lock_guard<std::mutex> l(threads_mutex);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}
