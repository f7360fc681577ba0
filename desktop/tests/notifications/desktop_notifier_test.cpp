// Desktop notifications as a notification service receives them: the
// notifier against a Python org.freedesktop.Notifications on a session bus
// of this test program's own, which records every Notify call.

#include "desktop/src/notifications/desktop_notifier.hpp"
#include "desktop/tests/private_bus.hpp"
#include "desktop/tests/program.hpp"

#include "base/testing/build_path.hpp"
#include "base/testing/python.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

using quovanta::notifications::DesktopNotifier;
using quovanta_test::Program;

[[maybe_unused]] auto* const bus = ::testing::AddGlobalTestEnvironment(new quovanta_test::PrivateBus);

std::unique_ptr<Program> start_service(std::vector<std::string> options) {
    options.insert(options.begin(), base::testing::build_path(FAKE_NOTIFICATIONS));
    auto service = std::make_unique<Program>(base::testing::python3(), std::move(options),
                                             std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(service->line(), R"({"serving": true})") << service->errors();
    return service;
}

// Whether the bus still knows an owner of the service's name (a service of
// an earlier test leaves it when its connection is gone).
bool service_on_bus() {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!connection) return false;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(connection);
    return owned;
}

struct Shown {
    std::string capabilities;
    std::string title, body;
    std::string received_body;
};

TEST(DesktopNotifier, ServiceReceivesTheNotificationAsAUserReadsIt) {
    const Shown rows[] = {
        {"body", "Build finished", "3 files <changed> & saved", "3 files <changed> & saved"},
        // A service that reads markup gets the body escaped, so it shows as written.
        {"body,body-markup", "Quovanta", "3 files <b>changed</b> & saved", "3 files &lt;b&gt;changed&lt;/b&gt; &amp; saved"},
        {"", "Größe", "Ünïcode – ✓", "Ünïcode – ✓"},
    };
    for (const auto& row : rows) {
        auto service = start_service({"--capabilities", row.capabilities});
        auto shown = DesktopNotifier().show(row.title, row.body);
        ASSERT_TRUE(shown) << shown.error();
        auto record = service->line();
        ASSERT_TRUE(record) << service->errors();
        const auto call = boost::json::parse(*record).as_object();
        EXPECT_EQ(call.at("app"), "Quovanta");
        EXPECT_EQ(call.at("icon"), "quovanta");
        EXPECT_EQ(call.at("replaces"), 0);
        EXPECT_EQ(call.at("expire"), -1);
        EXPECT_EQ(call.at("summary"), row.title.c_str());
        EXPECT_EQ(call.at("body"), row.received_body.c_str()) << row.capabilities;
        EXPECT_EQ(call.at("actions").as_array().size(), 0u);
        EXPECT_EQ(boost::json::serialize(call.at("hints")), R"({"desktop-entry":"quovanta"})");
    }
}

TEST(DesktopNotifier, FailuresSayWhyNothingWasShown) {
    for (int i = 0; i < 100 && service_on_bus(); ++i) ::poll(nullptr, 0, 100);
    ASSERT_FALSE(service_on_bus());
    auto none = DesktopNotifier().show("T", "b");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no notification service");

    {
        auto refusing = start_service({"--refuse", "too many notifications"});
        auto refused = DesktopNotifier().show("T", "b");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "too many notifications");
    }
    {
        // A service that takes the call and never answers: the wait ends at
        // the options' bound.
        auto silent = start_service({"--silent"});
        auto unanswered = DesktopNotifier({.call_timeout = std::chrono::milliseconds(300)}).show("T", "b");
        ASSERT_FALSE(unanswered);
        EXPECT_EQ(unanswered.error(), "the notification service did not answer");
        EXPECT_TRUE(silent->line()) << "the service saw the call";
    }
}

}  // namespace
