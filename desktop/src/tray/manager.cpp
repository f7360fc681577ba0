#include "desktop/src/tray/manager.hpp"

#include "base/json/writer.hpp"

#include <algorithm>
#include <set>

namespace tray::manager {

namespace {

// The next code point of valid UTF-8 at `at` (advanced past it); a stray byte
// counts as itself.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length > text.size()) length = 1;
    char32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(at + i) & 0x3F);
    at += length;
    return code;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without the Unicode White_Space characters at either end.
std::string trimmed(std::string_view text) {
    std::size_t begin = 0, end = 0, at = 0;
    bool seen = false;
    while (at < text.size()) {
        const std::size_t start = at;
        const char32_t c = next_code_point(text, at);
        if (is_white_space(c)) continue;
        if (!seen) begin = start, seen = true;
        end = at;
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes) return false;
    for (std::size_t at = 0; at < id.size();) {
        if (is_control(next_code_point(id, at))) return false;
    }
    return true;
}

std::expected<void, std::string> check_items(const std::vector<ApplicationTrayItem>& items) {
    if (items.size() > kMaxItems)
        return std::unexpected(std::string("an application cannot register more than 256 tray items"));
    std::set<std::string_view> seen;
    for (const auto& item : items) {
        if (!valid_id(item.id)) return std::unexpected("invalid tray item id: " + item.id);
        if (!seen.insert(item.id).second) return std::unexpected("duplicate tray item id: " + item.id);
        const auto label = trimmed(item.label);
        if (label.empty() || label.size() > kMaxLabelBytes) {
            return std::unexpected("tray item " + item.id + " label must contain between 1 and 128 bytes");
        }
    }
    return {};
}

std::optional<Picture> picture_of(const std::optional<TrayItemStatus>& status) {
    if (!status) return std::nullopt;
    return status_dot(*status);
}

}  // namespace

