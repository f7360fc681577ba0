#pragma once
// The tray manager: the tray's menu ("Show", one submenu per application
// that contributes items, ordered by application id, then "Quit"), the
// incremental update of one application's items, and what clicks do.
//
// An update touches only what differs: the same list twice makes no menu
// operation at all, one changed label makes one. Updates run one at a time
// under the state lock (held across the whole rebuild); clicks take only the
// index lock, briefly, so a click is answered while an update runs.

#include "desktop/src/tray/menu_facility.hpp"

#include "platform/src/webview/shell.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tray::manager {

inline constexpr std::string_view kShowId = "quovanta.tray.show";
inline constexpr std::string_view kQuitId = "quovanta.tray.quit";
inline constexpr std::string_view kApplicationIdPrefix = "quovanta.tray.application.";
inline constexpr std::string_view kTrayEvent = "application://tray";
inline constexpr std::size_t kMaxItems = 256;
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxLabelBytes = 128;

enum class TrayItemStatus { Negative, Neutral, Positive, Progress };

// The 16 x 16 coloured dot beside an item of that status.
Picture status_dot(TrayItemStatus status);

// One item an application contributes.
struct ApplicationTrayItem {
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<TrayItemStatus> status;
};

// What the tray's clicks reach in the program.
struct TrayActions {
    // Brings back the main window (focus_main_window on the shell).
    std::function<void()> focus_main_window;
    // Asks the program to exit with this code through its shutdown.
    std::function<void(int)> request_exit;
    // Emits a shell event (name, JSON payload) to every window.
    std::function<void(std::string_view, std::string)> emit;
};

enum class TrayIconEvent { LeftClickReleased, Other };

// Un-minimises, shows and focuses the window "main", each step's failure
// ignored; nothing without such a window.
void focus_main_window(platform::webview::Shell& shell);

class TrayManager {
public:
    // Makes "Show" and "Quit" in the facility's root menu. The facility and
    // the actions outlive the manager.
    static std::expected<std::unique_ptr<TrayManager>, std::string> build(MenuFacility& menu, TrayActions actions);

    // Replaces the whole item list of one application (an empty list removes
    // its submenu). Checked first, in list order, before any lock or menu
    // operation: at most 256 items; ids of 1 to 128 bytes without control
    // characters, none twice; labels of 1 to 128 bytes once trimmed. A
    // failed menu operation answers "could not update tray menu: <error>"
    // and leaves the records matching what the menu shows.
    std::expected<void, std::string> set_application_items(std::string_view application_id,
                                                           std::string_view application_name,
                                                           std::vector<ApplicationTrayItem> items);

    // A click on an entry of the menu.
    void on_menu_event(std::string_view menu_id);
    // An event of the icon itself: the left button's release brings the main
    // window back.
    void on_tray_icon_event(TrayIconEvent event);

private:
    struct TrayMenuEntry {
        std::string item_id;
        std::string label;
        bool enabled = true;
        std::optional<TrayItemStatus> status;
        MenuHandle menu_item = kRootMenu;
    };
    struct ApplicationTrayMenu {
        std::string name;
        std::vector<TrayMenuEntry> items;
        MenuHandle submenu = kRootMenu;
    };
    struct TrayMenuState {
        // Ordered by byte-wise comparison of the application ids.
        std::map<std::string, ApplicationTrayMenu, std::less<>> applications;
        std::uint64_t next_item_number = 1;
    };

    TrayManager(MenuFacility& menu, TrayActions actions) : menu_(menu), actions_(std::move(actions)) {}

    MenuResult<> rebuild_tray_menu(std::string_view application_id, std::string_view application_name,
                                   std::vector<ApplicationTrayItem> items);
    MenuResult<> remove_application(std::string_view application_id);
    MenuResult<ApplicationTrayMenu*> application_menu(std::string_view application_id,
                                                      std::string_view application_name);
    MenuResult<> place_item(std::string_view application_id, ApplicationTrayMenu& app, const ApplicationTrayItem& item,
                            std::size_t position);
    MenuResult<> update_item(ApplicationTrayMenu& app, const ApplicationTrayItem& item, std::size_t from,
                             std::size_t to);

    MenuFacility& menu_;
    TrayActions actions_;
    std::mutex state_lock_;
    TrayMenuState state_;
    std::mutex index_lock_;
    // Menu id of an application entry -> (application id, item id).
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> item_index_;
};

}  // namespace tray::manager
