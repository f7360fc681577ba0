// The tray as a desktop panel meets it: the status-notifier item on a
// private session bus, read and clicked by a Python StatusNotifierWatcher
// (the panel's side), with the tray manager's menu behind it. The rules of
// the item lists are checked on a menu that counts its operations.

#include "desktop/src/tray/manager.hpp"
#include "desktop/tests/tray/counting_menu.hpp"
#include "desktop/src/tray/sni/status_notifier.hpp"
#include "desktop/tests/private_bus.hpp"
#include "desktop/tests/program.hpp"

#include "base/log/log.hpp"
#include "base/testing/build_path.hpp"
#include "base/testing/python.hpp"
#include "platform/src/webview/fake_shell.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

using quovanta_test::Program;
using tray::testing::CountingMenu;
using tray::manager::ApplicationTrayItem;
using tray::manager::TrayItemStatus;
using tray::manager::TrayManager;

// Registered during static initialisation, so GoogleTest sets it up before the first test runs.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] auto* const bus = ::testing::AddGlobalTestEnvironment(new quovanta_test::PrivateBus);

// The UI thread: a GLib main loop on a context of its own.
class UiThread {
public:
    UiThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        // Started last, once the context and the loop it uses exist.
        thread_ = std::thread([this] {
            // GLib delivers the results of asynchronous work to the thread's default context.
            // Without this push, work started on this thread would report to the global context,
            // which this loop does not run.
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~UiThread() {
        // The quit is itself a task on the loop, so it takes effect once the loop is running.
        // Called directly from here it could come before g_main_loop_run and be lost, and the join
        // would then hang.
        run([this] { g_main_loop_quit(loop_); });
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    // Runs `task` on the UI thread and waits for it.
    void run(std::function<void()> task) {
        std::promise<void> done;
        struct Call {
            std::function<void()> task;
            std::promise<void>* done;
        };
        // From another thread this queues the call on the loop. On the UI thread itself GLib runs
        // it at once, so the wait below finds the promise already kept.
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Call*>(data);
                call->task();
                call->done->set_value();
                delete call;
                return G_SOURCE_REMOVE;
            },
            new Call{std::move(task), &done});
        // Since the caller waits, tasks may capture its local variables by reference, and `done`
        // can live on this stack.
        done.get_future().wait();
    }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

// What the tray's clicks reached.
class Reached {
public:
    // Each action becomes one line of text, such as "exit 0" or the event's name, a blank and its
    // payload, so tests compare strings in the order things were reached.
    tray::manager::TrayActions actions() {
        return {[this] { add("focus"); }, [this](int code) { add("exit " + std::to_string(code)); },
                [this](std::string_view event, std::string payload) { add(std::string(event) + " " + payload); }};
    }
    // The next thing reached (a bound on the wait, not a time budget).
    std::string next() {
        std::unique_lock lock(mutex_);
        // Actions may arrive on the UI thread while the test waits here. The condition also covers
        // one that arrived before the wait began, whose notification nobody heard.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !seen_.empty(); });
        if (seen_.empty()) return "nothing";
        auto first = seen_.front();
        seen_.erase(seen_.begin());
        return first;
    }

private:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(what));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

// The panel's side and the program's tray, wired as the program wires them.
class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        watcher_ = std::make_unique<Program>(base::testing::python3(),
                                             std::vector<std::string>{base::testing::build_path(FAKE_WATCHER)},
                                             std::vector<std::pair<std::string, std::string>>{});
        // The watcher must be ready before the item starts, because the registration line read
        // further down comes from it.
        ASSERT_EQ(watcher_->line(), R"({"watching": true})") << watcher_->errors();
        // The callbacks use `manager_`, which is still null when the item starts. Starting the
        // item and building the manager in one task keeps the loop from dispatching a click in
        // between.
        ui_.run([this] {
            item_ = tray::sni::StatusNotifierItem::start(
                {}, {[this](std::string id) { manager_->on_menu_event(id); },
                     [this] { manager_->on_tray_icon_event(tray::manager::TrayIconEvent::LeftClickReleased); }});
            auto built = TrayManager::build(*item_, reached_.actions());
            ASSERT_TRUE(built) << built.error();
            manager_ = std::move(*built);
        });
        auto registered = watcher_->line();
        ASSERT_TRUE(registered) << watcher_->errors();
        // The icon by its theme name and drawn: a transparent corner around
        // the icon's blue ground, in ARGB.
        EXPECT_EQ(*registered,
                  R"({"registered": true, "id": "quovanta", "tooltip": "Quovanta", "itemIsMenu": false, )"
                  R"("iconName": "quovanta", "icon": [{"width": 32, "height": 32, "corner": [0, 0, 0, 0], )"
                  R"("middle": [255, 31, 111, 235]}]})");
    }
    void TearDown() override {
        // Reset on the loop's thread, so it cannot overlap with an event being handled there, and
        // no later click calls into the fixture while its members go.
        ui_.run([this] { item_.reset(); });
    }
    // One command line brings one reply line, so the exchange stays in step as long as each reply
    // is read. Without a reply the result is a null value, on which `at` throws and fails the
    // test.
    boost::json::value ask(const std::string& command) {
        watcher_->send(command + "\n");
        auto line = watcher_->line();
        if (!line) return {};
        return boost::json::parse(*line);
    }
    // The parser stores a number this small as a signed integer. `to_number` converts it, where
    // `as_uint64` would throw.
    std::uint64_t updates() { return ask("updates").at("updates").to_number<std::uint64_t>(); }