Picture status_dot(TrayItemStatus status) {
    struct Colour {
        std::uint8_t r, g, b;
    };
    const Colour colour = status == TrayItemStatus::Negative   ? Colour{240, 111, 126}
                          : status == TrayItemStatus::Neutral  ? Colour{145, 145, 145}
                          : status == TrayItemStatus::Positive ? Colour{82, 201, 150}
                                                               : Colour{231, 184, 75};
    Picture dot{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
    const auto paint = [&](int row, int first, int last) {
        for (int column = first; column <= last; ++column) {
            auto* pixel = &dot.rgba[static_cast<std::size_t>((row * 16 + column) * 4)];
            pixel[0] = colour.r, pixel[1] = colour.g, pixel[2] = colour.b, pixel[3] = 255;
        }
    };
    for (const int row : {4, 10}) paint(row, 7, 7);
    for (const int row : {5, 6, 8, 9}) paint(row, 5, 9);
    paint(7, 4, 10);
    return dot;
}

void focus_main_window(platform::webview::Shell& shell) {
    if (!shell.has_window("main")) return;
    (void)shell.unminimise("main");
    (void)shell.show("main");
    (void)shell.focus("main");
}

std::expected<std::unique_ptr<TrayManager>, std::string> TrayManager::build(MenuFacility& menu, TrayActions actions) {
    auto show = menu.create_entry(kShowId, "Show", true, std::nullopt);
    if (!show) return std::unexpected(show.error());
    if (auto placed = menu.insert(kRootMenu, *show, 0); !placed) return std::unexpected(placed.error());
    auto quit = menu.create_entry(kQuitId, "Quit", true, std::nullopt);
    if (!quit) return std::unexpected(quit.error());
    if (auto placed = menu.insert(kRootMenu, *quit, 1); !placed) return std::unexpected(placed.error());
    return std::unique_ptr<TrayManager>(new TrayManager(menu, std::move(actions)));
}

std::expected<void, std::string> TrayManager::set_application_items(std::string_view application_id,
                                                                    std::string_view application_name,
                                                                    std::vector<ApplicationTrayItem> items) {
    if (auto checked = check_items(items); !checked) return checked;
    std::lock_guard state(state_lock_);
    if (auto rebuilt = rebuild_tray_menu(application_id, application_name, std::move(items)); !rebuilt) {
        return std::unexpected("could not update tray menu: " + rebuilt.error());
    }
    return {};
}

MenuResult<> TrayManager::remove_application(std::string_view application_id) {
    auto found = state_.applications.find(application_id);
    if (found == state_.applications.end()) return {};
    if (auto removed = menu_.remove(kRootMenu, found->second.submenu); !removed) return removed;
    {
        std::lock_guard index(index_lock_);
        for (const auto& entry : found->second.items) item_index_.erase(menu_.menu_id(entry.menu_item));
    }
    for (const auto& entry : found->second.items) menu_.release(entry.menu_item);
    menu_.release(found->second.submenu);
    state_.applications.erase(found);
    return {};
}

MenuResult<TrayManager::ApplicationTrayMenu*> TrayManager::application_menu(std::string_view application_id,
                                                                            std::string_view application_name) {
    auto found = state_.applications.find(application_id);
    if (found == state_.applications.end()) {
        auto submenu = menu_.create_submenu(application_name, true);
        if (!submenu) return std::unexpected(submenu.error());
        const auto before = static_cast<std::size_t>(
            std::distance(state_.applications.begin(), state_.applications.lower_bound(application_id)));
        if (auto placed = menu_.insert(kRootMenu, *submenu, 1 + before); !placed) {
            menu_.release(*submenu);
            return std::unexpected(placed.error());
        }
        found =
            state_.applications
                .emplace(std::string(application_id), ApplicationTrayMenu{std::string(application_name), {}, *submenu})
                .first;
    }
    auto& app = found->second;
    if (app.name != application_name) {
        if (auto titled = menu_.set_text(app.submenu, application_name); !titled)
            return std::unexpected(titled.error());
        app.name = std::string(application_name);
    }
    return &app;
}

MenuResult<> TrayManager::place_item(std::string_view application_id, ApplicationTrayMenu& app,
                                     const ApplicationTrayItem& item, std::size_t position) {
    const std::string menu_id = std::string(kApplicationIdPrefix) + std::to_string(state_.next_item_number++);
    auto entry = menu_.create_entry(menu_id, item.label, item.enabled, picture_of(item.status));
    if (!entry) return std::unexpected(entry.error());
    {
        std::lock_guard index(index_lock_);
        item_index_.insert_or_assign(menu_id, std::pair{std::string(application_id), item.id});
    }
    if (auto placed = menu_.insert(app.submenu, *entry, position); !placed) {
        {
            std::lock_guard index(index_lock_);
            item_index_.erase(menu_id);
        }
        menu_.release(*entry);
        return placed;
    }
    app.items.insert(app.items.begin() + static_cast<std::ptrdiff_t>(position),
                     TrayMenuEntry{item.id, item.label, item.enabled, item.status, *entry});
    return {};
}

MenuResult<> TrayManager::update_item(ApplicationTrayMenu& app, const ApplicationTrayItem& item, std::size_t from,
                                      std::size_t to) {
    if (from != to) {
        const MenuHandle handle = app.items[from].menu_item;
        if (auto removed = menu_.remove(app.submenu, handle); !removed) return removed;
        if (auto placed = menu_.insert(app.submenu, handle, to); !placed) {
            (void)menu_.insert(app.submenu, handle, from);
            return placed;
        }
        auto moved = std::move(app.items[from]);
        app.items.erase(app.items.begin() + static_cast<std::ptrdiff_t>(from));
        app.items.insert(app.items.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
    }
    auto& entry = app.items[to];
    if (entry.label != item.label) {
        if (auto set = menu_.set_text(entry.menu_item, item.label); !set) return set;
        entry.label = item.label;
    }
    if (entry.enabled != item.enabled) {
        if (auto set = menu_.set_enabled(entry.menu_item, item.enabled); !set) return set;
        entry.enabled = item.enabled;
    }
    if (entry.status != item.status) {
        if (auto set = menu_.set_picture(entry.menu_item, picture_of(item.status)); !set) return set;
        entry.status = item.status;
    }
    return {};
}

MenuResult<> TrayManager::rebuild_tray_menu(std::string_view application_id, std::string_view application_name,
                                            std::vector<ApplicationTrayItem> items) {
    for (auto& item : items) item.label = trimmed(item.label);
    if (items.empty()) return remove_application(application_id);
    auto app = application_menu(application_id, application_name);
    if (!app) return std::unexpected(app.error());
    auto& menu = **app;

    // Stale entries first, in their order.
    std::set<std::string_view> wanted;
    for (const auto& item : items) wanted.insert(item.id);
    for (std::size_t i = 0; i < menu.items.size();) {
        if (wanted.contains(menu.items[i].item_id)) {
            ++i;
            continue;
        }
        const MenuHandle handle = menu.items[i].menu_item;
        if (auto removed = menu_.remove(menu.submenu, handle); !removed) return removed;
        {
            std::lock_guard index(index_lock_);
            item_index_.erase(menu_.menu_id(handle));
        }
        menu_.release(handle);
        menu.items.erase(menu.items.begin() + static_cast<std::ptrdiff_t>(i));
    }

    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto existing = std::find_if(menu.items.begin(), menu.items.end(),
                                           [&](const TrayMenuEntry& entry) { return entry.item_id == items[i].id; });
        auto done = existing == menu.items.end()
                        ? place_item(application_id, menu, items[i], i)
                        : update_item(menu, items[i], static_cast<std::size_t>(existing - menu.items.begin()), i);
        if (!done) return done;
    }
    return {};
}

void TrayManager::on_menu_event(std::string_view menu_id) {
    if (menu_id == kShowId) {
        if (actions_.focus_main_window) actions_.focus_main_window();
        return;
    }
    if (menu_id == kQuitId) {
        if (actions_.request_exit) actions_.request_exit(0);
        return;
    }
    std::pair<std::string, std::string> target;
    {
        std::lock_guard index(index_lock_);
        auto found = item_index_.find(menu_id);
        if (found == item_index_.end()) return;
        target = found->second;
    }
    std::string payload = "{\"applicationId\":";
    base::json::append_string(payload, target.first, base::json::InvalidUtf8::Replace);
    payload += ",\"itemId\":";
    base::json::append_string(payload, target.second, base::json::InvalidUtf8::Replace);
    payload += "}";
    if (actions_.emit) actions_.emit(kTrayEvent, std::move(payload));
}

void TrayManager::on_tray_icon_event(TrayIconEvent event) {
    if (event == TrayIconEvent::LeftClickReleased && actions_.focus_main_window) actions_.focus_main_window();
}

}  // namespace tray::manager
