/*
 * Sends one desktop notification in up to two blocking D-Bus calls: GetCapabilities, whose answer
 * decides whether the body is escaped, then Notify. Both go through one helper that turns a GError
 * into text for a person, and the first failure ends the send. The GLib objects are held by smart
 * pointers whose deleters call the matching release function. Nothing is kept between sends, so
 * the capabilities are asked anew each time.
 */
#include "desktop/src/notifications/desktop_notifier.hpp"

#include <gio/gio.h>

#include <memory>

namespace quovanta::notifications {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Error = std::unique_ptr<GError, ErrorFree>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A failed call as a person reads it: a missing service, a service that
// did not answer, or the service's own message.
std::string call_failure(GError* raw) {
    // Both codes mean that no process owns the service's name on the bus, so they share one text.
    if (g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
        return std::string(kNoNotificationService);
    // A timeout on this side arrives as a G_IO_ERROR, a reply given up on the bus as a
    // G_DBUS_ERROR.
    if (g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
        g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT))
        return "the notification service did not answer";
    // Stripping removes the D-Bus error name that GDBus puts before the message. It changes `raw`
    // in place, so the message is read after it.
    if (g_dbus_error_is_remote_error(raw)) g_dbus_error_strip_remote_error(raw);
    return raw->message;
}

// A floating `args` is consumed by the call, so callers never unref it; null means no arguments. A
// reply of another type than `reply_type` comes back as an error, which lets callers unpack
// without checking.
std::expected<Variant, std::string> call(GDBusConnection* bus, const char* method, GVariant* args,
                                         const char* reply_type, std::chrono::milliseconds timeout) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<gint>(timeout.count()), nullptr, &raw);
    if (!reply) {
        Error error(raw);
        return std::unexpected(call_failure(error.get()));
    }
    return Variant(reply);
}

// Whether the service reads markup in bodies.
std::expected<bool, std::string> reads_body_markup(GDBusConnection* bus, std::chrono::milliseconds timeout) {
    auto reply = call(bus, "GetCapabilities", nullptr, "(as)", timeout);
    if (!reply) return std::unexpected(reply.error());
    GVariantIter* names = nullptr;
    g_variant_get(reply->get(), "(as)", &names);
    bool markup = false;
    const gchar* name = nullptr;
    // "&s" lends a string that belongs to the reply: nothing is freed per turn, but `reply` must
    // outlive the loop.
    while (g_variant_iter_next(names, "&s", &name))
        if (g_str_equal(name, "body-markup")) markup = true;
    g_variant_iter_free(names);
    return markup;
}

}  // namespace

std::expected<void, std::string> DesktopNotifier::show(const std::string& title, const std::string& body) const {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus) {
        Error error(raw);
        return std::unexpected(std::string(kNoNotificationService) + " (no session bus: " + error->message + ")");
    }
    auto markup = reads_body_markup(bus.get(), options_.call_timeout);
    if (!markup) return std::unexpected(markup.error());
    // Null when the service reads no markup; the body then goes out as it is.
    std::unique_ptr<gchar, decltype(&g_free)> escaped(
        *markup ? g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())) : nullptr, &g_free);

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(options_.desktop_entry.c_str()));
    // g_variant_new copies the strings and uses up `hints`. The 0 replaces no earlier
    // notification, the null gives an empty list of actions, and -1 leaves the display time to the
    // service.
    GVariant* args = g_variant_new("(susssasa{sv}i)", options_.app_name.c_str(), guint32{0},
                                   options_.app_icon.c_str(), title.c_str(), escaped ? escaped.get() : body.c_str(),
                                   nullptr, &hints, gint32{-1});
    auto shown = call(bus.get(), "Notify", args, "(u)", options_.call_timeout);
    if (!shown) return std::unexpected(shown.error());
    return {};
}

}  // namespace quovanta::notifications
