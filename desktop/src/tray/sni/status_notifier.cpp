/*
 * Puts the program's icon and menu on the session bus as two D-Bus objects, one speaking
 * StatusNotifierItem and the other com.canonical.dbusmenu. The menu is a tree in nodes_, linked
 * both ways by parent and children and guarded by menu_lock_; menu operations change it and signal
 * the change, while hosts read it back through Bus::method_call. start() builds the item, then
 * connect() registers the objects, claims a name and watches for the tray watcher, whose
 * appearance triggers the registration. Clicks travel the other way, from Event or EventGroup
 * through clicked() to the callbacks in events_. Without a session bus the tree still works and
 * the signals are skipped.
 */
#include "desktop/src/tray/sni/status_notifier.hpp"

#include "base/log/log.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tray::sni {

// The program's icon as SVG, compiled in from its resources.
extern const std::string_view kProgramIconSvg;

namespace {

// The size the icon is drawn at; tray hosts scale it to their panel.
constexpr int kIconSize = 32;

constexpr std::string_view kLog = "quovanta::tray";
// The registration sends the watcher a bus name and no path, so hosts look for the item at this
// path, the one the protocol fixes.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so that property and the registration in
// connect() must both use it.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this text before method_call sees them, so the argument
// types here must match the g_variant_get formats there, and a method left out here is refused
// without reaching the handler. The order of the interfaces counts too: connect() registers
// interfaces[0] as the item and interfaces[1] as the menu.
constexpr const char* kIntrospection = R"xml(<node>
<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
<interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
    <arg name="propertyNames" type="as" direction="in"/>
    <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
    <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/><arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
    <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
    <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow"><arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/></method>
  <method name="AboutToShowGroup">
    <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
    <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
</interface>
</node>)xml";

// Encodes a picture as PNG, the form dbusmenu wants in icon-data. An empty string means failure: a
// size that is not positive, a byte count that does not fit it, or an encoder error. A 16 x 16
// picture must hold exactly 16 * 16 * 4 = 1024 bytes.
std::string png_of(const Picture& picture) {
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgba.size() != static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 4) {
        return {};
    }
    // The pixbuf borrows the picture's bytes without knowing their length or owning them, which is
    // why the size is checked first and why the pixbuf is dropped before returning.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(picture.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, picture.width,
                                                 picture.height, picture.width * 4, nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    std::string png;
    // The length is passed along because PNG data contains zero bytes, where a plain C string copy
    // would stop.
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr)) png.assign(buffer, length);
    if (error != nullptr) g_error_free(error);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
}

// The program's icon drawn at size x size from its SVG, or nothing where
// the image library cannot read SVG (the icon's name is offered all the same).
std::optional<Picture> program_icon(int size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (loader == nullptr) return std::nullopt;
    // The size has to be set before any data is written; the SVG is then rendered at this size
    // instead of being scaled afterwards.
    gdk_pixbuf_loader_set_size(loader, size, size);
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(kProgramIconSvg.data()),
                                              kProgramIconSvg.size(), nullptr) != FALSE;
    // Closing is done even after a failed write, since a loader must be closed before its last
    // reference goes; it also finishes the decoding.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
    std::optional<Picture> picture;
    // The loader owns this pixbuf, so the pixels are copied out before the loader is released.
    GdkPixbuf* drawn = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (drawn != nullptr && gdk_pixbuf_get_bits_per_sample(drawn) == 8 &&
        gdk_pixbuf_get_colorspace(drawn) == GDK_COLORSPACE_RGB) {
        // Gives a new pixbuf with four channels whether or not the drawing had alpha; FALSE means
        // no colour is turned transparent. It carries its own reference, dropped below.
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(drawn, FALSE, 0, 0, 0);
        if (rgba != nullptr) {
            Picture p{.width = gdk_pixbuf_get_width(rgba), .height = gdk_pixbuf_get_height(rgba), .rgba = {}};
            const int stride = gdk_pixbuf_get_rowstride(rgba);
            const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
            p.rgba.reserve(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
            for (int row = 0; row < p.height; ++row) {
                // Rows are copied one at a time because a pixbuf may pad them: the stride can
                // exceed width * 4 (128 bytes for a width of 32), while Picture holds its rows
                // without gaps.
                const guchar* line = pixels + static_cast<std::ptrdiff_t>(row) * stride;
                p.rgba.insert(p.rgba.end(), line, line + static_cast<std::ptrdiff_t>(p.width) * 4);
            }
            picture = std::move(p);
            g_object_unref(rgba);
        }
    }
    g_object_unref(loader);
    return picture;
}

