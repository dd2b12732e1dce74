// The GTK/WebKitGTK desktop shell with real web views, run under a virtual
// display and a private session bus (the CTest entry "gtk"). Test pages come
// from a page table built here; the overlay comes from the real one.
#include "platform/gtk_shell.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <mutex>

#include "core/fs.hpp"
#include "x11_probe.hpp"
#include "platform/app_context.hpp"
#include "platform/asset_server.hpp"
#include "platform/page_table.hpp"
#include "gtk_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_installation.hpp"

// Drives a real GtkShell and compares what pages, the X server, the session bus and the clipboard
// report with what the shell was asked to do. Scripts of small in-memory test pages send their
// findings through the bridge's "report" command; the fixture stores them under a mutex and the
// test looks for the kind it expects. Page loads, window changes and bus traffic arrive through
// the main loop, so the usual pattern is to start an operation, pump until its effect shows, then
// compare. A derived fixture runs openbox as a child process for behaviour that depends on a
// window manager.
extern char** environ;

namespace brindlex::platform {
namespace {

using namespace std::chrono_literals;
using gtktest::artifact_dir;
using gtktest::pump_for;
using gtktest::pump_until;

// A page table of test pages, compressed as the real one is.
class TestPages {
public:
    // Stores one page under its path, compressed on the spot. All pages have to be added before
    // the first call of table(), which fixes the set: a page added later would stay in these lists
    // without reaching the table.
    void add(std::string key, std::string content) {
        keys_.push_back(std::move(key));
        std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
        // In and out value: the encoder reads it as the room in the buffer and leaves the number
        // of bytes it wrote. The resize below then cuts the buffer to the real stream, so that no
        // unused tail is taken for page data.
        std::size_t size = out.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                              reinterpret_cast<const std::uint8_t*>(content.data()), &size, out.data());
        out.resize(size);
        data_.push_back(std::move(out));
    }
    // Builds the table on the first call and hands out the same one afterwards. The reference is
    // good as long as this object lives.
    const PageTable& table() {
        if (!table_) {
            for (std::size_t i = 0; i < keys_.size(); ++i) {
                // The span borrows the compressed bytes instead of copying them, so data_ has to
                // stay unchanged for as long as the table is in use.
                files_.push_back({keys_[i], std::span<const std::uint8_t>(data_[i])});
                // An HTML page gets an entry with an empty list of hashes. That is what the policy
                // test rests on: the inline script of /test/csp.html has no hash that could admit
                // it.
                if (keys_[i].ends_with(".html")) hashes_.push_back({keys_[i], {}});
            }
            table_ = std::make_unique<PageTable>(PageTableData{files_, {}, hashes_});
        }
        return *table_;
    }

private:
    // Deques, because adding at the end leaves the existing elements where they are. In a vector,
    // growth would move the strings, and a view of a short key, whose characters lie inside the
    // string object, would point at freed memory.
    std::deque<std::string> keys_;
    std::deque<std::vector<std::uint8_t>> data_;
    std::vector<PageFileData> files_;
    std::vector<PageHashData> hashes_;
    // Null until table() first runs, which is also how table() knows that it has work to do. As
    // the last member it is destroyed first, before the bytes its spans point to.
    std::unique_ptr<PageTable> table_;
};

// The script is a file of its own because the policy of the test pages refuses inline scripts
// without a hash. It stands at the end of the body, so the body exists when it runs. The key goes
// into the attribute unescaped: pass plain paths without quotes.
std::string page_with_script(std::string_view script_key) {
    return fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>test"
                       "<script src=\"{}\"></script></body></html>",
                       script_key);
}

// A 256 x 256 PNG for the window icon.
std::string logo_png() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 256, 256);
    // The colour is packed as red, green, blue, alpha: 0x33, 0x66, 0xcc and 0xff, so an opaque
    // blue.
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    // The length is given because PNG data contains zero bytes, at which a plain C string would
    // end. The string is a copy, so GLib's buffer can be freed right after.
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

// One set of pages for the whole run, built on first use and shared by the tests. SetUp asks for
// the table at once, so new pages belong in the initialiser below; adding one from within a test
// would come too late.
TestPages& test_pages() {
    static TestPages pages = [] {
        TestPages p;
        p.add("/logo.png", logo_png());
        p.add("/index.html", page_with_script("/test/bridge.js"));
        p.add("/test/bridge.html", page_with_script("/test/bridge.js"));
        // The listener is registered, and awaited, before "ready" is reported: a test that emits
        // its event after "ready" cannot be too early for it. The rejected call is caught into a
        // variable, so its error travels in the same report as the successes. If anything else
        // throws, an "error" report is sent instead and the wait for "ready" runs out.
        p.add("/test/bridge.js", R"JS((async () => {
  const B = window.__BRINDLEX__;
  const report = (o) => B.invoke('report', o);
  try {
    await B.listen('test-event', (e) => report({ kind: 'event', event: e.event, payload: e.payload }));
    const echoed = await B.invoke('echo', { value: 41 });
    let failed = null;
    try { await B.invoke('fail_me', {}); } catch (e) { failed = e; }
    const version = await B.app.getVersion();
    await report({ kind: 'ready', echoed, failed, version, src: B.convertFileSrc('/tmp/a b.webm'),
                   frozen: Object.isFrozen(B) });
  } catch (e) {
    report({ kind: 'error', error: String(e) });
  }
})();)JS");
        p.add("/test/acl.html", page_with_script("/test/acl.js"));
        // Turns a rejected call into an ordinary value, so one refusal does not end the script and
        // a single report carries all three outcomes. The calls run one after the other, each
        // awaited before the next.
        p.add("/test/acl.js", R"JS((async () => {
  const B = window.__BRINDLEX__;
  const outcome = async (p) => { try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: e }; } };
  const size = await outcome(B.currentWindow.setSize({ width: 300, height: 200 }));
  const visible = await outcome(B.currentWindow.isVisible());
  const clip = await outcome(B.clipboard.writeText('from the page'));
  await B.invoke('report', { kind: 'acl', size, visible, clip });
})();)JS");
        p.add("/test/nav.html", page_with_script("/test/nav.js"));
        // The second report is the evidence: its timer belongs to this document, so had the
        // navigation gone through, the timer would have gone with the page and "nav-after" would
        // not arrive. The 700 ms give the navigation time to take effect if it is going to.
        p.add("/test/nav.js", R"JS((async () => {
  const B = window.__BRINDLEX__;
  await B.invoke('report', { kind: 'nav-start', href: location.href });
  const popup = window.open('https://brindlex.example/popup');
  location.href = 'http://127.0.0.1:9/outside';
  setTimeout(() => B.invoke('report', { kind: 'nav-after', href: location.href, popup: popup === null }), 700);
})();)JS");
        p.add("/test/close.html", page_with_script("/test/close.js"));
        // The report is awaited before the close, because closing takes away the page that would
        // send it.
        p.add("/test/close.js", R"JS((async () => {
  const B = window.__BRINDLEX__;
  await B.invoke('report', { kind: 'closing' });
  await B.currentWindow.close();
})();)JS");
        p.add("/test/nonce.html",
              "<!doctype html><html><head><style nonce=\"__BRINDLEX_STYLE_NONCE__\">body { color: rgb(1, 2, 3); }"
              "</style></head><body>nonce<script src=\"/test/nonce.js\"></script></body></html>");
        // Reports both the nonce on the element and the colour the browser computed. The first
        // shows that the placeholder was replaced, the second that the policy accepted the style.
        p.add("/test/nonce.js", R"JS(window.__BRINDLEX__.invoke('report', {
  kind: 'nonce', nonce: document.querySelector('style').nonce, color: getComputedStyle(document.body).color,
});)JS");
        // The inline script does no more than set a flag, and the external one reads it. A report
        // therefore arrives whether or not the inline script was blocked, and a blocked script is
        // told apart from a page that failed to load.
        p.add("/test/csp.html",
              "<!doctype html><html><head><script>window.inlineRan = true;</script>"
              "<script src=\"/test/csp.js\"></script></head><body>csp</body></html>");
        p.add("/test/csp.js",
              "window.__BRINDLEX__.invoke('report', { kind: 'csp', inlineRan: window.inlineRan === true });");
        p.add("/test/ls-write.html", page_with_script("/test/ls-write.js"));
        // Writes before it reports, so a test that has seen this report can open the reading page
        // and expect the value to be there.
        p.add("/test/ls-write.js",
              "localStorage.setItem('brindlex-test', 'kept');"
              "window.__BRINDLEX__.invoke('report', { kind: 'ls-write' });");
        p.add("/test/ls-read.html", page_with_script("/test/ls-read.js"));
        p.add("/test/ls-read.js",
              "window.__BRINDLEX__.invoke('report', { kind: 'ls-read', value: localStorage.getItem('brindlex-test') });");
        // A page far larger than its window: the window's size must not follow it.
        p.add("/test/tall.html",
              "<!doctype html><html><body style=\"margin:0\"><div style=\"width:900px;height:700px\">tall</div>"
              "</body></html>");
        // A drag region with a control inside it.
        p.add("/test/drag.html",
              "<!doctype html><html><body style=\"margin:0\">"
              "<div id=\"bar\" data-drag-region style=\"position:absolute;left:0;top:0;width:320px;height:60px\">"
              "<span>Brindlex</span><button id=\"button\" style=\"position:absolute;left:200px;top:10px;"
              "width:100px;height:40px\">press</button></div>"
              "<script src=\"/test/drag.js\"></script></body></html>");
        // The script sits after the elements it looks up, and the listener is added before
        // "drag-ready" goes out. A press sent after that report cannot miss the click handler.
        p.add("/test/drag.js", R"JS(
document.getElementById('button').addEventListener('click', () =>
  window.__BRINDLEX__.invoke('report', { kind: 'button-clicked' }));
window.__BRINDLEX__.invoke('report', { kind: 'drag-ready' });)JS");
#if BRINDLEX_HAVE_PAGES
        // The real platform script, on a page whose nonced style element comes after it.
        p.add("/platform.js", embedded_page_table().get("/platform.js").value_or(""));
        p.add("/test/platform-nonce.html",
              "<!doctype html><html><head><script src=\"/platform.js\"></script>"
              "<style nonce=\"__BRINDLEX_STYLE_NONCE__\">body { margin: 0; }</style></head><body>"
              "<button id=\"record\" data-requires-recording>Record</button>"
              "<p id=\"note\" data-recording-note>For Windows only for now.</p>"
              "<script src=\"/test/platform-nonce.js\"></script></body></html>");
        // Reads the computed display values, not the style text, so it tells which rule won once
        // both the platform script and the page's own style were applied.
        p.add("/test/platform-nonce.js", R"JS(window.__BRINDLEX__.invoke('report', {
  kind: 'platform-nonce',
  platform: document.documentElement.dataset.platform,
  record: getComputedStyle(document.getElementById('record')).display,
  note: getComputedStyle(document.getElementById('note')).display,
});)JS");
#endif
        return p;
    }();
    return pages;
}