    // Declared first and so destroyed last: the thread still runs while the other members are
    // destroyed.
    UiThread ui_;
    Reached reached_;
    std::unique_ptr<Program> watcher_;
    std::unique_ptr<tray::sni::StatusNotifierItem> item_;
    std::unique_ptr<TrayManager> manager_;
};

// Takes the direct children in the panel's order; the entries inside a submenu need a call of
// their own.
std::vector<std::string> labels(const boost::json::value& menu) {
    std::vector<std::string> out;
    for (const auto& child : menu.at("children").as_array()) out.emplace_back(child.at("label").as_string());
    return out;
}

TEST_F(Tray, ThePanelShowsTheMenuAndItsClicksReachTheProgram) {
    EXPECT_EQ(labels(ask("layout").at("layout")), (std::vector<std::string>{"Show", "Quit"}));

    // Submenus go by application id, not by name.
    ASSERT_TRUE(manager_->set_application_items("b.app", "Alpha", {{"sync", "Sync", true, std::nullopt}}));
    // Registered second and last by name, yet expected first below: "a.app" sorts before "b.app",
    // so neither the order of the calls nor the names decide.
    ASSERT_TRUE(manager_->set_application_items(
        "a.app", "Zulu",
        {{"run", "  Run  ", true, TrayItemStatus::Positive}, {"stop", "Stop", false, TrayItemStatus::Negative}}));
    const auto menu = ask("layout").at("layout");
    ASSERT_EQ(labels(menu), (std::vector<std::string>{"Show", "Zulu", "Alpha", "Quit"}));
    const auto& zulu = menu.at("children").at(1);
    // The blanks around "  Run  " are gone, which is also why the click below can use the path
    // "Zulu/Run".
    EXPECT_EQ(labels(zulu), (std::vector<std::string>{"Run", "Stop"}));
    EXPECT_EQ(zulu.at("children").at(0).at("dot"), boost::json::parse("[82,201,150,255]"));
    EXPECT_EQ(zulu.at("children").at(0).at("corner"), boost::json::parse("[0,0,0,0]"));
    EXPECT_EQ(zulu.at("children").at(1).at("dot"), boost::json::parse("[240,111,126,255]"));
    EXPECT_EQ(zulu.at("children").at(1).at("enabled"), false);
    // Child 2 is Alpha, whose one item was given no status, so its entry has no dot at all.
    EXPECT_FALSE(menu.at("children").at(2).at("children").at(0).as_object().contains("dot"));

    const std::pair<const char*, const char*> clicks[] = {
        {"click Zulu/Run", R"(application://tray {"applicationId":"a.app","itemId":"run"})"},
        // A disabled entry reaches nothing: the next click is the first reached.
        {"click Zulu/Stop", nullptr},
        {"click Alpha/Sync", R"(application://tray {"applicationId":"b.app","itemId":"sync"})"},
        {"click Show", "focus"},
        {"activate", "focus"},
        {"click Quit", "exit 0"},
    };
    for (const auto& [command, reached] : clicks) {
        // The reply shows that the watcher sent the click. The effect reaches the program on the
        // UI thread, perhaps later, so `next` waits for it.
        EXPECT_TRUE(ask(command).as_object().contains("sent")) << command;
        // A null expectation skips `next`, which would otherwise wait its full 30 seconds for
        // nothing.
        if (reached != nullptr) EXPECT_EQ(reached_.next(), reached) << command;
    }

    // An empty list takes the submenu away.
    ASSERT_TRUE(manager_->set_application_items("a.app", "Zulu", {}));
    EXPECT_EQ(labels(ask("layout").at("layout")), (std::vector<std::string>{"Show", "Alpha", "Quit"}));
}

