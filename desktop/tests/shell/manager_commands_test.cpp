// The application manager's refresh and removal as the host interface
// meets them through the command table: a removal asks the host interface
// to stop the application and waits for its answer, then destroys the
// application's windows, clears its tray entries and deletes its folder;
// an answer with a reason keeps everything; nothing else removes or
// refreshes meanwhile; only the shell's own view manages applications.

#include "desktop_support.hpp"

#include "desktop/src/sdk/window.hpp"
#include "desktop/src/tray/manager.hpp"
#include "desktop/tests/tray/counting_menu.hpp"
#include "platform/src/folders/folders.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quovanta::testing {
namespace {

namespace fs = std::filesystem;
using platform::webview::Answer;

Answer manager_refusal(std::string text) { return Answer(std::unexpected(std::move(text))); }

// A desktop with one application installed for the user in the folder
// "notes", registered from there as discovery registers it, with a tray.
struct ManagerDesktop {
    ManagerDesktop() {
        EXPECT_TRUE(desktop.setup());
        auto local = platform::folders::quovanta_data_subdir("applications");
        EXPECT_TRUE(local);
        folder = fs::path(*local) / "notes";
        fs::create_directories(folder / "ui");
        std::ofstream(folder / "quovanta.package.json") << R"({"id":"dev.example.notes","name":"Notes","version":"1.0.0"})";
        std::ofstream(folder / "ui" / "index.html") << "<p>notes</p>";
        folder = fs::canonical(folder);
        application::RegisteredPackages packages;
        packages.emplace("dev.example.notes",
                         application::RegisteredApplicationPackage{
                             .name = "Notes", .root = folder, .main_directory = folder,
                             .permissions = {std::string(application::sdk::window::kWindowPermission), "tray:contribute"}});
        EXPECT_TRUE(desktop.app.services().registry.replace_all(std::move(packages)));
        auto built = tray::manager::TrayManager::build(
            menu, {.emit = [this](std::string_view event, std::string payload) {
                       tray_events.emplace_back(std::string(event), std::move(payload));
                   }});
        EXPECT_TRUE(built);
        tray = std::shared_ptr<tray::manager::TrayManager>(std::move(*built));
        desktop.app.set_tray(tray);
    }

    // The payloads of the events named `event` that the web view `webview`
    // received so far.
    std::vector<std::string> events(std::string_view event, std::string_view webview = "main") const {
        std::vector<std::string> out;
        for (const auto& e : desktop.shell.events())
            if (e.event == event && e.webview_label == webview) out.push_back(e.payload_json);
        return out;
    }

    // Starts a removal of `name` from the shell's view; its answer lands in `answer`.
    void start_removal(const std::string& name) {
        desktop.start_call("main", "application_manager_remove",
                           boost::json::serialize(boost::json::object{{"folder", name}}),
                           [this](Answer a) { removal = std::move(a); });
    }

    // The request id of the stop request the removal sent, once it is out.
    std::string stop_request() {
        EXPECT_TRUE(desktop.pump_until([&] { return !events("application-manager://stopping").empty(); }));
        const auto sent = events("application-manager://stopping");
        if (sent.empty()) return {};
        // The host interface's alone.
        EXPECT_TRUE(events("application-manager://stopping", "splash").empty());
        const auto payload = boost::json::parse(sent[0]).as_object();
        EXPECT_EQ(payload.at("applicationId"), "dev.example.notes");
        return std::string(payload.at("requestId").as_string());
    }