WindowSpec test_window(std::string label, std::string url, bool visible = false) {
    WindowSpec spec;
    spec.label = std::move(label);
    spec.url = std::move(url);
    spec.title = "test";
    spec.width = 320;
    spec.height = 240;
    spec.visible = visible;
    return spec;
}

using gtktest::pinned_to;
using gtktest::screen_geometry;
using gtktest::ScreenGeometry;
using gtktest::fake_pointer_to;
using gtktest::fake_primary_button;
using gtktest::request_window_move;
using gtktest::size_hints;
using gtktest::window_atoms;
using gtktest::window_cardinal;
using gtktest::nudge_window_manager;
using gtktest::window_has_property;
using gtktest::window_manager_running;

// Gives each test its own asset server, context, web data folder and shell, while the page table
// is shared. A test may call TearDown and make_shell itself to go on with a second shell; the
// folder and the asset server then stay the same.
class GtkShellTest : public ::testing::Test {
protected:
    // The window label is the one the shell passes to the call handler, not something the page
    // says about itself, so tests can rely on it to tell apart two windows that show the same
    // page.
    struct Report {
        std::string window;
        Json args;
    };

    // A failed assertion returns from here with shell_ still null, as a skip does; TearDown then
    // has nothing to undo. The shell is made last because it takes the asset server and the
    // context built before it.
    void SetUp() override {
        if (!gtk_display_ready()) GTEST_SKIP() << "no display";
        auto assets = AssetServer::start();
        ASSERT_TRUE(assets);
        assets_ = std::move(assets).value();
        auto built = build_app_context(test_pages().table(), assets_->origin());
        ASSERT_TRUE(built) << built.error().full();
        context_ = std::move(built).value();
        make_shell(context_);
    }

    // Separate from SetUp so that a test can start a shell on a changed context. Call TearDown
    // first when a shell exists: its windows and the answering threads belong to the old one.
    void make_shell(const AppContext& context) {
        DesktopShellOptions options;
        options.assets = assets_;
        options.web_data_dir = dir_.path() / "web";
        options.console_to_stdout = true;
        // Stands in for the program that opens links: it notes the address and reports success, so
        // no browser starts and tests can check both what was passed on and that nothing was.
        options.launcher = [this](std::string_view url) -> Status {
            std::lock_guard<std::mutex> l(mutex_);
            launched_.emplace_back(url);
            return ok();
        };
        options.on_page_served = served_.recorder();
        shell_ = std::make_shared<GtkShell>(context, std::move(options));
        shell_->set_page_call_handler([this](std::string name, Json args, std::string window, PageAnswer answer) {
            if (name == "report") {
                std::lock_guard<std::mutex> l(mutex_);
                reports_.push_back({window, args});
                answer(true, nullptr);
            } else if (name == "echo") {
                // Answer from another thread, as the dispatcher's tasks do.
                workers_.emplace_back([args, window, answer] {
                    // Adds one, so the page gets 42 for its 41 and a reply that merely repeats the
                    // input would be noticed. Arguments, label and answer are captured by copy,
                    // since the handler may have returned by the time this thread runs.
                    answer(true, Json{{"value", args["value"].get<int>() + 1}, {"window", window}});
                });
            } else if (name == "fail_me") {
                answer(false, Json("nope"));
            } else {
                answer(false, Json(fmt::format("Command {} not found", name)));
            }
        });
    }

    // May run twice in one test: the reset at the end makes the second call return at once, which
    // lets a test tear down by hand before the framework does. The windows go first, so that no
    // page is left to make new calls while the threads are joined.
    void TearDown() override {
        if (!shell_) return;
        gtktest::destroy_windows(*shell_);
        // Joined before the shell is released, because a thread may still be delivering its
        // answer. They have to be joined in any case: destroying a std::thread that is still
        // joinable ends the process.
        for (auto& t : workers_) t.join();
        workers_.clear();
        shell_.reset();
    }