// Builds an a(iiay) value with one picture, or an empty array when there is none or its byte count
// does not match its size. The result is a floating reference that the enclosing value or GDBus
// takes over.
GVariant* pixmaps_of(const std::optional<Picture>& picture) {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    if (picture && picture->rgba.size() == static_cast<std::size_t>(picture->width * picture->height * 4)) {
        // ARGB32 in network byte order.
        std::vector<std::uint8_t> argb(picture->rgba.size());
        // Alpha moves from last place to first: the RGBA pixel 10, 20, 30, 255 becomes 255, 10,
        // 20, 30.
        for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
            argb[i] = picture->rgba[i + 3];
            argb[i + 1] = picture->rgba[i];
            argb[i + 2] = picture->rgba[i + 1];
            argb[i + 3] = picture->rgba[i + 2];
        }
        g_variant_builder_add(&pixmaps, "(ii@ay)", picture->width, picture->height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&pixmaps);
}

// An empty list of names asks for all properties, as dbusmenu defines it.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// The "&s" format lends pointers into the variant, so the strings are copied and the caller may
// drop the variant right afterwards.
std::vector<std::string> strings_of(GVariant* strv) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, strv);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    return out;
}

// A pending call's way back to its item, which may be gone by then.
struct Alive {
    // Set to null first thing in the item's destructor; a late reply tests it before touching the
    // item.
    StatusNotifierItem* item = nullptr;
};

}  // namespace

// The D-Bus side of one item: the connection, the ids to undo on destruction and the GDBus
// callbacks. The user data differs between callbacks: the object handlers receive the
// StatusNotifierItem, the name watch receives this Bus, and the registration reply receives a
// shared Alive.
struct StatusNotifierItem::Bus {
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* info = nullptr;
    guint item_object = 0;
    guint menu_object = 0;
    guint watch = 0;
    // The name given to the watcher: the one claimed in connect(), or the connection's unique name
    // when the claim did not succeed.
    std::string name;
    // True from the watcher's accepting reply until a refusal or the loss of the watcher. Atomic
    // because registered() reads it without a lock.
    std::atomic<bool> registered = false;
    // Whether a watcher is there; this can be true while the registration is still waiting for its
    // answer.
    std::atomic<bool> host = false;
    // Stays set once true, so an item warns a single time however often the watcher comes and
    // goes.
    bool said_no_tray = false;
    // A registration call in flight holds its own share, so this record outlives the item if the
    // reply comes late.
    std::shared_ptr<Alive> alive = std::make_shared<Alive>();

    // The exchange yields the previous value in the same step, so host_changed is called on a real
    // change only. When the watcher appears the flag turns true and is reported; the accepting
    // reply sets it true again and reports nothing.
    void host_is(bool present) {
        if (host.exchange(present) == present) return;
        if (StatusNotifierItem* item = alive->item; item != nullptr && item->events_.host_changed)
            item->events_.host_changed(present);
    }

    // Shared by the three failures: no session bus, a refused registration and a vanished watcher.
    // The flags are cleared before the early return, so a later loss still reaches host_changed
    // although it is not logged again.
    void no_tray(const std::string& why) {
        registered = false;
        host_is(false);
        if (said_no_tray) return;
        said_no_tray = true;
        QV_WARN(kLog, "no StatusNotifierWatcher on the session bus: running without a tray", {"reason", why});
    }

