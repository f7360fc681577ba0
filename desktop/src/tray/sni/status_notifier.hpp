#pragma once
// The tray on a Linux desktop: a StatusNotifierItem (org.kde.StatusNotifierItem
// with its tooltip, and Activate for the left click) whose menu is served as
// com.canonical.dbusmenu, both on the session bus over GDBus. The item
// registers itself with the StatusNotifierWatcher whenever one is on the bus;
// where none is (or there is no session bus) the program runs without a
// tray, says so once in its log, and the menu is kept all the same.
//
// Threads: made, used for its bus calls and destroyed on the UI thread, whose
// GLib main context is the thread-default one when `start` is called (the
// bus's method calls and the click callbacks arrive there). The menu model
// behind MenuFacility has a lock of its own: its operations may be called
// from any thread, and a click is answered while another thread updates.

#include "desktop/src/tray/menu_facility.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace tray::sni {

struct ItemOptions {
    std::string id = "quovanta";
    std::string title = "Quovanta";
    std::string tooltip = "Quovanta";
    // The icon's theme name, and its picture (the program's own icon drawn
    // when none is given).
    std::string icon_name = "quovanta";
    std::optional<Picture> icon;
};

struct ItemEvents {
    // A click on a menu entry: the entry's menu id.
    std::function<void(std::string)> menu_clicked;
    // The host's activation of the icon (a left click).
    std::function<void()> activated;
    // A tray host came onto the session bus (true) or left it, or refused
    // the item (false); on the UI thread.
    std::function<void(bool)> host_changed;
};

class StatusNotifierItem final : public MenuFacility {
public:
    static std::unique_ptr<StatusNotifierItem> start(ItemOptions options, ItemEvents events);
    ~StatusNotifierItem() override;
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Whether a watcher has taken the item (the tray shows it).
    bool registered() const;
    // Whether a tray host is there: a watcher owned its name when the item
    // started or has come since, and has not refused the item.
    bool host_present() const;

    MenuResult<MenuHandle> create_submenu(std::string_view text, bool enabled) override;
    MenuResult<MenuHandle> create_entry(std::string_view menu_id, std::string_view text, bool enabled,
                                        const std::optional<Picture>& picture) override;
    MenuResult<> insert(MenuHandle parent, MenuHandle child, std::size_t position) override;
    MenuResult<> remove(MenuHandle parent, MenuHandle child) override;
    MenuResult<> set_text(MenuHandle item, std::string_view text) override;
    MenuResult<> set_enabled(MenuHandle item, bool enabled) override;
    MenuResult<> set_picture(MenuHandle item, const std::optional<Picture>& picture) override;
    void release(MenuHandle item) override;
    std::string menu_id(MenuHandle item) const override;

    // The text shown over the icon, replaced (UI thread).
    void set_tooltip(std::string tooltip);

    struct Bus;

private:
    struct Node {
        std::string menu_id;
        std::string label;
        bool enabled = true;
        bool submenu = false;
        std::string icon_png;
        MenuHandle parent = -1;
        std::vector<MenuHandle> children;
    };

    StatusNotifierItem(ItemOptions options, ItemEvents events);
    void connect();
    bool attached(MenuHandle handle) const;
    void layout_changed(MenuHandle parent);
    void properties_changed(MenuHandle item, const char* property, bool removed);
    void clicked(MenuHandle id);

    friend struct Bus;
    ItemOptions options_;
    ItemEvents events_;
    mutable std::mutex menu_lock_;
    std::map<MenuHandle, Node> nodes_;
    MenuHandle next_handle_ = 1;
    unsigned revision_ = 1;
    std::unique_ptr<Bus> bus_;
};

}  // namespace tray::sni