    // Pumps until a report of this kind is there, from the given window or, with an empty label,
    // from whichever sent it. It returns a copy of the oldest match, or nothing when the time runs
    // out. Reports are not removed, so a second wait for the same kind and window finds the first
    // report again. The arguments of a report have to be a JSON object; a missing kind counts as
    // empty.
    std::optional<Report> wait_report(std::string_view kind, std::string_view window = {}) {
        std::optional<Report> found;
        pump_until([&] {
            // Locked for one look at a time and released between them. The report handler takes
            // the same mutex while the loop is pumped, so holding it across the whole wait would
            // block the very report being waited for.
            std::lock_guard<std::mutex> l(mutex_);
            for (const auto& r : reports_) {
                if (r.args.value("kind", "") == kind && (window.empty() || r.window == window)) {
                    found = r;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::optional<PageResponse> served(const std::string& uri) { return served_.get(uri); }

    std::vector<std::string> launched() {
        std::lock_guard<std::mutex> l(mutex_);
        return launched_;
    }

    // Declared first among these members and therefore destroyed last: the shell keeps its web
    // data in here, and the folder should not vanish under it.
    TempDir dir_{"brindlex-gtk"};
    std::shared_ptr<AssetServer> assets_;
    AppContext context_;
    std::shared_ptr<GtkShell> shell_;
    // Guards reports_ and launched_. The threads in workers_ do not touch either; they work on
    // copies.
    std::mutex mutex_;
    std::vector<Report> reports_;
    std::vector<std::string> launched_;
    gtktest::ServedPages served_;
    std::vector<std::thread> workers_;
};

TEST_F(GtkShellTest, PageCallsCommandsAndHearsEvents) {
    ASSERT_TRUE(shell_->create_window(test_window("overlay", "test/bridge.html")));
    auto ready = wait_report("ready");
    ASSERT_TRUE(ready) << "the page never reported";
    EXPECT_EQ(ready->window, "overlay");
    // 41 went out and 42 comes back, together with the label of the window that asked.
    EXPECT_EQ(ready->args["echoed"], (Json{{"value", 42}, {"window", "overlay"}}));
    EXPECT_EQ(ready->args["failed"], "nope");
    EXPECT_EQ(ready->args["version"], "2.6.3");
    // The whole path is one percent-encoded segment after the token: in "/tmp/a b.webm" the
    // slashes become %2F and the space %20, which gives %2Ftmp%2Fa%20b.webm.
    EXPECT_EQ(ready->args["src"], assets_->origin() + "/" + assets_->token() + "/%2Ftmp%2Fa%20b.webm");
    EXPECT_EQ(ready->args["frozen"], true);

    // An event from another thread reaches the page's listener with its payload as data.
    const Json payload = {{"n", 1}, {"text", "</script><b>\"quoted\"</b>'); alert(1); ('"}};
    // The join blocks the main thread without pumping, so emit has to return without waiting for
    // the main loop; if it waited, the test would hang here. The payload holds quotes, a closing
    // script tag and script text, which would end or change a script it was pasted into; it has to
    // come back equal.
    std::thread([&] { EXPECT_TRUE(shell_->emit("test-event", payload)); }).join();
    auto event = wait_report("event");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->args["event"], "test-event");
    EXPECT_EQ(event->args["payload"], payload);
}

// Both windows show the same page, so a difference in the outcome can come only from the window's
// label. "replay" may ask whether it is visible but not resize itself or write to the clipboard;
// "overlay" may do all three.
TEST_F(GtkShellTest, ShellOperationsAreCheckedAgainstTheCallingWindow) {
    ASSERT_TRUE(shell_->create_window(test_window("replay", "test/acl.html")));
    ASSERT_TRUE(shell_->create_window(test_window("overlay", "test/acl.html")));
    auto replay = wait_report("acl", "replay");
    auto overlay = wait_report("acl", "overlay");
    ASSERT_TRUE(replay);
    ASSERT_TRUE(overlay);

    EXPECT_EQ(replay->args["size"], (Json{{"ok", false}, {"error", "Command plugin:window|set_size not allowed by ACL"}}));
    EXPECT_EQ(replay->args["clip"],
              (Json{{"ok", false}, {"error", "Command plugin:clipboard-manager|write_text not allowed by ACL"}}));
    // The call is allowed and its answer is false, because the window was created hidden. A
    // refusal would show as ok false with an error text.
    EXPECT_EQ(replay->args["visible"], (Json{{"ok", true}, {"value", false}}));

    EXPECT_EQ(overlay->args["size"], (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(overlay->args["clip"], (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(overlay->args["visible"], (Json{{"ok", true}, {"value", false}}));
}

TEST_F(GtkShellTest, NavigationOutsideThePageOriginIsBlocked) {
    ASSERT_TRUE(shell_->create_window(test_window("nav", "test/nav.html")));
    auto after = wait_report("nav-after");
    ASSERT_TRUE(after) << "the page was navigated away";
    EXPECT_EQ(after->args["href"], "brindlex://localhost/test/nav.html");
    // True means that window.open returned null to the page, so no popup came into being. The list
    // of labels below confirms it from the shell's side.
    EXPECT_EQ(after->args["popup"], true);
    EXPECT_STREQ(webkit_web_view_get_uri(shell_->web_view("nav")), "brindlex://localhost/test/nav.html");
    EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"nav"});
    // Nothing the page did without the user opened the browser.
    EXPECT_TRUE(launched().empty());
}

TEST_F(GtkShellTest, StyleNonceStandsInTheHeaderAndTheStyleElement) {
    ASSERT_TRUE(shell_->create_window(test_window("nonce", "test/nonce.html")));
    auto report = wait_report("nonce");
    ASSERT_TRUE(report);
    auto response = served("brindlex://localhost/test/nonce.html");
    ASSERT_TRUE(response);
    const std::string* csp = response->header("Content-Security-Policy");
    ASSERT_NE(csp, nullptr);
    const std::string nonce = report->args["nonce"].get<std::string>();
    ASSERT_FALSE(nonce.empty());
    // Guards against the placeholder itself being served in both places: header and element would
    // then agree, and the comparison below would pass with a nonce that is the same for each page
    // load.
    EXPECT_NE(nonce, kNoncePlaceholder);
    EXPECT_NE(csp->find("'nonce-" + nonce + "'"), std::string::npos) << *csp;
    // The colour set by the nonced style. Had the policy refused the element, the body would have
    // kept its default colour.
    EXPECT_EQ(report->args["color"], "rgb(1, 2, 3)");
}

#if BRINDLEX_HAVE_PAGES
TEST_F(GtkShellTest, PlatformRulesHoldWhenThePagesNoncedStyleComesAfterThem) {
    ASSERT_TRUE(shell_->create_window(test_window("settings", "test/platform-nonce.html")));
    auto report = wait_report("platform-nonce");
    ASSERT_TRUE(report);
    auto response = served("brindlex://localhost/test/platform-nonce.html");
    ASSERT_TRUE(response);
    // Makes sure the page really came with a nonce in its policy, since that is the condition
    // under which the platform rules have to hold. Without it the comparison below would show less
    // than the test's name says.
    ASSERT_NE(response->header("Content-Security-Policy"), nullptr);
    EXPECT_NE(response->header("Content-Security-Policy")->find("'nonce-"), std::string::npos);
    EXPECT_EQ(report->args, (Json{{"kind", "platform-nonce"}, {"platform", "linux"}, {"record", "none"},
                                  {"note", "block"}}));
}
#endif

// The report itself shows that the external script was allowed to run, so a false flag means that
// the inline script was blocked and not that scripts were off altogether.
TEST_F(GtkShellTest, PolicyHeaderOfTheCustomSchemeIsEnforced) {
    ASSERT_TRUE(shell_->create_window(test_window("csp", "test/csp.html")));
    auto report = wait_report("csp");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args["inlineRan"], false) << "an inline script without a hash ran under script-src 'self'";
}

TEST_F(GtkShellTest, WithoutAPolicyTheSameInlineScriptRuns) {
    // The control for the test above: it is the header that blocks the script.
    AppContext open = context_;
    open.csp = {};
    // The first shell has to be gone before its successor is made. The framework's own TearDown at
    // the end of the test then takes care of the second one.
    TearDown();
    make_shell(open);
    ASSERT_TRUE(shell_->create_window(test_window("csp", "test/csp.html")));
    auto report = wait_report("csp");
    ASSERT_TRUE(report);
    auto response = served("brindlex://localhost/test/csp.html");
    ASSERT_TRUE(response);
    const std::string* header = response->header("Content-Security-Policy");
    // The message reads through the pointer, but it is evaluated only when the check fails, and
    // then the header is known to exist and to be filled.
    EXPECT_TRUE(header == nullptr || header->empty()) << *header;
    EXPECT_EQ(report->args["inlineRan"], true);
}

TEST_F(GtkShellTest, LocalStorageIsSharedByAllWindows) {
    ASSERT_TRUE(shell_->create_window(test_window("writer", "test/ls-write.html")));
    // The reading window is opened once the write has been reported. Opened together, the reader
    // could look before the value was stored.
    ASSERT_TRUE(wait_report("ls-write"));
    ASSERT_TRUE(shell_->create_window(test_window("reader", "test/ls-read.html")));
    auto read = wait_report("ls-read");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->args["value"], "kept");
}

// Runs a series of shell calls on a second thread and notes each outcome by name, so a failure
// shows which step went wrong. The refused ones are part of the expected list: a label in use
// cannot be created twice, and an unknown label cannot be shown.
TEST_F(GtkShellTest, WindowOperationsFromAnotherThreadRunOnTheMainThread) {
    auto work = std::async(std::launch::async, [&] {
        std::vector<std::string> steps;
        auto note = [&](const std::string& what, bool ok) { steps.push_back(what + (ok ? ":ok" : ":failed")); };
        note("create", bool(shell_->create_window(test_window("worker", "test/bridge.html"))));
        note("duplicate", bool(shell_->create_window(test_window("worker", "test/bridge.html"))));
        auto hidden = shell_->is_window_visible("worker");
        // Two conditions in one: the query itself succeeded, and its answer was "not visible". A
        // failed query is noted as a failure and not read as hidden.
        note("hidden", hidden && !*hidden);
        note("show", bool(shell_->show_window("worker")));
        auto shown = shell_->is_window_visible("worker");
        note("visible", shown && *shown);
        note("size", bool(shell_->set_window_size("worker", 200, 100)));
        note("sticky", bool(shell_->set_visible_on_all_workspaces("worker", true)));
        note("focusable", bool(shell_->set_window_focusable("worker", false)));
        note("hide", bool(shell_->hide_window("worker")));
        note("missing", bool(shell_->show_window("nobody")));
        return steps;
    });
    // The main thread has to pump while it waits. The calls of the other thread are carried out
    // here, so asking the future for its result straight away would leave both threads waiting for
    // each other.
    ASSERT_TRUE(pump_until([&] { return work.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_EQ(work.get(), (std::vector<std::string>{"create:ok", "duplicate:failed", "hidden:ok", "show:ok",
                                                     "visible:ok", "size:ok", "sticky:ok", "focusable:ok", "hide:ok",
                                                     "missing:failed"}));
    // Read once the worker is done, and on the main thread, where GTK's functions belong. The
    // worker's last word on focus was false.
    EXPECT_FALSE(gtk_window_get_accept_focus(shell_->gtk_window("worker")));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(shell_->gtk_window("worker")));
}

// The handler decides through the event it is given: it sets prevent_close and the shell looks at
// it afterwards. It reads "keep" by reference, so the same handler first holds the window and,
// once the test flips the flag, lets it go.
TEST_F(GtkShellTest, CloseHandlerCanKeepTheWindow) {
    ASSERT_TRUE(shell_->create_window(test_window("closing", "test/bridge.html", /*visible=*/true)));
    std::vector<WindowEventKind> seen;
    bool keep = true;
    shell_->on_window_event("closing", [&](WindowEvent& event) {
        seen.push_back(event.kind);
        if (event.kind == WindowEventKind::CloseRequested) event.prevent_close = keep;
    });
    auto has = [&](WindowEventKind k) { return std::find(seen.begin(), seen.end(), k) != seen.end(); };
    ASSERT_TRUE(shell_->close_window("closing"));
    ASSERT_TRUE(pump_until([&] { return has(WindowEventKind::CloseRequested); }));
    // An absence cannot be waited for, so the loop runs a little longer: a window that was going
    // to be destroyed in spite of the handler would be gone by the check below.
    pump_for(100ms);
    EXPECT_TRUE(shell_->window_exists("closing"));

    keep = false;
    seen.clear();
    ASSERT_TRUE(shell_->close_window("closing"));
    ASSERT_TRUE(pump_until([&] { return has(WindowEventKind::Destroyed); }));
    EXPECT_FALSE(shell_->window_exists("closing"));
}

// The window events a handler saw; shared with the handler, which the shell
// keeps past the test's end.
std::shared_ptr<std::vector<WindowEventKind>> record_window_events(GtkShell& shell, std::string_view label) {
    auto seen = std::make_shared<std::vector<WindowEventKind>>();
    shell.on_window_event(label, [seen](WindowEvent& event) { seen->push_back(event.kind); });
    return seen;
}

TEST_F(GtkShellTest, CloseWindowClosesAWindowThatWasNeverShown) {
    ASSERT_TRUE(shell_->create_window(test_window("upload", "test/bridge.html", /*visible=*/false)));
    const auto seen = record_window_events(*shell_, "upload");
    ASSERT_TRUE(shell_->close_window("upload"));
    // No pumping between the close and this check: for a hidden window the close has to be
    // complete when the call returns, with both events already delivered in this order. The second
    // close then fails because the label is no longer known.
    EXPECT_FALSE(shell_->window_exists("upload"));
    EXPECT_EQ(*seen, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
    EXPECT_FALSE(shell_->close_window("upload"));
    // The label is free again.
    EXPECT_TRUE(shell_->create_window(test_window("upload", "test/bridge.html", /*visible=*/false)));
}

TEST_F(GtkShellTest, APageClosesItsOwnWindow) {
    ASSERT_TRUE(shell_->create_window(test_window("upload", "test/close.html", /*visible=*/false)));
    // Attached before the loop is pumped again, so the page has had no chance to close its window
    // yet and the recorder sees both events.
    const auto seen = record_window_events(*shell_, "upload");
    ASSERT_TRUE(wait_report("closing", "upload"));
    EXPECT_TRUE(pump_until([&] { return !shell_->window_exists("upload"); }, 5s));
    EXPECT_EQ(*seen, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
}

// The slash at the end matters: without it an address whose host merely begins with "localhost"
// would count as one of the program's own pages.
bool is_page_document(std::string_view uri) { return uri.starts_with("brindlex://localhost/"); }

// A document of another origin in one of our windows (navigation there is
// normally refused; the test lets it through) still has the bridge script,
// but its calls are refused and never reach the command handler.
TEST_F(GtkShellTest, PagesOfAnotherOriginGetNoAnswerFromTheBridge) {
    httplib::Server foreign;
    foreign.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html><body>foreign</body></html>", "text/html");
    });
    // Binding comes first and serving second, so the port is known before the address list is
    // built. A failed bind gives no positive port and ends the test before the thread starts.
    const int port = foreign.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread server([&] { foreign.listen_after_bind(); });
    const std::vector<std::string> pages = {
        "data:text/html,<!doctype html><p>foreign</p>",
        fmt::format("http://127.0.0.1:{}/page.html", port),
    };
    for (const auto& uri : pages) {
        SCOPED_TRACE(uri);
        ASSERT_TRUE(shell_->create_window(test_window("overlay", "test/nonce.html")));
        ASSERT_TRUE(wait_report("nonce", "overlay"));
        WebKitWebView* view = shell_->web_view("overlay");
        const guint policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
        // Removes the handlers that would refuse the navigation, so the foreign document really
        // loads and the bridge's own check is what gets tested. The search gives 0 when no handler
        // for the signal is left, which ends the loop.
        while (const gulong handler = g_signal_handler_find(view, G_SIGNAL_MATCH_ID, policy, 0, nullptr, nullptr, nullptr)) {
            g_signal_handler_disconnect(view, handler);
        }
        webkit_web_view_load_uri(view, uri.c_str());
        // Both conditions are needed: just after the load request the view can still show the old
        // address, and once the address has changed the document may not be complete.
        ASSERT_TRUE(pump_until([&] {
            const char* now = webkit_web_view_get_uri(view);
            return now != nullptr && !is_page_document(now) && !webkit_web_view_is_loading(view);
        }, 10s)) << webkit_web_view_get_uri(view);

        // Lives on the stack and is written by the callback, which runs from the main loop. The
        // wait for "done" below keeps it in scope until then.
        struct Outcome {
            bool done = false;
            std::string text;
        } outcome;
        webkit_web_view_call_async_javascript_function(
            view,
            // What a foreign document can do: post to the message handler itself.
            "const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brindlex;"
            "if (!channel) return 'no channel';"
            "const message = JSON.stringify({ cmd: 'report', args: { kind: 'foreign' } });"
            "return await channel.postMessage(message).then((text) => {"
            "  const answer = JSON.parse(text);"
            "  return answer.ok ? 'answered' : 'refused: ' + answer.error;"
            "}, (e) => 'failed: ' + e);",
            -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer p) {
                // Either a value or an error comes back. The value's text is a copy that has to be
                // freed, and the value itself is a reference to give up. A script error becomes
                // text as well, so it shows up in the comparison instead of as a timeout.
                auto* o = static_cast<Outcome*>(p);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                        &error);
                if (value != nullptr) {
                    char* text = jsc_value_to_string(value);
                    o->text = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    o->text = std::string("script failed: ") + (error != nullptr ? error->message : "");
                    if (error != nullptr) g_error_free(error);
                }
                o->done = true;
            },
            &outcome);
        ASSERT_TRUE(pump_until([&] { return outcome.done; }));
        // The exact refusal is compared, so the other ways to get no answer do not pass: "no
        // channel" or a "failed:" text would mean that the message never got as far as the origin
        // check.
        EXPECT_EQ(outcome.text, "refused: The page bridge answers only the program's own pages.");
        // Gives a report that slipped through time to arrive before the list is searched for it.
        pump_for(100ms);
        {
            std::lock_guard<std::mutex> l(mutex_);
            EXPECT_TRUE(std::none_of(reports_.begin(), reports_.end(),
                                     [](const Report& r) { return r.args.value("kind", "") == "foreign"; }));
        }
        // The next round uses the label "overlay" again, so this window has to be gone by then. It
        // is destroyed directly and the loop pumped for the shell to notice.
        gtk_widget_destroy(GTK_WIDGET(shell_->gtk_window("overlay")));
        pump_for(50ms);
    }
    // The server thread stays in its listening call until it is told to stop, so the join has to
    // come second.
    foreign.stop();
    server.join();
}

TEST_F(GtkShellTest, TrayFollowsItsModel) {
    std::vector<std::string> items;
    std::vector<TrayIconEvent> clicks;
    shell_->on_tray_menu_event([&](const std::string& id) { items.push_back(id); });
    shell_->on_tray_icon_event([&](TrayIconEvent e) { clicks.push_back(e); });
    TraySpec spec{"main", "Brindlex Desktop", "Brindlex",
                  {TrayMenuItem::item("show_overlay", "Show Overlay"), TrayMenuItem::separator(),
                   TrayMenuItem::item("status", "Status: Not Logged In", false), TrayMenuItem::item("quit", "Quit")}};
    ASSERT_TRUE(shell_->create_tray(spec));
    EXPECT_TRUE(shell_->tray_exists("main"));
    auto model = shell_->tray_model("main");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->indicator_title(), "Brindlex Desktop");
    EXPECT_EQ(model->indicator_label(), "Brindlex");
    EXPECT_EQ(model->menu_rows(), spec.menu);

    // The menu has four rows, 0 to 3, and the loop goes one further. Of the five activations two
    // yield an id, rows 0 and 3; the separator, the disabled row and the index past the end yield
    // none.
    for (std::size_t i = 0; i < 5; ++i) shell_->activate_tray_row("main", i);
    EXPECT_EQ(items, (std::vector<std::string>{"show_overlay", "quit"}));  // no separator, no disabled row
    shell_->activate_tray_secondary("main");
    EXPECT_EQ(clicks, std::vector<TrayIconEvent>{TrayIconEvent::LeftUp});

    ASSERT_TRUE(shell_->set_tray_tooltip("main", "Brindlex - new coaching waiting (click to show)"));
    // The tooltip text takes the place of the indicator's title. The model is fetched again so
    // that the check does not depend on the one obtained before the change.
    EXPECT_EQ(shell_->tray_model("main")->indicator_title(), "Brindlex - new coaching waiting (click to show)");
    TrayMenu signed_in = {TrayMenuItem::item("logout", "Logout")};
    ASSERT_TRUE(shell_->set_tray_menu("main", signed_in));
    EXPECT_EQ(shell_->tray_model("main")->menu_rows(), signed_in);
    EXPECT_FALSE(shell_->set_tray_tooltip("other", "x"));
}

// Where no StatusNotifier host runs (an XEmbed tray), the indicator pops up
// the GTK menu itself: it shows the menu's rows and nothing more, and the
// middle click still reaches its hidden target once the menu has closed.
TEST_F(GtkShellTest, AnXEmbedTrayPopsUpTheMenuWithoutItsClosingSeparator) {
    const TrayMenu menu = {TrayMenuItem::item("show_overlay", "Show Overlay"), TrayMenuItem::separator(),
                           TrayMenuItem::item("quit", "Quit")};
    ASSERT_TRUE(shell_->create_tray(TraySpec{"main", "Brindlex Desktop", "Brindlex", menu}));
    // Once with a separator of the menu's own and once without, so the extra separator at the end
    // is seen to come and go without affecting a real one.
    for (const TrayMenu& rows : {menu, TrayMenu{TrayMenuItem::item("logout", "Logout"), TrayMenuItem::item("quit", "Quit")}}) {
        ASSERT_TRUE(shell_->set_tray_menu("main", rows));
        // Asked for anew in each round, after the menu was set, so the test does not hold on to a
        // menu widget that the change may have replaced.
        GtkMenu* popup = shell_->tray_menu("main");
        ASSERT_NE(popup, nullptr);
        // Lists the visible rows as text, with "--" for a separator. Hidden rows are skipped,
        // which is how the extra one disappears from the list. The list returned by GTK is freed,
        // but the widgets in it still belong to the menu.
        auto shown = [&] {
            std::vector<std::string> out;
            GList* children = gtk_container_get_children(GTK_CONTAINER(popup));
            for (GList* it = children; it != nullptr; it = it->next) {
                GtkWidget* row = GTK_WIDGET(it->data);
                if (!gtk_widget_get_visible(row)) continue;
                out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(row) ? "--" : gtk_menu_item_get_label(GTK_MENU_ITEM(row)));
            }
            g_list_free(children);
            return out;
        };
        // For the first menu this is "Show Overlay", "--", "Quit" while the popup is open. After
        // it is hidden, one more "--" is expected at the end.
        std::vector<std::string> expected;
        for (const auto& row : rows) expected.push_back(row.kind == TrayMenuItem::Kind::Separator ? "--" : row.text);
        gtk_widget_show(GTK_WIDGET(popup));  // as the indicator's own popup does
        EXPECT_EQ(shown(), expected);
        gtk_widget_hide(GTK_WIDGET(popup));
        expected.push_back("--");  // the middle click's target, for hosts hidden
        EXPECT_EQ(shown(), expected);
    }
}

// In an XEmbed tray the left-click action is the status icon's middle click:
// it runs once per click (on the release), and GTK logs nothing about it.
TEST_F(GtkShellTest, AMiddleClickOnTheXEmbedTrayIconIsTheLeftClickAction) {
    std::vector<TrayIconEvent> clicks;
    shell_->on_tray_icon_event([&](TrayIconEvent e) { clicks.push_back(e); });
    // GtkTrayIcon is a type private to GTK, without a public cast or check, so it is recognised by
    // its type name. Icons without a window yet are left out, because the clicks below need one.
    auto tray_icons = [] {
        std::vector<GtkWidget*> out;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            if (std::string_view(G_OBJECT_TYPE_NAME(it->data)) == "GtkTrayIcon" &&
                gtk_widget_get_realized(GTK_WIDGET(it->data))) {
                out.push_back(GTK_WIDGET(it->data));
            }
        }
        g_list_free(toplevels);
        return out;
    };
    // Icons that are already there, for example from an earlier test, are remembered, so that the
    // one picked below is the one this tray made.
    const auto before = tray_icons();
    ASSERT_TRUE(shell_->create_tray(TraySpec{"main", "Brindlex Desktop", "Brindlex", {TrayMenuItem::item("quit", "Quit")}}));
    // Without a StatusNotifier host the indicator falls back to a status icon.
    GtkWidget* icon = nullptr;
    ASSERT_TRUE(pump_until([&] {
        for (GtkWidget* made : tray_icons()) {
            if (std::find(before.begin(), before.end(), made) == before.end()) icon = made;
        }
        return icon != nullptr;
    }));
    // Sends a press and a release straight to the widget, as one full click. Acting on both would
    // give two events per click, which the comparisons below would catch.
    auto click = [&](guint button) {
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            // The event owns a reference to its window and gives it up when it is freed. The extra
            // reference taken here pays for that; without it the icon's window would lose one that
            // belongs to others.
            event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(icon)));
            event->button.button = button;
            event->button.x = 4;
            event->button.y = 4;
            event->button.time = GDK_CURRENT_TIME;
            gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
            gtk_widget_event(icon, event);
            gdk_event_free(event);
        }
        pump_for(50ms);
    };
    click(GDK_BUTTON_MIDDLE);
    EXPECT_EQ(clicks, std::vector<TrayIconEvent>{TrayIconEvent::LeftUp});
    click(GDK_BUTTON_MIDDLE);
    EXPECT_EQ(clicks.size(), 2u);
}

