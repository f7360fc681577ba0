#pragma once
// What the desktop's windows do with a link or a navigation their pages
// start: a link meant elsewhere (target "_blank", or clicked with Ctrl or
// Shift) to an http or https address goes to the system's opener when the
// permission tables' URL scopes allow it for the calling window, and
// never opens a window of the program; an installed application's own page
// that would be replaced in place by a page of another origin, or a link
// clicked in the main window that would replace one of its frames by a
// page from the web, is refused and logged.

#include "desktop/src/context/permissions.hpp"
#include "platform/src/webview/shell.hpp"

#include <string>

namespace quovanta::app {
class Application;
}

namespace quovanta::links {

enum class Route { Stay, Opener, Refused };

// Pure: the route of one navigation, for the window label and page the
// request names.
Route route(const platform::webview::NavigationRequest& request, const context::PermissionTables& tables);

// The shell's navigation and new-window handlers for the program.
void install_link_handlers(app::Application& app, const context::PermissionTables& tables);

}  // namespace quovanta::links