    Desktop desktop;
    fs::path folder;
    ::tray::testing::CountingMenu menu;
    std::shared_ptr<tray::manager::TrayManager> tray;
    std::vector<std::pair<std::string, std::string>> tray_events;
    std::optional<Answer> removal;
};

TEST(ManagerCommands, ARemovalStopsTheApplicationOnceItsInterfaceAgreesAndDeletesItsFolder) {
    ManagerDesktop d;
    auto opened = d.desktop.call("main", "application_window_open",
                                 R"({"applicationId":"dev.example.notes","request":{"entry":"./ui/index.html","frame":"native"}})");
    ASSERT_TRUE(opened) << opened.error();
    const std::string window_id(boost::json::parse(*opened).at("windowId").as_string());
    ASSERT_TRUE(d.desktop.shell.has_window(window_id));
    ASSERT_EQ(d.desktop.call("main", "application_tray_set_items",
                             R"({"applicationId":"dev.example.notes","request":{"items":[{"id":"sync","label":"Sync"}]}})"),
              Answer("null"));
    const auto entries = d.menu.created;

    d.start_removal("notes");
    const std::string request_id = d.stop_request();
    ASSERT_EQ(request_id.size(), 36u) << request_id;
    // While the interface stops the application nothing is touched, and no
    // second removal or refresh runs.
    EXPECT_TRUE(fs::exists(d.folder));
    EXPECT_TRUE(d.desktop.shell.has_window(window_id));
    EXPECT_EQ(d.desktop.call("main", "application_manager_remove", R"({"folder":"notes"})"),
              manager_refusal("Another application removal is in progress"));
    EXPECT_EQ(d.desktop.call("main", "application_manager_refresh"),
              manager_refusal("Application removal is in progress; refresh follows automatically"));
    EXPECT_FALSE(d.removal.has_value());

    // The acknowledgement is the host interface's alone.
    EXPECT_EQ(d.desktop.call("splash", "application_manager_stopped",
                             boost::json::serialize(boost::json::object{{"requestId", request_id}})),
              manager_refusal("Application management is only available in the shell"));
    EXPECT_FALSE(d.removal.has_value());
    EXPECT_EQ(d.desktop.call("main", "application_manager_stopped",
                             boost::json::serialize(boost::json::object{{"requestId", request_id}, {"error", nullptr}})),
              Answer("null"));
    ASSERT_TRUE(d.desktop.pump_until([&] { return d.removal.has_value(); }));
    EXPECT_EQ(*d.removal, Answer("null"));
    EXPECT_FALSE(fs::exists(d.folder));
    EXPECT_FALSE(d.desktop.shell.has_window(window_id));
    // Its tray entries are gone: a click on one reaches nobody.
    for (const auto& entry : entries) d.tray->on_menu_event(entry);
    EXPECT_TRUE(d.tray_events.empty());
    // Announced to every web view.
    for (std::string_view view : {"main", "splash"})
        EXPECT_EQ(d.events("application-manager://changed", view),
                  std::vector<std::string>{R"({"applicationId":"dev.example.notes","removed":true})"})
            << view;
    // The registry keeps the application until discovery runs again.
    EXPECT_TRUE(application::registry::application_name(d.desktop.app.services().registry, "dev.example.notes"));
}

TEST(ManagerCommands, AStopTheInterfaceRefusesKeepsEverything) {
    ManagerDesktop d;
    d.start_removal("notes");
    const std::string request_id = d.stop_request();
    ASSERT_EQ(d.desktop.call("main", "application_manager_stopped",
                             boost::json::serialize(boost::json::object{{"requestId", request_id}, {"error", ""}})),
              Answer("null"));
    ASSERT_TRUE(d.desktop.pump_until([&] { return d.removal.has_value(); }));
    // An empty reason is a reason.
    EXPECT_EQ(*d.removal, manager_refusal(""));
    EXPECT_TRUE(fs::exists(d.folder / "quovanta.package.json"));
    EXPECT_EQ(d.events("application-manager://changed"),
              std::vector<std::string>{R"({"applicationId":"dev.example.notes","removed":false})"});
    // The lock is free again: a refresh announces.
    EXPECT_EQ(d.desktop.call("main", "application_manager_refresh"), Answer("null"));
    EXPECT_EQ(d.events("application-manager://changed").back(), R"({"removed":false})");
}

TEST(ManagerCommands, FoldersThatAreNoApplicationsFolderAreRefusedUntouched) {
    ManagerDesktop d;
    for (const char* name : {"", ".", "..", "a\\b", "C:", "x:y", "notes/ui"}) {
        EXPECT_EQ(d.desktop.call("main", "application_manager_remove",
                                 boost::json::serialize(boost::json::object{{"folder", name}})),
                  manager_refusal("Invalid application folder"))
            << name;
    }
    fs::create_symlink(d.folder, d.folder.parent_path() / "linked");
    EXPECT_EQ(d.desktop.call("main", "application_manager_remove", R"({"folder":"linked"})"),
              manager_refusal("Linked application directories/files cannot be removed here"));
    EXPECT_EQ(d.desktop.call("main", "application_manager_remove", R"({"folder":7})"),
              manager_refusal("invalid args `folder` for command `application_manager_remove`: invalid type: expected a string"));
    EXPECT_EQ(d.desktop.call("splash", "application_manager_remove", R"({"folder":"notes"})"),
              manager_refusal("Application management is only available in the shell"));
    EXPECT_TRUE(fs::exists(d.folder / "ui" / "index.html"));
    EXPECT_TRUE(d.events("application-manager://stopping").empty());
    EXPECT_TRUE(d.events("application-manager://changed").empty());
}

TEST(ManagerCommands, AFolderNotRunningHereIsDeletedWithoutAStopRequest) {
    ManagerDesktop d;
    auto local = d.folder.parent_path();
    fs::create_directories(local / "rejected");
    // Discovery would refuse this manifest; the manager reads only its id.
    std::ofstream(local / "rejected" / "quovanta.package.json") << R"({"id":"dev.example.rejected","permissions":["root"]})";
    EXPECT_EQ(d.desktop.call("main", "application_manager_remove", R"({"folder":"rejected"})"), Answer("null"));
    EXPECT_FALSE(fs::exists(local / "rejected"));
    EXPECT_TRUE(d.events("application-manager://stopping").empty());
    EXPECT_EQ(d.events("application-manager://changed"),
              std::vector<std::string>{R"({"applicationId":"dev.example.rejected","removed":true})"});
}

}  // namespace
}  // namespace quovanta::testing