// Beside an XEmbed tray the icon docks there, and GTK logs no critical message
// on the way (every one fails the test): the indicator names its status icon
// at once, and GTK's naming of a status icon whose window exists made the
// window again and thawed its updates once more than it froze them.
TEST_F(GtkShellTest, TheTrayIconDocksInAnXEmbedTrayWithoutACriticalMessage) {
    // The tray lives in this process, and running() is false when it could not take the display's
    // tray role. An icon would then dock elsewhere and the waits below would tell nothing.
    gtktest::XEmbedTray tray;
    ASSERT_TRUE(tray.running()) << "another tray runs on this display";
    ASSERT_TRUE(shell_->create_tray(TraySpec{"main", "Brindlex Desktop", "Brindlex", {TrayMenuItem::item("quit", "Quit")}}));
    auto docked_icon = [] {
        GList* toplevels = gtk_window_list_toplevels();
        bool found = false;
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            if (std::string_view(G_OBJECT_TYPE_NAME(it->data)) != "GtkTrayIcon") continue;
            gboolean embedded = FALSE;  // a GtkPlug's
            g_object_get(it->data, "embedded", &embedded, nullptr);
            if (embedded && gtk_widget_get_mapped(GTK_WIDGET(it->data))) found = true;
        }
        g_list_free(toplevels);
        return found;
    };
    // The tray has no thread of its own: its requests are handled by serve(), so that is called on
    // each try. Both sides have to agree, the tray by its count and the icon by being embedded and
    // mapped.
    EXPECT_TRUE(pump_until([&] {
        tray.serve();
        return tray.docked() > 0 && docked_icon();
    }));
    // The condition is never met on purpose, so the full 500 ms pass with the tray still served. A
    // critical message that comes shortly after docking then still falls within this test.
    pump_until([&] {
        tray.serve();
        return false;
    }, 500ms);
}