TEST_F(Tray, OnlyWhatChangedIsSentToThePanel) {
    std::vector<ApplicationTrayItem> items;
    // 256 items is the most one application may register, so this list is as long as it can be.
    for (int i = 0; i < 256; ++i)
        items.push_back({"item-" + std::to_string(i), "Item " + std::to_string(i), true, std::nullopt});
    ASSERT_TRUE(manager_->set_application_items("app", "App", items));
    const auto before = updates();
    // Child 1 is the application's submenu, between Show and Quit. Its ids are kept to show at the
    // end that entries were changed in place.
    const auto ids_before = ask("layout").at("layout").at("children").at(1);

    ASSERT_TRUE(manager_->set_application_items("app", "App", items));
    // The same list again must send nothing, however long it is.
    EXPECT_EQ(updates(), before);

    // The changes build up in one list, so each call differs from the one before it in a single
    // field. The last one undoes the second.
    const std::vector<std::pair<const char*, std::function<void(std::vector<ApplicationTrayItem>&)>>> changes = {
        {"one label", [](auto& list) { list[100].label = "Renamed"; }},
        {"one status", [](auto& list) { list[7].status = TrayItemStatus::Progress; }},
        {"one enabled flag", [](auto& list) { list[255].enabled = false; }},
        {"the status again gone", [](auto& list) { list[7].status = std::nullopt; }},
    };
    auto count = before;
    for (const auto& [name, change] : changes) {
        change(items);
        ASSERT_TRUE(manager_->set_application_items("app", "App", items)) << name;
        // Exactly one update for each change: two would mean that too much was sent, none that the
        // panel missed it. With the rename below, the count ends at `before` + 5.
        EXPECT_EQ(updates(), ++count) << name;
    }
    // The application's new name retitles the submenu and keeps its entries.
    ASSERT_TRUE(manager_->set_application_items("app", "Renamed App", items));
    EXPECT_EQ(updates(), ++count);
    const auto after = ask("layout").at("layout").at("children").at(1);
    EXPECT_EQ(after.at("label"), "Renamed App");
    EXPECT_EQ(after.at("children").at(100).at("label"), "Renamed");
    // Entry 200 was in none of the changes. Its unchanged id shows that the submenu was not built
    // anew.
    EXPECT_EQ(after.at("children").at(200).at("id"), ids_before.at("children").at(200).at("id"));
}


