// An installed application's tray entries as its runtime sets them: the
// caller's application and permission decide, the list goes to the tray
// manager, and the entries' clicks come back to the application.

#include "desktop_support.hpp"
#include "sdk_support.hpp"

#include "desktop/src/tray/manager.hpp"
#include "desktop/tests/tray/counting_menu.hpp"

#include <gtest/gtest.h>

namespace quovanta::testing {
namespace {

using platform::webview::Answer;

// A desktop whose tray manager works on a counting menu, so both directions can be watched. A call
// to set() goes through the dispatch to the manager and ends as operations on the menu; a click
// given to the manager ends in the list of emitted events. One application may contribute to the
// tray and one may not.
struct TrayDesktop {
    TrayDesktop() {
        application::RegisteredPackages packages;
        const auto add = [&](std::string id, std::string name, std::vector<std::string> permissions) {
            packages.emplace(id, application::RegisteredApplicationPackage{
                                     .name = std::move(name), .root = desktop.home, .main_directory = desktop.home,
                                     .permissions = std::move(permissions)});
        };
        add("builds", "Builds", {"tray:contribute"});
        add("quiet", "Quiet", {"fs:readWrite"});
        EXPECT_TRUE(desktop.app.services().registry.replace_all(std::move(packages)));
        // The callback holds this and is used for as long as the manager takes clicks, so the
        // struct has to stay where it was built.
        auto built = tray::manager::TrayManager::build(
            menu, {.emit = [this](std::string_view event, std::string payload) {
                       emitted.emplace_back(std::string(event), std::move(payload));
                   }});
        EXPECT_TRUE(built);
        // Shared, because the application reaches the manager through set_tray while the test
        // sends clicks to it directly.
        manager = std::shared_ptr<tray::manager::TrayManager>(std::move(*built));
        desktop.app.set_tray(manager);
    }
    // Id and request are joined in as raw text, so a test can pass the request in either its
    // object or its list form.
    Answer set(const std::string& id, const std::string& request, const std::string& view = "main") {
        return desktop.call(view, "application_tray_set_items",
                            R"({"applicationId":")" + id + R"(","request":)" + request + "}");
    }
    // The menu ids of the applications' entries, in the order they were made.
    std::vector<std::string> application_entries() const {
        // The prefix is what marks an entry as an application's, so other entries the menu created
        // are left out of the count.
        std::vector<std::string> out;
        for (const auto& id : menu.created)
            if (id.starts_with(tray::manager::kApplicationIdPrefix)) out.push_back(id);
        return out;
    }
    Desktop desktop;
    tray::testing::CountingMenu menu;
    std::shared_ptr<tray::manager::TrayManager> manager;
    // Event name and payload of each emission, oldest first.
    std::vector<std::pair<std::string, std::string>> emitted;
};

// Covers accepted forms first, then refusals by permission, view, reading and content. An
// application that was not registered gets the same permission refusal as one registered without
// it.
TEST(TrayItems, TheCallersApplicationAndItsPermissionDecide) {
    const auto refused = [](std::string text) { return Answer(std::unexpected(std::move(text))); };
    struct Case {
        std::string view, id, request;
        Answer answer;
    };
    // An item is an object, where only id and label are required, or a list of exactly four: id,
    // label, enabled, status. So ["b","Test",false,"progress"] is read and ["a","A"] is refused
    // with length 2. The request itself may be a list as well, and unknown fields such as "extra"
    // are ignored.
    const std::vector<Case> cases = {
        {"main", "builds", R"({"items":[{"id":"a","label":" Build ","extra":1},["b","Test",false,"progress"]],"x":2})",
         Answer("null")},
        {"main", "builds", R"([[{"id":"c","label":"C","status":null}]])", Answer("null")},
        {"main", "builds", R"({"items":[]})", Answer("null")},
        {"main", "quiet", R"({"items":[]})", refused("application quiet does not have permission tray:contribute")},
        {"main", "nobody", R"({"items":[{"id":"a","label":"A"}]})",
         refused("application nobody does not have permission tray:contribute")},
        {"splash", "builds", R"({"items":[]})",
         refused("application_tray_set_items is only available to applications running in the shell")},
        {"main", "builds", R"({"items":[["a","A"]]})",
         refused("invalid args `request` for command `application_tray_set_items`: invalid length 2, expected struct "
                 "ApplicationTrayItem with 4 elements")},
        {"main", "builds", R"({"items":[{"id":"a","label":"A","status":"busy"}]})",
         refused("invalid args `request` for command `application_tray_set_items`: unknown variant `busy`, expected "
                 "one of `negative`, `neutral`, `positive`, `progress`")},
        {"main", "builds", R"({"items":[{"id":"a","label":"A","enabled":"yes"}]})",
         refused("invalid args `request` for command `application_tray_set_items`: invalid type for field `enabled`: "
                 "expected a boolean")},
        {"main", "builds", R"({"items":[{"id":"a"}]})",
         refused("invalid args `request` for command `application_tray_set_items`: missing field `label`")},
        {"main", "builds", R"({"items":[{"id":"a","label":"A"},{"id":"a","label":"B"}]})",
         refused("duplicate tray item id: a")},
    };
    for (const auto& c : cases) {
        // A fresh desktop for each row, so items left by an accepted row cannot affect the next
        // one.
        TrayDesktop tray;
        EXPECT_EQ(tray.set(c.id, c.request, c.view), c.answer) << c.view << " " << c.id << " " << c.request;
    }
}

// Follows the entries through their life: set, clicked, left alone by refused callers, and
// removed.
TEST(TrayItems, ItemsReachTheMenuAndTheirClicksComeBackToTheirApplication) {
    TrayDesktop tray;
    ASSERT_EQ(tray.set("builds", R"({"items":[{"id":"run","label":"Run"},{"id":"stop","label":"Stop"}]})"),
              Answer("null"));
    const auto entries = tray.application_entries();
    // Must hold before entries[1] is read below.
    ASSERT_EQ(entries.size(), 2u);
    // Clicks the second entry by its menu id. The entries were made in the order of the request,
    // so the event has to name "stop"; with "run" in its place the two would have been mixed up.
    tray.manager->on_menu_event(entries[1]);
    ASSERT_EQ(tray.emitted.size(), 1u);
    EXPECT_EQ(tray.emitted[0].first, "application://tray");
    EXPECT_NE(tray.emitted[0].second.find(R"("applicationId":"builds")"), std::string::npos) << tray.emitted[0].second;
    EXPECT_NE(tray.emitted[0].second.find(R"("itemId":"stop")"), std::string::npos) << tray.emitted[0].second;

    // Refused callers change nothing: the application's entries stay.
    const int before = tray.menu.operations;
    // An answer converts to false when it is refused. The first caller lacks the permission and
    // the second speaks from the wrong view, though for the application that owns the entries.
    EXPECT_FALSE(tray.set("quiet", R"({"items":[]})"));
    EXPECT_FALSE(tray.set("builds", R"({"items":[]})", "splash"));
    EXPECT_EQ(tray.menu.operations, before);
    // The empty list removes them.
    EXPECT_EQ(tray.set("builds", R"({"items":[]})"), Answer("null"));
    // Only growth is checked, since how many menu operations a removal takes is the manager's own
    // affair.
    EXPECT_GT(tray.menu.operations, before);
}

}  // namespace
}  // namespace quovanta::testing