TEST_F(GtkShellTest, TheTrayIconLiesInAPrivateFolderAndFollowsNoLink) {
    TempDir runtime("brindlex-run");
    test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
    TempDir elsewhere("brindlex-elsewhere");
    // Another user planted the icon folder as a link to a folder of the victim's.
    std::filesystem::create_symlink(elsewhere.path(), runtime.path() / "brindlex-icons");
    // The tray is still created; what must not happen is that the icon is written through the
    // link, and the folder it points to shows that by staying empty.
    ASSERT_TRUE(shell_->create_tray(TraySpec{"main", "Brindlex Desktop", "Brindlex", {}}));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

    // A fresh shell with a clean runtime folder: a private folder with the icon.
    TearDown();
    make_shell(context_);
    // Removes the link itself and leaves the folder it points to alone, so the new shell finds no
    // icon folder and has to make one.
    std::filesystem::remove(runtime.path() / "brindlex-icons");
    ASSERT_TRUE(shell_->create_tray(TraySpec{"main", "Brindlex Desktop", "Brindlex", {}}));
    const auto folder = runtime.path() / "brindlex-icons";
    // The status is taken without following links, so it describes the entry itself. Masked to the
    // permission bits it has to be exactly 0700: full access for the owner and none for group or
    // others.
    EXPECT_EQ(std::filesystem::symlink_status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(read_file(folder / "brindlex-tray-main.png").value_or(""), context_.default_window_icon.png);
}

// A StatusNotifier host reads the menu over D-Bus (com.canonical.dbusmenu):
// it shows the menu's rows and nothing more. A middle click (SecondaryActivate
// on the indicator) is the left-click action and chooses no row; choosing a
// row is that row, whichever carries the left-click action.
TEST_F(GtkShellTest, TheHostShowsTheMenuAsItIsAndAMiddleClickIsTheLeftClickAction) {
    // Clicks and chosen rows are recorded separately, since the point is that one must not turn up
    // as the other. The counts run on through the whole test and are compared as totals.
    std::vector<TrayIconEvent> clicks;
    std::vector<std::string> items;
    shell_->on_tray_icon_event([&](TrayIconEvent e) { clicks.push_back(e); });
    shell_->on_tray_menu_event([&](const std::string& id) { items.push_back(id); });
    const TrayMenu menu = {TrayMenuItem::item("status", "Status: Not Logged In", false),
                           TrayMenuItem::item("show_overlay", "Show Overlay"), TrayMenuItem::separator(),
                           TrayMenuItem::item("quit", "Quit")};
    ASSERT_TRUE(shell_->create_tray(TraySpec{"main", "Brindlex Desktop", "Brindlex", menu}));
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // The indicator is exported by this same process, so the test plays the host by addressing its
    // own name on the bus.
    const std::string me = g_dbus_connection_get_unique_name(bus);
    std::vector<gtktest::MenuRow> rows;
    ASSERT_TRUE(pump_until([&] { return !(rows = gtktest::read_tray_menu(bus, me)).empty(); }));
    EXPECT_EQ(rows, (std::vector<gtktest::MenuRow>{{0, "Status: Not Logged In", false, false},
                                                   {0, "Show Overlay", false, true},
                                                   {0, "", true, true},
                                                   {0, "Quit", false, true}}));

    std::string error;
    GVariant* reply = gtktest::bus_call(bus, me, gtktest::kItemPath, "org.kde.StatusNotifierItem",
                                        "SecondaryActivate", g_variant_new("(ii)", 0, 0), &error);
    ASSERT_NE(reply, nullptr) << error;
    g_variant_unref(reply);
    pump_until([&] { return !clicks.empty(); }, 2s);
    EXPECT_EQ(clicks, std::vector<TrayIconEvent>{TrayIconEvent::LeftUp});
    // Gives a row that was wrongly activated by the middle click time to be reported before the
    // list is found empty.
    pump_for(100ms);
    EXPECT_TRUE(items.empty());

    ASSERT_TRUE(gtktest::click_row(bus, me, rows, "Show Overlay"));
    ASSERT_TRUE(gtktest::click_row(bus, me, rows, "Quit"));
    pump_until([&] { return items.size() == 2; }, 2s);
    EXPECT_EQ(items, (std::vector<std::string>{"show_overlay", "quit"}));
    // Still the one middle click from before: choosing "Show Overlay" as a row must not count as
    // the left-click action as well.
    EXPECT_EQ(clicks.size(), 1u);

    // A new menu (the sign-in changed): the same, with its own rows.
    ASSERT_TRUE(shell_->set_tray_menu("main", {TrayMenuItem::item("logout", "Logout")}));
    // The old menu had four rows, so a count of one shows that the host now reads the new one.
    // Clicking on before that could address rows that are gone.
    ASSERT_TRUE(pump_until([&] { return (rows = gtktest::read_tray_menu(bus, me)).size() == 1; }));
    reply = gtktest::bus_call(bus, me, gtktest::kItemPath, "org.kde.StatusNotifierItem", "SecondaryActivate",
                              g_variant_new("(ii)", 0, 0), &error);
    ASSERT_NE(reply, nullptr) << error;
    g_variant_unref(reply);
    pump_until([&] { return clicks.size() == 2; }, 2s);
    // Totals for the whole test: two middle clicks, one on each menu, and still the two rows
    // chosen from the first. The new menu needs its own working target for the middle click.
    EXPECT_EQ(clicks.size(), 2u);
    EXPECT_EQ(items.size(), 2u);
    g_object_unref(bus);
}

// A notification server on the private session bus, answering on a thread
// and a connection of its own (the shell waits for the answer to its call):
// it keeps what each Notify call carried.
class NotificationServer {
public:
    struct Notice {
        std::string app_name;
        std::string app_icon;
        std::string summary;
        std::string body;
        std::map<std::string, std::string> hints;  // the text hints
    };

    // Returns once the thread has either taken the name or given up, so serving() has its final
    // answer right after construction. If ten seconds pass without a decision the state is still
    // Starting, and serving() says false.
    NotificationServer() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> l(mutex_);
        changed_.wait_for(l, 10s, [&] { return state_ != State::Starting; });
    }
    // Covers a thread that already has its loop, which is told to quit, and one that has not come
    // so far, which sees stopping_ and creates none. The lock is released before the join because
    // run() takes the same mutex on its way out; holding it would block both.
    ~NotificationServer() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (loop_ != nullptr) g_main_loop_quit(loop_);
            stopping_ = true;
        }
        thread_.join();
    }
    bool serving() {
        std::lock_guard<std::mutex> l(mutex_);
        return state_ == State::Serving;
    }
    std::vector<Notice> notices() {
        std::lock_guard<std::mutex> l(mutex_);
        return notices_;
    }