TEST(TrayItems, ListsAreCheckedInOrderBeforeAnythingChanges) {
    CountingMenu menu;
    auto manager = TrayManager::build(menu, {});
    ASSERT_TRUE(manager);
    // Ids and labels may have 128 bytes; these values lie on that limit and one byte past it.
    const std::string id128(128, 'i'), id129(129, 'i'), label128(128, 'l');
    const auto item = [](std::string id, std::string label) {
        return ApplicationTrayItem{std::move(id), std::move(label), true, {}};
    };
    struct Case {
        const char* name;
        std::vector<ApplicationTrayItem> items;
        std::string error;  // empty: accepted
    };
    // All 257 share the id "x", so if items were looked at first, the error would be about a
    // duplicate and not about the number.
    std::vector<ApplicationTrayItem> many(257, item("x", "X"));
    // For each item the id is checked first, then whether it was seen before, then the label. The
    // label is measured after trimming: 128 bytes with two blanks on either side make 132 and are
    // accepted. Ids keep their blanks and case, so "A", "a" and " s " are three different ids.
    const std::vector<Case> cases = {
        {"257 items, refused before any is looked at", many, "an application cannot register more than 256 tray items"},
        {"id of 129 bytes", {item(id129, "A")}, "invalid tray item id: " + id129},
        {"empty id", {item("", "A")}, "invalid tray item id: "},
        {"tab in the id", {item("a\tb", "A")}, "invalid tray item id: a\tb"},
        {"C1 control in the id", {item("a\u0085b", "A")}, "invalid tray item id: a\u0085b"},
        {"id twice", {item("a", "A"), item("a", "B")}, "duplicate tray item id: a"},
        {"label of spaces", {item("a", " \u3000\t ")}, "tray item a label must contain between 1 and 128 bytes"},
        {"label of 129 bytes", {item("a", label128 + "l")}, "tray item a label must contain between 1 and 128 bytes"},
        {"the first failing item decides",
         {item("ok", "A"), item("b", ""), item("", "C")},
         "tray item b label must contain between 1 and 128 bytes"},
        {"id checks before the duplicate check", {item("a", "A"), item("a", "")}, "duplicate tray item id: a"},
        {"limits met, case and blanks kept",
         {item(id128, "  " + label128 + "  "), item("A", "a"), item("a", "a"), item(" s ", "s")},
         ""},
    };
    for (const auto& c : cases) {
        const int before = menu.operations;
        auto set = manager->get()->set_application_items("app", "App", c.items);
        if (c.error.empty()) {
            EXPECT_TRUE(set) << c.name << ": " << set.error();
        } else {
            // Ends the test when a bad list is accepted, since there would be no error to read
            // below.
            ASSERT_FALSE(set) << c.name;
            EXPECT_EQ(set.error(), c.error) << c.name;
            // No operation on the menu means that the whole list was checked before the first
            // entry was made, even where earlier items were good.
            EXPECT_EQ(menu.operations, before) << c.name;
        }
    }
    // The long label went to the menu trimmed.
    EXPECT_TRUE(std::ranges::any_of(menu.labels_, [&](const auto& entry) { return entry.second == label128; }));
}

TEST(TrayItems, EntryNumbersCountAcrossApplicationsAndAreNeverReused) {
    CountingMenu menu;
    auto manager = std::move(*TrayManager::build(menu, {}));
    ASSERT_TRUE(manager->set_application_items("one", "One", {{"a", "A", true, {}}}));
    ASSERT_TRUE(manager->set_application_items("two", "Two", {{"a", "A", true, {}}}));
    // Reordering moves entries and keeps their ids; an item dropped and given
    // again is a new entry.
    ASSERT_TRUE(manager->set_application_items("one", "One", {{"b", "B", true, {}}, {"a", "A", true, {}}}));
    ASSERT_TRUE(manager->set_application_items("one", "One", {{"a", "A", true, {}}, {"b", "B", true, {}}}));
    ASSERT_TRUE(manager->set_application_items("one", "One", {{"a", "A", true, {}}}));
    ASSERT_TRUE(manager->set_application_items("one", "One", {{"a", "A", true, {}}, {"b", "B", true, {}}}));
    // Show and Quit come from building the manager. "one" then makes 1 for "a" and "two" makes 2;
    // adding "b" to "one" makes 3; swapping the two makes nothing. Dropping "b" frees no number,
    // so its return makes 4.
    EXPECT_EQ(menu.created, (std::vector<std::string>{"quovanta.tray.show", "quovanta.tray.quit",
                                                      "quovanta.tray.application.1", "quovanta.tray.application.2",
                                                      "quovanta.tray.application.3", "quovanta.tray.application.4"}));
}

TEST(TrayItems, ShowBringsBackTheMainWindow) {
    platform::webview::FakeShell shell({"quovanta"});
    CountingMenu menu;
    // The other two actions are left empty, as this test sends just the Show entry and an icon
    // event that should do nothing.
    auto manager = std::move(*TrayManager::build(menu, {[&] { tray::manager::focus_main_window(shell); }, {}, {}}));
    manager->on_menu_event(tray::manager::kShowId);  // no window "main": nothing
    ASSERT_TRUE(shell.create_window({.label = "main"}));
    // An icon event other than the released left click must leave the window hidden.
    manager->on_tray_icon_event(tray::manager::TrayIconEvent::Other);
    EXPECT_FALSE(shell.is_visible("main"));
    manager->on_menu_event(tray::manager::kShowId);
    EXPECT_TRUE(shell.is_visible("main"));
    EXPECT_TRUE(shell.window("main")->focused);
    // One, not two: the first Show came before the window existed and left nothing to be carried
    // out later.
    EXPECT_EQ(shell.window("main")->unminimised, 1);
}