    // What the menu reports of one entry (the menu lock held).
    static GVariant* properties_of(const StatusNotifierItem& item, MenuHandle id,
                                   const std::vector<std::string>& names) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        // An unknown id gives an empty dictionary, not an error; callers that must tell the
        // difference look the id up themselves.
        const auto found = item.nodes_.find(id);
        if (found != item.nodes_.end()) {
            const Node& node = found->second;
            // The root has no title or state of its own; children-display is all it reports.
            if (id != kRootMenu) {
                if (wanted(names, "label"))
                    g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(node.label.c_str()));
                if (wanted(names, "enabled"))
                    g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(node.enabled));
                if (wanted(names, "visible"))
                    g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
                // Left out when there is no picture, which hosts read as no icon.
                // properties_changed matches this by listing the property as removed.
                if (!node.icon_png.empty() && wanted(names, "icon-data")) {
                    g_variant_builder_add(
                        &properties, "{sv}", "icon-data",
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, node.icon_png.data(), node.icon_png.size(), 1));
                }
            }
            if (node.submenu && wanted(names, "children-display")) {
                g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
            }
        }
        return g_variant_builder_end(&properties);
    }

    // Builds one node as (id, properties, children), recursively; the caller holds the menu lock.
    // The depth counts levels of children: 0 gives none, a negative value gives the whole subtree.
    // With depth 1 on the root, its entries are built with depth 0 and so come without children of
    // their own.
    static GVariant* layout_of(const StatusNotifierItem& item, MenuHandle id, int depth,
                               const std::vector<std::string>& names) {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        const auto found = item.nodes_.find(id);
        if (depth != 0 && found != item.nodes_.end()) {
            for (const MenuHandle child : found->second.children) {
                g_variant_builder_add(&children, "v", layout_of(item, child, depth < 0 ? -1 : depth - 1, names));
            }
        }
        return g_variant_new("(i@a{sv}@av)", id, properties_of(item, id, names), g_variant_builder_end(&children));
    }

    // Answers calls on both objects, told apart by the interface name. A reply or an error hands
    // the invocation back to GDBus, so each path must give exactly one. Where a callback follows,
    // the reply goes first, so the host does not wait for the program's handler.
    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto& item = *static_cast<StatusNotifierItem*>(data);
        const std::string_view name = method;
        if (std::string_view(interface) == kItemInterface) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // Activate alone reaches the program; ContextMenu, SecondaryActivate and Scroll get
            // the same empty reply and do nothing.
            if (name == "Activate" && item.events_.activated) item.events_.activated();
            return;
        }
        if (name == "GetLayout") {
            gint32 parent = 0, depth = -1;
            GVariant* names_variant = nullptr;
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names_variant);
            const auto names = strings_of(names_variant);
            g_variant_unref(names_variant);
            // The revision and the layout are read under one lock, so the number sent belongs to
            // the tree sent with it.
            std::lock_guard lock(item.menu_lock_);
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", item.revision_, layout_of(item, parent, depth, names)));
        } else if (name == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names_variant = nullptr;
            g_variant_get(parameters, "(@ai@as)", &ids, &names_variant);
            const auto names = strings_of(names_variant);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            {
                std::lock_guard lock(item.menu_lock_);
                gsize count = 0;
                // The values point into ids, which therefore is released only after the loop.
                const auto* values = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
                for (gsize i = 0; i < count; ++i) {
                    // Ids that no longer exist are skipped: a request for 3 and 9 after 9 was
                    // released is answered with 3 alone.
                    if (item.nodes_.contains(values[i])) {
                        g_variant_builder_add(&out, "(i@a{sv})", values[i], properties_of(item, values[i], names));
                    }
                }
            }
            g_variant_unref(ids);
            g_variant_unref(names_variant);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
        } else if (name == "GetProperty") {
            gint32 id = 0;
            const gchar* property = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &property);
            std::lock_guard lock(item.menu_lock_);
            // Going through properties_of keeps the answer equal to what the layout reports. An
            // unknown id and a property the entry does not carry, such as icon-data without a
            // picture, both end in the error below.
            GVariant* properties = properties_of(item, id, {property});
            GVariant* value = g_variant_lookup_value(properties, property, nullptr);
            // properties_of returns a floating reference, so it is sunk and then dropped to free
            // it; the value looked up has a reference of its own.
            g_variant_unref(g_variant_ref_sink(properties));
            if (value == nullptr) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                           "no such property");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
            g_variant_unref(value);
        } else if (name == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            GVariant* event_data = nullptr;
            guint32 timestamp = 0;
            g_variant_get(parameters, "(i&svu)", &id, &event, &event_data, &timestamp);
            // Compared before the reply, because the event string points into the call's
            // parameters and replying gives up the invocation that keeps them alive. Other events
            // are acknowledged and ignored.
            const bool clicked = std::string_view(event) == "clicked";
            g_variant_unref(event_data);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (clicked) item.clicked(id);
        } else if (name == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            gint32 id = 0;
            const gchar* event = nullptr;
            GVariant* event_data = nullptr;
            guint32 timestamp = 0;
            // Clicks are collected here and carried out after the reply, with the menu lock free.
            // For a click on 2, an event on an unknown 7 and a hover on 3, the reply lists 7 and
            // then clicked(2) runs.
            std::vector<gint32> clicks;
            GVariantBuilder unknown;
            g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, &event_data, &timestamp)) {
                // The iterator hands out a new reference to the event's data on each turn, so it
                // is dropped each time.
                g_variant_unref(event_data);
                bool known = false;
                {
                    std::lock_guard lock(item.menu_lock_);
                    known = item.nodes_.contains(id);
                }
                if (!known) g_variant_builder_add(&unknown, "i", id);
                else if (std::string_view(event) == "clicked") clicks.push_back(id);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&unknown)));
            for (const gint32 click : clicks) item.clicked(click);
        } else if (name == "AboutToShow") {
            // No refresh is asked for before opening, since insert, remove and the setters
            // announce their changes as they are made.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (name == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else {
            // Reached by a method that is declared in the introspection text but has no branch
            // above.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    // Answers property reads on both objects with a floating value that GDBus takes over. The type
    // returned must be the one declared in the introspection text.
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                  const gchar* property, GError**, gpointer data) {
        auto& item = *static_cast<StatusNotifierItem*>(data);
        const std::string_view name = property;
        const auto& o = item.options_;
        if (std::string_view(interface) == kMenuInterface) {
            if (name == "Version") return g_variant_new_uint32(3);
            if (name == "TextDirection") return g_variant_new_string("ltr");
            if (name == "Status") return g_variant_new_string("normal");
            // IconThemePath is the declared property left at this point; it is an array of
            // strings, here empty.
            return g_variant_new_strv(nullptr, 0);
        }
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(o.id.c_str());
        if (name == "Title") return g_variant_new_string(o.title.c_str());
        if (name == "Status") return g_variant_new_string("Active");
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconName") return g_variant_new_string(o.icon_name.c_str());
        if (name == "IconPixmap") return pixmaps_of(o.icon);
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps_of(std::nullopt);
        if (name == "ToolTip") {
            // The fields are icon name, pictures, title and description, so the tooltip text goes
            // out as the title and the description stays empty.
            return g_variant_new("(s@a(iiay)ss)", o.icon_name.c_str(), pixmaps_of(o.icon), o.tooltip.c_str(), "");
        }
        // FALSE tells hosts that a left click should call Activate instead of opening the menu.
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (name == "Menu") return g_variant_new_object_path(kMenuPath);
        // The declared names left here (OverlayIconName, AttentionIconName, AttentionMovieName)
        // are strings with nothing to report. A new property of another type needs its own line
        // above.
        return g_variant_new_string("");
    }

    // Runs whenever the watcher's name gains an owner, so the item registers again after a tray
    // host restarts.
    static void watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer data) {
        auto& bus = *static_cast<Bus*>(data);
        bus.host_is(true);
        // The user data is a heap copy of the shared pointer, because GDBus carries one raw
        // pointer; registered_reply takes it over and frees it.
        g_dbus_connection_call(connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                               "RegisterStatusNotifierItem", g_variant_new("(s)", bus.name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Bus::registered_reply,
                               new std::shared_ptr<Alive>(bus.alive));
    }

    static void registered_reply(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Alive>> alive(static_cast<std::shared_ptr<Alive>*>(data));
        GError* error = nullptr;
        // The call is finished and its reply or error freed even when the item is gone; only the
        // part that uses the item depends on it.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) g_variant_unref(reply);
        StatusNotifierItem* item = (*alive)->item;
        if (item != nullptr) {
            if (error == nullptr) {
                item->bus_->registered = true;
                item->bus_->host_is(true);
                QV_INFO(kLog, "tray icon shown", {"service", item->bus_->name});
            } else {
                item->bus_->no_tray(error->message);
            }
        }
        if (error != nullptr) g_error_free(error);
    }

    // GDBus also calls this when the name has no owner as the watch begins, so a session without a
    // tray gets its warning this way.
    static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Bus*>(data)->no_tray("no process owns " + std::string(kWatcherName));
    }
};