private:
    // Moves once, from Starting to one of the other two, and that change is what the constructor
    // waits for.
    enum class State { Starting, Serving, Failed };

    // The description GDBus registers the object with. It checks the argument types of incoming
    // calls against it, so the format that on_call uses to unpack Notify has to match the "in"
    // arguments listed here, in the same order.
    static constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

    void run() {
        GMainContext* context = g_main_context_new();
        // Has to come before the object is registered: GDBus delivers calls to the context that is
        // the thread's default at that moment. Without it they would go to the main context, and
        // the shell, waiting for its answer there, would block the one that gives it.
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = nullptr;
        guint object = 0;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (address != nullptr) {
            // A connection of its own, since the one from g_bus_get_sync is shared within the
            // process. It has its own name on the bus and can be closed below without affecting
            // the shell.
            bus = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable = {&NotificationServer::on_call, nullptr, nullptr, {}};
        if (bus != nullptr && node != nullptr) {
            // Registered before the name is requested, so the first caller who reaches the name
            // already finds the object behind it.
            object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
        }
        bool owned = false;
        if (object != 0) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 outcome = 0;
                g_variant_get(reply, "(u)", &outcome);
                owned = outcome == 1;  // the primary owner
                g_variant_unref(reply);
            }
        }
        {
            // State and loop change under one lock, so the destructor sees either no loop yet or a
            // finished one. No loop is made without the name, and the thread then goes straight on
            // to its clean-up.
            std::lock_guard<std::mutex> l(mutex_);
            state_ = owned ? State::Serving : State::Failed;
            if (owned && !stopping_) loop_ = g_main_loop_new(context, FALSE);
        }
        changed_.notify_all();
        if (loop_ != nullptr) g_main_loop_run(loop_);
        {
            std::lock_guard<std::mutex> l(mutex_);
            // Released and cleared under the lock, so the destructor cannot call quit on a loop
            // that no longer exists.
            if (loop_ != nullptr) g_main_loop_unref(loop_);
            loop_ = nullptr;
        }
        // Each step checks what was actually obtained, because any of the earlier ones may have
        // failed. The object is taken off the connection before the connection is closed.
        if (object != 0) g_dbus_connection_unregister_object(bus, object);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Runs on the server's thread. Each branch has to complete the invocation: a caller waiting
    // for its reply would otherwise hang until its own timeout.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* args, GDBusMethodInvocation* invocation, gpointer p) {
        auto* self = static_cast<NotificationServer*>(p);
        const std::string_view name(method);
        if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", "icon-static", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "test", "brindlex", "1", "1.2"));
        } else if (name == "Notify") {
            const gchar* app_name = nullptr;
            guint32 replaces = 0;
            const gchar* icon = nullptr;
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            GVariant* actions = nullptr;
            GVariant* hints = nullptr;
            gint32 timeout = 0;
            // The "&s" strings are borrowed from the arguments and need no freeing, while the "@"
            // values are new references that are given up below. The borrowed text is copied into
            // the notice before the call is answered.
            g_variant_get(args, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions,
                          &hints, &timeout);
            Notice notice{app_name, icon, summary, body, {}};
            GVariantIter it;
            g_variant_iter_init(&it, hints);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
                // Hints can have any type; those that are not text are passed over, so a check
                // finds them missing and not garbled.
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                    notice.hints[key] = g_variant_get_string(value, nullptr);
                }
                g_variant_unref(value);
            }
            g_variant_unref(actions);
            g_variant_unref(hints);
            {
                // The notice is stored before the reply goes out, so once the shell has its answer
                // the notice is already there to be read.
                std::lock_guard<std::mutex> l(self->mutex_);
                self->notices_.push_back(std::move(notice));
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else {
            // The one method left is CloseNotification, which has no result; a null value stands
            // for the empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // Started in the constructor's body and not in an initialiser: the members below are declared
    // after it, and the thread needs the mutex and the state to exist before it begins.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    bool stopping_ = false;
    // Set and cleared by the server thread alone, under the mutex. Null means that there is
    // nothing to quit.
    GMainLoop* loop_ = nullptr;
    std::vector<Notice> notices_;
};

// A notification carries the program's icon (a file in this user's icon
// folder, which outlives a restart) and its identifier as the desktop entry.
TEST_F(GtkShellTest, NotificationsCarryTheProgramsIconAndDesktopEntry) {
    // A data folder of the test's own, set before the first notification, so the icon goes there
    // and not into the home of whoever runs the tests.
    TempDir data("brindlex-data");
    test::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
    test::ScopedInstallation installed(platform::Installation::UpdatePackage);
    NotificationServer server;
    if (!server.serving()) GTEST_SKIP() << "another notification server owns the name on this bus";
    shell_->show_notification("Run complete", "Ara-Kara, City of Echoes +12 uploaded");
    shell_->show_notification("Upload failed", "Nerub-ar Palace");
    ASSERT_TRUE(pump_until([&] { return server.notices().size() == 2; }, 10s));
    const std::filesystem::path icon = data.path() / "icons" / "hicolor" / "256x256" / "apps" / "com.brindlex.desktop.png";
    EXPECT_EQ(read_file(icon).value_or(""), context_.default_window_icon.png);
    for (const auto& notice : server.notices()) {
        EXPECT_EQ(notice.app_name, "Brindlex");
        const auto image = notice.hints.find("image-path");
        // The path of the icon may travel as the call's own icon argument or as the "image-path"
        // hint. Either one is enough for the program's icon to be named.
        EXPECT_TRUE(notice.app_icon == icon.string() || (image != notice.hints.end() && image->second == icon.string()))
            << notice.app_icon;
        EXPECT_EQ(notice.hints.count("desktop-entry") ? notice.hints.at("desktop-entry") : "", "com.brindlex.desktop");
    }
    EXPECT_EQ(server.notices().front().summary, "Run complete");
    EXPECT_EQ(server.notices().front().body, "Ara-Kara, City of Echoes +12 uploaded");
}

TEST_F(GtkShellTest, ClipboardTakesTextAndRgbaImages) {
    ASSERT_TRUE(shell_->write_clipboard_text("copied text"));
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // This call runs the main loop itself until the text is there, so no pumping is needed around
    // it. The text is a copy that the test has to free.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "copied text");
    g_free(text);

    // Rows top to bottom, red, green, blue, alpha: what the clipboard
    // serves reads back pixel for pixel (partly transparent ones too).
    RgbaImage image{3, 2, {255, 0, 0, 255, 0, 0, 255, 128, 10, 20, 30, 1,  //
                           0, 255, 0, 255, 1, 2, 3, 200, 250, 240, 230, 64}};
    ASSERT_TRUE(shell_->write_clipboard_image(image));
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 3);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 2);
    // An assertion and not a mere expectation, because the copying below counts on four bytes per
    // pixel.
    ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    std::vector<std::uint8_t> pixels;
    const guint8* data = gdk_pixbuf_read_pixels(pixbuf);
    for (int row = 0; row < 2; ++row) {
        // Rows may be padded, so each starts at a multiple of the rowstride and is copied alone: 3
        // pixels of 4 bytes, 12 bytes a row and 24 in all, as in the source image.
        const guint8* start = data + row * gdk_pixbuf_get_rowstride(pixbuf);
        pixels.insert(pixels.end(), start, start + 3 * 4);
    }
    EXPECT_EQ(pixels, image.pixels);
    g_object_unref(pixbuf);

    // A 2 x 2 image needs 16 bytes and this one has 3. It has to be refused, since reading it by
    // its stated size would run past the data.
    EXPECT_FALSE(shell_->write_clipboard_image(RgbaImage{2, 2, {1, 2, 3}}));
}

