#pragma once
// The tray's menu as the tray manager drives it: entries and submenus made
// detached, then placed, moved, retitled, enabled or pictured one operation
// at a time. The status-notifier item (status_notifier.hpp) serves it on the
// session bus; any other host of a menu can implement it the same way.
//
// Every operation answers success or the facility's own error text, and may
// be called from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tray {

// A picture beside an entry: width x height pixels of red, green, blue and
// alpha, 8 bits each, rows from the top.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    bool operator==(const Picture&) const = default;
};

// An entry or a submenu of the menu; kRootMenu is the menu itself.
using MenuHandle = std::int32_t;
inline constexpr MenuHandle kRootMenu = 0;

template <class T = void>
using MenuResult = std::expected<T, std::string>;

class MenuFacility {
public:
    virtual ~MenuFacility() = default;

    // A submenu titled `text`, not yet placed.
    virtual MenuResult<MenuHandle> create_submenu(std::string_view text, bool enabled) = 0;
    // An entry whose clicks report `menu_id`, not yet placed.
    virtual MenuResult<MenuHandle> create_entry(std::string_view menu_id, std::string_view text, bool enabled,
                                                const std::optional<Picture>& picture) = 0;
    // Places `child` in `parent` (the root menu or a submenu) at `position`.
    virtual MenuResult<> insert(MenuHandle parent, MenuHandle child, std::size_t position) = 0;
    // Takes `child` out of `parent`; it stays usable and can be placed again.
    virtual MenuResult<> remove(MenuHandle parent, MenuHandle child) = 0;
    virtual MenuResult<> set_text(MenuHandle item, std::string_view text) = 0;
    virtual MenuResult<> set_enabled(MenuHandle item, bool enabled) = 0;
    // None clears the picture.
    virtual MenuResult<> set_picture(MenuHandle item, const std::optional<Picture>& picture) = 0;
    // Forgets an entry that is not placed (or one taken out for good).
    virtual void release(MenuHandle item) = 0;
    // The id an entry's clicks report; empty for a submenu or an unknown handle.
    virtual std::string menu_id(MenuHandle item) const = 0;
};

}  // namespace tray