StatusNotifierItem::StatusNotifierItem(ItemOptions options, ItemEvents events)
    : options_(std::move(options)), events_(std::move(events)), bus_(std::make_unique<Bus>()) {
    // The root is a node marked as a submenu, so insert() accepts it as a parent and layout_of()
    // can start from it.
    nodes_[kRootMenu] = Node{.submenu = true};
    bus_->alive->item = this;
}

// Returns an item even when connecting fails; callers learn the outcome from host_present(),
// registered() or the host_changed callback.
std::unique_ptr<StatusNotifierItem> StatusNotifierItem::start(ItemOptions options, ItemEvents events) {
    if (!options.icon) options.icon = program_icon(kIconSize);
    std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(std::move(options), std::move(events)));
    item->connect();
    return item;
}

// The objects are registered before the name is claimed and the watch begins, so that a host told
// of the item finds it already answering.
void StatusNotifierItem::connect() {
    GError* error = nullptr;
    bus_->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_->connection == nullptr) {
        bus_->no_tray(error != nullptr ? error->message : "no session bus");
        if (error != nullptr) g_error_free(error);
        // The connection stays null here, and that is what the destructor and the signalling
        // methods test.
        return;
    }
    bus_->info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // One table serves both objects; it has no setter because the declared properties are all
    // read-only.
    static const GDBusInterfaceVTable vtable{&Bus::method_call, &Bus::get_property, nullptr, {}};
    bus_->item_object = g_dbus_connection_register_object(bus_->connection, kItemPath, bus_->info->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
    bus_->menu_object = g_dbus_connection_register_object(bus_->connection, kMenuPath, bus_->info->interfaces[1],
                                                          &vtable, this, nullptr, nullptr);
    // Process 4321 asks for org.kde.StatusNotifierItem-4321-1.
    bus_->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    GVariant* owned = g_dbus_connection_call_sync(bus_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", bus_->name.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // Stays 0 when the call itself fails, which leads to the same fallback as a name that is
    // already taken.
    guint32 answer = 0;
    if (owned != nullptr) {
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
    }
    // Not the primary owner (a second item in this process): the watcher
    // finds the item by the connection's own name.
    if (answer != 1) bus_->name = g_dbus_connection_get_unique_name(bus_->connection);
    // Whether a tray host is there already, asked of the bus itself (which
    // answers at once): the start decides before the watch's first report
    // whether the program may start hidden.
    GVariant* owner = g_dbus_connection_call_sync(bus_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned_watcher = FALSE;
    if (owner != nullptr) {
        g_variant_get(owner, "(b)", &owned_watcher);
        g_variant_unref(owner);
    }
    // Stored directly, not through host_is(), so host_changed is not called from within start().
    // If the watch's first report agrees with this value, it stays silent too.
    bus_->host = owned_watcher != FALSE;
    // The watch holds a raw pointer to the Bus, so the destructor ends the watch before bus_ is
    // freed.
    bus_->watch = g_bus_watch_name_on_connection(bus_->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 &Bus::watcher_appeared, &Bus::watcher_vanished, bus_.get(), nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
    // Done first, so that a registration reply arriving from now on finds null and leaves the item
    // alone.
    bus_->alive->item = nullptr;
    if (bus_->connection == nullptr) return;
    if (bus_->watch != 0) g_bus_unwatch_name(bus_->watch);
    if (bus_->item_object != 0) g_dbus_connection_unregister_object(bus_->connection, bus_->item_object);
    if (bus_->menu_object != 0) g_dbus_connection_unregister_object(bus_->connection, bus_->menu_object);
    // A unique name begins with a colon and cannot be released, so only a claimed name is given
    // back.
    if (bus_->name.starts_with("org.kde.")) {
        g_dbus_connection_call(bus_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", bus_->name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    if (bus_->info != nullptr) g_dbus_node_info_unref(bus_->info);
    // Drops the reference g_bus_get_sync gave; the session connection is shared within the process
    // and may have other users.
    g_object_unref(bus_->connection);
}

bool StatusNotifierItem::registered() const { return bus_->registered; }
bool StatusNotifierItem::host_present() const { return bus_->host; }

// Checks the click against the present tree, because a host may still show an older layout:
// unknown, disabled and unplaced entries and submenus are ignored. Only the entry's own enabled
// flag counts, not that of the submenu around it.
void StatusNotifierItem::clicked(MenuHandle id) {
    std::string menu_id;
    {
        std::lock_guard lock(menu_lock_);
        const auto found = nodes_.find(id);
        if (found == nodes_.end() || found->second.submenu || !found->second.enabled || !attached(id)) return;
        menu_id = found->second.menu_id;
    }
    // Called with the lock released and a copy of the id, since a handler may change the menu and
    // those operations take the same lock.
    if (events_.menu_clicked) events_.menu_clicked(std::move(menu_id));
}

// Follows the parent links and answers whether they lead to the root; the caller holds the menu
// lock. For an entry in a top-level submenu the third pass answers true, after the entry and the
// submenu. The limit on steps ends the walk whatever the links look like.
bool StatusNotifierItem::attached(MenuHandle handle) const {
    for (int steps = 0; steps < 64; ++steps) {
        if (handle == kRootMenu) return true;
        const auto found = nodes_.find(handle);
        if (found == nodes_.end() || found->second.parent < 0) return false;
        handle = found->second.parent;
    }
    return false;
}

void StatusNotifierItem::set_tooltip(std::string tooltip) {
    options_.tooltip = std::move(tooltip);
    if (bus_->connection == nullptr) return;
    // The signal carries no text; hosts react by reading the ToolTip property again.
    g_dbus_connection_emit_signal(bus_->connection, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip",
                                  nullptr, nullptr);
}

// The caller holds the menu lock. The revision grows even when no signal is sent, so a later
// GetLayout never repeats an older number for a changed tree. Changes inside an unplaced submenu
// stay quiet, because placing it announces the whole subtree.
void StatusNotifierItem::layout_changed(MenuHandle parent) {
    ++revision_;
    if (bus_->connection == nullptr || !attached(parent)) return;
    g_dbus_connection_emit_signal(bus_->connection, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, parent), nullptr);
}

// Sends one property's new value, or its name as removed; the signal has an array for each and the
// other stays empty. The caller holds the menu lock, which properties_of relies on.
void StatusNotifierItem::properties_changed(MenuHandle item, const char* property, bool removed) {
    if (bus_->connection == nullptr || !attached(item)) return;
    GVariantBuilder updated, gone;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_init(&gone, G_VARIANT_TYPE("a(ias)"));
    if (removed) {
        const gchar* names[] = {property, nullptr};
        g_variant_builder_add(&gone, "(i^as)", item, names);
    } else {
        g_variant_builder_add(&updated, "(i@a{sv})", item, Bus::properties_of(*this, item, {property}));
    }
    g_dbus_connection_emit_signal(
        bus_->connection, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
        g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated), g_variant_builder_end(&gone)), nullptr);
}

MenuResult<MenuHandle> StatusNotifierItem::create_submenu(std::string_view text, bool enabled) {
    std::lock_guard lock(menu_lock_);
    // Handles count up and are not handed out again, so a handle kept after release finds no node
    // instead of someone else's entry.
    const MenuHandle handle = next_handle_++;
    nodes_[handle] = Node{.label = std::string(text), .enabled = enabled, .submenu = true};
    return handle;
}

MenuResult<MenuHandle> StatusNotifierItem::create_entry(std::string_view menu_id, std::string_view text, bool enabled,
                                                        const std::optional<Picture>& picture) {
    // Encoded before the lock is taken, so hosts reading the menu do not wait for the compression.
    // A picture that cannot be encoded is refused before a handle is used or a node made.
    std::string png = picture ? png_of(*picture) : std::string();
    if (picture && png.empty()) return std::unexpected(std::string("the entry's picture cannot be encoded"));
    std::lock_guard lock(menu_lock_);
    const MenuHandle handle = next_handle_++;
    nodes_[handle] = Node{
        .menu_id = std::string(menu_id), .label = std::string(text), .enabled = enabled, .icon_png = std::move(png)};
    return handle;
}

MenuResult<> StatusNotifierItem::insert(MenuHandle parent, MenuHandle child, std::size_t position) {
    std::lock_guard lock(menu_lock_);
    auto into = nodes_.find(parent);
    auto node = nodes_.find(child);
    if (into == nodes_.end() || !into->second.submenu || node == nodes_.end() || child == kRootMenu) {
        return std::unexpected(std::string("no such menu or entry"));
    }
    // A node has at most one parent, so a move is a remove followed by an insert.
    if (node->second.parent >= 0) return std::unexpected(std::string("the entry is already in a menu"));
    auto& children = into->second.children;
    // A position equal to the count appends: with three children, 0 to 3 are accepted and 4 is
    // refused.
    if (position > children.size()) return std::unexpected(std::string("position out of range"));
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(position), child);
    node->second.parent = parent;
    layout_changed(parent);
    return {};
}

MenuResult<> StatusNotifierItem::remove(MenuHandle parent, MenuHandle child) {
    std::lock_guard lock(menu_lock_);
    auto from = nodes_.find(parent);
    auto node = nodes_.find(child);
    if (from == nodes_.end() || node == nodes_.end() || node->second.parent != parent) {
        return std::unexpected(std::string("the entry is not in that menu"));
    }
    // Only the link is cut. The node keeps its handle, its properties and its own children, and -1
    // marks it as free to be inserted again.
    std::erase(from->second.children, child);
    node->second.parent = -1;
    layout_changed(parent);
    return {};
}

MenuResult<> StatusNotifierItem::set_text(MenuHandle item, std::string_view text) {
    std::lock_guard lock(menu_lock_);
    auto node = nodes_.find(item);
    if (node == nodes_.end() || item == kRootMenu) return std::unexpected(std::string("no such entry"));
    node->second.label = std::string(text);
    // The shape of the tree is unchanged, so a property signal is enough and the revision stays.
    // For an unplaced entry nothing is sent; the new label goes out with the layout once it is
    // placed.
    properties_changed(item, "label", false);
    return {};
}

MenuResult<> StatusNotifierItem::set_enabled(MenuHandle item, bool enabled) {
    std::lock_guard lock(menu_lock_);
    auto node = nodes_.find(item);
    if (node == nodes_.end() || item == kRootMenu) return std::unexpected(std::string("no such entry"));
    node->second.enabled = enabled;
    properties_changed(item, "enabled", false);
    return {};
}

MenuResult<> StatusNotifierItem::set_picture(MenuHandle item, const std::optional<Picture>& picture) {
    std::string png = picture ? png_of(*picture) : std::string();
    if (picture && png.empty()) return std::unexpected(std::string("the entry's picture cannot be encoded"));
    std::lock_guard lock(menu_lock_);
    auto node = nodes_.find(item);
    if (node == nodes_.end() || item == kRootMenu) return std::unexpected(std::string("no such entry"));
    node->second.icon_png = std::move(png);
    // Clearing the picture is announced as a removed property, since an entry without one reports
    // no icon-data at all.
    properties_changed(item, "icon-data", !picture);
    return {};
}

void StatusNotifierItem::release(MenuHandle item) {
    if (item == kRootMenu) return;
    std::lock_guard lock(menu_lock_);
    auto node = nodes_.find(item);
    if (node == nodes_.end()) return;
    if (node->second.parent >= 0) {
        if (auto parent = nodes_.find(node->second.parent); parent != nodes_.end())
            std::erase(parent->second.children, item);
    }
    // Children of a released submenu are kept as unplaced nodes: they can be inserted elsewhere
    // and need a release of their own.
    for (const MenuHandle child : node->second.children) {
        if (auto c = nodes_.find(child); c != nodes_.end()) c->second.parent = -1;
    }
    nodes_.erase(node);
}

std::string StatusNotifierItem::menu_id(MenuHandle item) const {
    std::lock_guard lock(menu_lock_);
    const auto node = nodes_.find(item);
    return node == nodes_.end() ? std::string() : node->second.menu_id;
}

}  // namespace tray::sni