// Web and mail addresses are passed on. A file address is refused, and so is "--help", which a
// launching program could take for an option. The recorded list shows that the refused ones did
// not get as far as the launcher.
TEST_F(GtkShellTest, OpenerKeepsToItsScope) {
    EXPECT_TRUE(shell_->open_url("https://brindlex.example/help"));
    EXPECT_TRUE(shell_->open_url("mailto:support@brindlex.example"));
    EXPECT_FALSE(shell_->open_url("file:///etc/passwd"));
    EXPECT_FALSE(shell_->open_url("--help"));
    EXPECT_EQ(launched(), (std::vector<std::string>{"https://brindlex.example/help", "mailto:support@brindlex.example"}));
}

TEST_F(GtkShellTest, RunReportsReadyThenExit) {
    std::vector<RunEvent> events;
    std::thread asker;
    const int code = shell_->run([&](RunEvent e) {
        events.push_back(e);
        // run() holds this thread until the program is to end, so the request has to come from
        // another one. It starts at Ready, when the loop is there to receive it.
        if (e == RunEvent::Ready) asker = std::thread([&] { shell_->request_exit(3); });
    });
    asker.join();
    EXPECT_EQ(code, 3);
    EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
    // After the loop, calls from other threads fail instead of waiting forever.
    auto late = std::async(std::launch::async, [&] { return bool(shell_->show_window("nobody")); });
    // Nothing is pumped here: the loop has ended, so the call has to fail by itself. The event
    // order above and the exit code 3 come from the one request made while it was running.
    EXPECT_EQ(late.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(late.get());
}

TEST_F(GtkShellTest, AWindowThatIsNotResizableKeepsTheSizeItIsGivenWhateverItsPage) {
    WindowSpec spec = context_.windows.front();  // the declared overlay: 390 x 64, not resizable
    spec.url = "test/tall.html";
    ASSERT_TRUE(shell_->create_window(spec));
    WebKitWebView* view = shell_->web_view("overlay");
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
    ASSERT_TRUE(shell_->show_window("overlay"));
    GtkWindow* window = shell_->gtk_window("overlay");
    ASSERT_TRUE(pump_until([&] { return screen_geometry(window).width > 0; }));
    // Leaves the 900 x 700 page time to push the window larger, if it were going to, before the
    // size is compared.
    pump_for(300ms);
    EXPECT_EQ(screen_geometry(window), (ScreenGeometry{20, 20, 390, 64}));
    // The view is cut to the window's 64 pixels although its page is 700 high, so the page scrolls
    // or is clipped and does not decide the size.
    EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view)), 64);
    EXPECT_TRUE(pinned_to(window, 390, 64));

    // "Not resizable" binds the user and not the program: the window follows this call, and its
    // fixed size moves along to 360 x 138 while its position stays.
    ASSERT_TRUE(shell_->set_window_size("overlay", 360, 138));
    EXPECT_TRUE(pump_until([&] { return screen_geometry(window) == ScreenGeometry{20, 20, 360, 138}; }, 5s))
        << screen_geometry(window);
    EXPECT_TRUE(pinned_to(window, 360, 138));
}

TEST_F(GtkShellTest, AResizableWindowStaysAtLeastItsMinimumSize) {
    WindowSpec spec = test_window("replay", "test/tall.html", /*visible=*/true);
    spec.x = 40;
    spec.y = 40;
    spec.width = 640;
    spec.height = 480;
    spec.min_width = 450;
    spec.min_height = 300;
    ASSERT_TRUE(shell_->create_window(spec));
    GtkWindow* window = shell_->gtk_window("replay");
    // Until the window is mapped its geometry is not the final one, so the wait is for the width
    // and the height is compared after it.
    ASSERT_TRUE(pump_until([&] { return screen_geometry(window).width == 640; })) << screen_geometry(window);
    EXPECT_EQ(screen_geometry(window).height, 480);
    const auto hints = size_hints(window);
    EXPECT_EQ(hints.min_width, 450);
    EXPECT_EQ(hints.min_height, 300);
    EXPECT_EQ(hints.max_width, 0) << "no maximum size";

    // Below both minimums, so 200 x 100 ends as 450 x 300. The next size, 800 x 350, lies above
    // both and is taken as it is.
    ASSERT_TRUE(shell_->set_window_size("replay", 200, 100));
    EXPECT_TRUE(pump_until([&] { return screen_geometry(window).width == 450; }, 5s)) << screen_geometry(window);
    EXPECT_EQ(screen_geometry(window).height, 300);
    ASSERT_TRUE(shell_->set_window_size("replay", 800, 350));
    EXPECT_TRUE(pump_until([&] { return screen_geometry(window).width == 800; }, 5s)) << screen_geometry(window);
    EXPECT_EQ(screen_geometry(window).height, 350);
}

TEST_F(GtkShellTest, PressingADragRegionMovesTheWindowButItsControlsStayControls) {
    // A copy of the declared overlay, because its being frameless and allowed to start drags
    // matters here. Place and size are replaced by round numbers that make the positions below
    // easy to follow.
    WindowSpec spec = context_.windows.front();  // the overlay: frameless, may start drags
    spec.url = "test/drag.html";
    spec.x = 100;
    spec.y = 100;
    spec.width = 320;
    spec.height = 120;
    ASSERT_TRUE(shell_->create_window(spec));
    ASSERT_TRUE(wait_report("drag-ready"));
    ASSERT_TRUE(shell_->show_window("overlay"));
    GtkWindow* window = shell_->gtk_window("overlay");
    ASSERT_TRUE(pump_until([&] { return screen_geometry(window).width == 320; }));
    pump_for(300ms);
    ASSERT_EQ(screen_geometry(window), (ScreenGeometry{100, 100, 320, 120}));

    // Press on the region's text, move 120 right and 60 down in steps, release.
    fake_pointer_to(130, 125);
    pump_for(100ms);
    fake_primary_button(true);
    // The move begins once the page's press has reached the shell, which then
    // holds the pointer: wait for that rather than for a fixed time.
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    EXPECT_TRUE(pump_until([&] { return gdk_display_device_is_grabbed(display, pointer) != FALSE; }, 10s));
    // Six steps of 20 right and 10 down end at 250, 185. The window has to have moved by the same
    // 120 and 60, from 100, 100 to 220, 160.
    for (int step = 1; step <= 6; ++step) {
        fake_pointer_to(130 + 20 * step, 125 + 10 * step);
        pump_for(60ms);
    }
    fake_primary_button(false);
    EXPECT_TRUE(pump_until([&] { return screen_geometry(window).x == 220; }, 5s)) << screen_geometry(window);
    EXPECT_EQ(screen_geometry(window), (ScreenGeometry{220, 160, 320, 120}));

    // A press on the button inside the region clicks it and moves nothing.
    const ScreenGeometry before = screen_geometry(window);
    // 250, 30 inside the window, in the middle of the button, which spans 200 to 300 across and 10
    // to 50 down.
    fake_pointer_to(before.x + 250, before.y + 30);
    pump_for(100ms);
    fake_primary_button(true);
    pump_for(300ms);
    // Moves while the button is held, which would drag the window if the region had taken the
    // press. It stays within the control, so the release still makes a click.
    fake_pointer_to(before.x + 260, before.y + 35);
    pump_for(200ms);
    fake_primary_button(false);
    EXPECT_TRUE(wait_report("button-clicked"));
    pump_for(200ms);
    EXPECT_EQ(screen_geometry(window), before);
}