TEST(TrayWithoutHost, TheProgramRunsWithoutATrayAndSaysSoOnce) {
    // Capturing starts before the item does, so a message logged during its start is counted too.
    base::log::Capture log;
    UiThread ui;
    std::unique_ptr<tray::sni::StatusNotifierItem> item;
    ui.run([&] { item = tray::sni::StatusNotifierItem::start({}, {}); });
    const auto said = [&] {
        int n = 0;
        for (const auto& line : log.lines()) n += line.find("running without a tray") != std::string::npos;
        return n;
    };
    // Each empty task is one trip through the loop, which gives waiting bus replies a chance to be
    // handled. The bound of 3000 turns a message that does not come into a failure instead of a
    // hang.
    for (int i = 0; i < 3000 && said() == 0; ++i) ui.run([] {});
    EXPECT_EQ(said(), 1) << log.text();
    auto manager = TrayManager::build(*item, {});
    ASSERT_TRUE(manager);
    // Without a host the manager still accepts items, so the program needs no separate path for a
    // missing tray.
    EXPECT_TRUE(manager->get()->set_application_items("app", "App", {{"a", "A", true, TrayItemStatus::Neutral}}));
    EXPECT_FALSE(item->registered());
    ui.run([&] { item.reset(); });
    // Counted again after the item has gone, so that neither the new items nor the teardown repeat
    // the message.
    EXPECT_EQ(said(), 1);
}

}  // namespace

namespace tray_host_test {
namespace {

// The tray host's coming and going as the program hears of it: a watcher
// that starts after the item takes it and says so; once it is gone the
// item says that too, so that nothing then hides the program.
TEST(TrayWithoutHost, AHostThatComesLaterIsReportedAndSoIsItsLeaving) {
    UiThread ui;
    // The lock and the list are declared before the item, so they outlive it and the callback that
    // refers to them.
    std::mutex lock;
    std::vector<bool> reports;
    std::unique_ptr<tray::sni::StatusNotifierItem> item;
    tray::sni::ItemEvents events;
    // Called away from the test's thread, hence the lock around each access to `reports`.
    events.host_changed = [&](bool present) {
        std::lock_guard held(lock);
        reports.push_back(present);
    };
    ui.run([&] { item = tray::sni::StatusNotifierItem::start({}, std::move(events)); });
    EXPECT_FALSE(item->host_present());
    // The lock is released before the trip through the loop. Held across it, the callback would
    // wait for the lock while this thread waits for the loop, and neither would move on.
    const auto heard = [&](std::size_t count) {
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard held(lock);
                if (reports.size() >= count) return true;
            }
            ui.run([] {});
        }
        return false;
    };
    {
        // The watcher lives as long as this block; its end is what makes the host leave.
        Program watcher(base::testing::python3(), {base::testing::build_path(FAKE_WATCHER)}, {});
        ASSERT_EQ(watcher.line(), R"({"watching": true})") << watcher.errors();
        auto registered = watcher.line();
        ASSERT_TRUE(registered) << watcher.errors();
        EXPECT_NE(registered->find(R"("registered": true)"), std::string::npos) << *registered;
        ASSERT_TRUE(heard(1));
        EXPECT_TRUE(item->host_present());
        // A second item started while the host is there knows it at once.
        std::unique_ptr<tray::sni::StatusNotifierItem> second;
        // Started with no callbacks, so this item adds nothing to `reports`, which hears of the
        // first item alone.
        ui.run([&] { second = tray::sni::StatusNotifierItem::start({}, {}); });
        EXPECT_TRUE(second->host_present());
        ui.run([&] { second.reset(); });
    }
    // The departure arrives through the loop some time after the block ends, so it is awaited
    // before `host_present` is read.
    ASSERT_TRUE(heard(2));
    EXPECT_FALSE(item->host_present());
    {
        std::lock_guard held(lock);
        // `heard` accepts more reports than it asks for; comparing the whole list also catches one
        // that was repeated.
        EXPECT_EQ(reports, (std::vector<bool>{true, false}));
    }
    ui.run([&] { item.reset(); });
}

}  // namespace
}  // namespace tray_host_test