// The same shell with a window manager on the display (openbox, a CTest
// entry of its own), as a player's desktop has one: it places new windows
// itself, and it takes a withdrawn window's workspace and state away.
class GtkShellUnderAWindowManager : public GtkShellTest {
protected:
    void SetUp() override {
        GtkShellTest::SetUp();
        // A skip or a failed assertion in the base returns from the base alone, so it has to be
        // checked here before a window manager is started for nothing.
        if (IsSkipped() || HasFatalFailure()) return;
        if (window_manager_running()) GTEST_SKIP() << "another window manager runs on this display";
        // Its own folders, so that it reads no player's configuration.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            // The three variables are left out here and added again below, so the child does not
            // get two entries for the same name.
            if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_CONFIG_HOME=") &&
                !entry.starts_with("XDG_CACHE_HOME=")) {
                env.emplace_back(entry);
            }
        }
        env.push_back("HOME=" + (dir_.path() / "wm").string());
        env.push_back("XDG_CONFIG_HOME=" + (dir_.path() / "wm" / "config").string());
        env.push_back("XDG_CACHE_HOME=" + (dir_.path() / "wm" / "cache").string());
        std::vector<char*> envp;
        // These pointers lead into the strings of env, which therefore must not change until the
        // process has been started. The list has to end with a null pointer.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = "openbox";
        std::string no_session = "--sm-disable";
        char* argv[] = {program.data(), no_session.data(), nullptr};
        if (::posix_spawnp(&wm_, "openbox", nullptr, nullptr, argv, envp.data()) != 0) {
            // Marks that there is no child. TearDown tests for a positive id, and that matters:
            // kill() with -1 addresses every process this user may signal.
            wm_ = -1;
            GTEST_SKIP() << "openbox is not installed (scripts/setup installs it)";
        }
        ASSERT_TRUE(pump_until([] { return window_manager_running(); }, 20s)) << "openbox did not start";
        // It names itself early in its start: it manages windows once a
        // window of ours gets its frame.
        GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_move(GTK_WINDOW(probe), 600, 600);
        gtk_widget_show(probe);
        // Kept in a variable so that the probe is destroyed in either case; an assertion at this
        // point would return and leave the window on the display.
        const bool managed = managed_by_window_manager(GTK_WINDOW(probe), true);
        gtk_widget_destroy(probe);
        ASSERT_TRUE(managed) << "openbox manages no window";
    }

    // Waits until `done` holds. Openbox leaves events it has read unhandled
    // until another one arrives: it is nudged meanwhile.
    static bool settles(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
        return pump_until(
            [&] {
                nudge_window_manager();
                pump_for(20ms);
                return done();
            },
            timeout);
    }

    // Until the window manager manages the window (it has given it its
    // state), or has let go of it.
    static bool managed_by_window_manager(GtkWindow* window, bool managed) {
        // WM_STATE is put on a window by the window manager when it takes the window on, and
        // removed when the window is withdrawn. Its presence therefore tells whose turn it is.
        return settles([&] { return window_has_property(window, "WM_STATE") == managed; });
    }

    void TearDown() override {
        // The windows go while the window manager is still there, and the child is ended
        // afterwards and waited for, so it does not reach the next test.
        GtkShellTest::TearDown();
        if (wm_ > 0) {
            ::kill(wm_, SIGTERM);
            ::waitpid(wm_, nullptr, 0);
        }
    }

    // Stays -1 until openbox has been started, also when SetUp returns early.
    pid_t wm_ = -1;
};

// After any hide and show (the close button, the tray, a second launch, a
// coaching card), the overlay comes back where the player left it, on every
// workspace and above other windows.
TEST_F(GtkShellUnderAWindowManager, TheOverlayComesBackWhereThePlayerLeftItOnEveryWorkspace) {
    WindowSpec spec = context_.windows.front();  // the overlay: 390 x 64 at 20, 20
    spec.url = "test/tall.html";
    spec.width = 320;
    spec.height = 120;
    ASSERT_TRUE(shell_->create_window(spec));
    // Set while the window is still hidden, so it has to be remembered and reach the window
    // manager when the window is shown.
    ASSERT_TRUE(shell_->set_visible_on_all_workspaces("overlay", true));
    ASSERT_TRUE(shell_->show_window("overlay"));
    GtkWindow* window = shell_->gtk_window("overlay");
    ASSERT_TRUE(managed_by_window_manager(window, true));
    // The value that window managers use in _NET_WM_DESKTOP for a window that stands on all
    // workspaces, in place of a workspace number.
    constexpr unsigned long kAllWorkspaces = 0xffffffffUL;
    const auto on_every_workspace = [&] { return window_cardinal(window, "_NET_WM_DESKTOP") == kAllWorkspaces; };
    ASSERT_TRUE(settles([&] { return screen_geometry(window) == ScreenGeometry{20, 20, 320, 120}; }, 10s))
        << screen_geometry(window);
    EXPECT_TRUE(settles(on_every_workspace, 5s));

    // The player moves it (a drag of its drag region is a move that the
    // window manager makes and tells the window of).
    request_window_move(window, 260, 180);
    const ScreenGeometry dragged{260, 180, 320, 120};
    ASSERT_TRUE(settles([&] { return screen_geometry(window) == dragged; }, 5s)) << screen_geometry(window);
    // The page sizes its window as its panels change.
    ASSERT_TRUE(shell_->set_window_size("overlay", 320, 120));
    // Setting the size that the window already has must not take it back to the place it was
    // created at. No waiting here: the place has to be right as it stands.
    ASSERT_EQ(screen_geometry(window), dragged);

    // Each way the program brings it back after hiding it.
    const std::vector<std::pair<std::string, std::function<void()>>> shows = {
        {"a plain show", [&] { ASSERT_TRUE(shell_->show_window("overlay")); }},
        {"a show without focus (coaching, the game starting)",
         [&] {
             ASSERT_TRUE(shell_->set_window_focusable("overlay", false));
             ASSERT_TRUE(shell_->show_window("overlay"));
             ASSERT_TRUE(shell_->set_window_focusable("overlay", true));
         }},
        {"a second launch", [&] {
             ASSERT_TRUE(shell_->unminimize_window("overlay"));
             ASSERT_TRUE(shell_->show_window("overlay"));
             ASSERT_TRUE(shell_->focus_window("overlay"));
         }},
        {"a bare focus (presenting a hidden window shows it)",
         [&] { ASSERT_TRUE(shell_->focus_window("overlay")); }},
    };
    for (const auto& [how, show] : shows) {
        // Hiding withdraws the window, and the window manager then forgets its workspace and
        // state. The test waits for that; shown again too early, the window might keep them, and
        // nothing would have been put to the test.
        ASSERT_TRUE(shell_->hide_window("overlay"));
        ASSERT_TRUE(managed_by_window_manager(window, false)) << how << ": the window manager kept it";
        // The page goes on sizing its hidden window.
        ASSERT_TRUE(shell_->set_window_size("overlay", 320, 130));
        // Ends on the size from before, 320 x 120, so the geometry expected after the show is the
        // same for each round.
        ASSERT_TRUE(shell_->set_window_size("overlay", 320, 120));
        // An assertion that fails inside one of these functions returns from that function alone;
        // the round goes on, and the checks below name the way of showing it was about.
        show();
        ASSERT_TRUE(managed_by_window_manager(window, true)) << how << ": the window manager never took it";
        EXPECT_TRUE(settles([&] { return screen_geometry(window) == dragged; }, 5s))
            << how << ": " << screen_geometry(window);
        EXPECT_TRUE(settles(on_every_workspace, 5s))
            << how << ": _NET_WM_DESKTOP " << window_cardinal(window, "_NET_WM_DESKTOP").value_or(0);
        // Read after the window has settled, as being above others is also a state that the window
        // manager drops on hiding and that the shell has to ask for again.
        const auto state = window_atoms(window, "_NET_WM_STATE");
        EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end()) << how;
    }
}

}  // namespace
}  // namespace brindlex::platform
