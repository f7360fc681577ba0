/*
 * Decides whether a calling page may run a named shell operation and which addresses it may have
 * opened. create_permission_tables turns the role table into grants listed by operation;
 * PermissionTables::allows collects the scope numbers of the grants that match a caller, and
 * may_open_url tests the address against those scopes. An operation without an entry is refused,
 * so a new one has to be entered in the tables before a page can use it. Labels and addresses are
 * all compared by glob_matches.
 */
#include "desktop/src/context/permissions.hpp"

#include <algorithm>

namespace quovanta::context {

// "*" stands for any run of characters, an empty one and one with slashes included; every other
// character must match exactly, upper and lower case apart. The whole text has to match, not just
// a part of it.
bool glob_matches(std::string_view pattern, std::string_view text) {
    // Iterative match with one back-tracking point (the last "*").
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // Tested before the plain comparison, so that a "*" in the pattern stays a wildcard even
        // where the text has a "*" too.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes in one more character and the rest of the pattern
            // is tried again. With "a*bc" on "abbc", the star first takes nothing, "b" fits and
            // "c" fails on the second "b"; the star then takes the first "b" and "bc" fits.
            // Earlier stars need no retry, since a longer run there could not help.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

bool grant_matches(const Grant& grant, const OperationCaller& caller) {
    // A local page matches only local grants and another page only remote ones, whose url_pattern
    // must also fit its address.
    const bool page_ok = grant.pages == Grant::Pages::Local
                             ? caller.local_page
                             : !caller.local_page && glob_matches(grant.url_pattern, caller.page_uri);
    if (!page_ok) return false;
    auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
        return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_matches(p, label); });
    };
    // One matching list is enough and an empty list matches nothing. A grant for "main" therefore
    // rests on the window label alone, and a grant for frames on the web view label alone.
    return any(grant.window_patterns, caller.window_label) || any(grant.webview_patterns, caller.webview_label);
}

// The operations of each role of the grant table.
struct Role {
    // Views of string literals, which live as long as the program.
    std::vector<std::string_view> operations;
    bool main = false, splash = false, frame = false;
};

// Built on the first call and kept, so the reference stays valid. The flags after each list stand
// in the order main, splash, frame: window:close with true, false, true goes to the main window
// and the frames but not to the splash window.
const std::vector<Role>& roles() {
    static const std::vector<Role> table = {
        {{"app:name", "app:version", "app:identifier", "app:bundle-type", "app:shell-version", "app:listen",
          "app:unlisten", "app:supports-multiple-windows"},
         true, true, false},
        {{"event:emit", "event:emit-to", "event:listen", "event:unlisten"}, true, true, true},
        {{"image:from-bytes", "image:from-path", "image:new", "image:rgba", "image:size"}, true, true, false},
        {{"menu:new", "menu:default", "menu:get", "menu:append", "menu:prepend", "menu:insert", "menu:remove",
          "menu:remove-at", "menu:items", "menu:text", "menu:set-text", "menu:is-enabled", "menu:set-enabled",
          "menu:is-checked", "menu:set-checked", "menu:set-accelerator", "menu:set-icon", "menu:popup",
          "menu:set-as-app-menu", "menu:set-as-window-menu", "menu:set-as-help-menu", "menu:set-as-windows-menu"},
         true, true, false},
        {{"path:resolve-directory", "path:resolve", "path:join", "path:normalize", "path:basename", "path:dirname",
          "path:extname", "path:is-absolute"},
         true, true, false},
        {{"resources:close"}, true, true, false},
        {{"tray:new", "tray:get-by-id", "tray:remove-by-id", "tray:set-icon", "tray:set-icon-as-template",
          "tray:set-menu", "tray:set-show-menu-on-left-click", "tray:set-title", "tray:set-tooltip",
          "tray:set-visible", "tray:set-temp-dir-path"},
         true, true, false},
        {{"webview:get-all", "webview:position", "webview:size", "webview:internal-toggle-devtools"}, true, true, false},
        {{"window:get-all", "window:inner-position", "window:outer-position", "window:inner-size", "window:outer-size",
          "window:scale-factor", "window:theme", "window:current-monitor", "window:primary-monitor",
          "window:monitor-from-point", "window:available-monitors", "window:cursor-position", "window:activity-name",
          "window:scene-identifier", "window:is-always-on-top", "window:is-closable", "window:is-decorated",
          "window:is-enabled", "window:is-fullscreen", "window:is-maximizable", "window:is-minimizable",
          "window:is-minimized", "window:is-visible", "window:internal-toggle-maximize"},
         true, true, false},
        {{"window:is-focused", "window:is-maximized", "window:is-resizable", "window:title"}, true, true, true},
        {{"window:close", "window:minimize", "window:toggle-maximize", "window:start-dragging"}, true, false, true},
        {{"opener:reveal-item-in-dir"}, true, false, false},
    };
    return table;
}

// Leaves url_pattern empty because grant_matches does not read it for local pages. Without a
// scope, such a grant permits its operation but could not open an address.
Grant local_grant(std::vector<std::string> windows, std::vector<std::string> webviews) {
    return Grant{.pages = Grant::Pages::Local,
                 .url_pattern = {},
                 .window_patterns = std::move(windows),
                 .webview_patterns = std::move(webviews),
                 .scope = std::nullopt};
}

}  // namespace

std::optional<std::vector<std::optional<int>>> PermissionTables::allows(std::string_view operation,
                                                                        const OperationCaller& caller) const {
    // A matching denial ends the check before the grants are looked at, so it outweighs any number
    // of them.
    if (auto deny = denied.find(operation); deny != denied.end())
        if (std::ranges::any_of(deny->second, [&](const Grant& g) { return grant_matches(g, caller); }))
            return std::nullopt;
    auto found = grants.find(operation);
    if (found == grants.end()) return std::nullopt;
    // One entry for each matching grant, none within an entry meaning a grant without a scope. For
    // opener:open-url a local page in the main window gets 1 and 2, while a remote https page
    // there gets only 2.
    std::vector<std::optional<int>> matched;
    for (const Grant& grant : found->second)
        if (grant_matches(grant, caller)) matched.push_back(grant.scope);
    if (matched.empty()) return std::nullopt;
    return matched;
}

namespace {

bool scope_allows(const std::map<int, Scope>& scopes, int number, std::string_view url) {
    auto scope = scopes.find(number);
    // A number without a scope entry allows nothing, and neither does a scope whose allow list is
    // empty.
    if (scope == scopes.end()) return false;
    auto hit = [&](const std::vector<std::string>& patterns) {
        return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_matches(p, url); });
    };
    return hit(scope->second.allow) && !hit(scope->second.deny);
}

}  // namespace

bool PermissionTables::may_open_url(const OperationCaller& caller, std::string_view url) const {
    auto matched = allows("opener:open-url", caller);
    if (!matched) return false;
    // The scopes are tested one by one, not merged: a deny pattern in one does not block an
    // address that another matching scope allows.
    return std::ranges::any_of(*matched, [&](const std::optional<int>& number) { return number && scope_allows(scopes, *number, url); });
}

bool PermissionTables::within_url_scopes(std::string_view url) const {
    auto found = grants.find("opener:open-url");
    if (found == grants.end()) return false;
    // Takes no caller and leaves out the denials: it tells whether the scope of some open-url
    // grant covers the address, whoever the grant is for. It cannot stand in for may_open_url.
    return std::ranges::any_of(found->second, [&](const Grant& grant) { return grant.scope && scope_allows(scopes, *grant.scope, url); });
}

PermissionTables create_permission_tables() {
    PermissionTables tables;
    for (const Role& role : roles()) {
        for (std::string_view operation : role.operations) {
            // The entry is created on first use, so an operation listed under two roles would
            // gather the grants of both.
            auto& grants = tables.grants[std::string(operation)];
            if (role.main) grants.push_back(local_grant({"main"}, {}));
            if (role.splash) grants.push_back(local_grant({"splash"}, {}));
            if (role.frame) grants.push_back(local_grant({}, {"frame-application-*"}));
        }
    }
    // Entered apart from the roles because these grants carry scope numbers and remote pages,
    // which a Role cannot express.
    auto& open = tables.grants["opener:open-url"];
    open.push_back(Grant{Grant::Pages::Local, {}, {"main"}, {}, 1});
    open.push_back(Grant{Grant::Pages::Local, {}, {"main"}, {}, 2});
    open.push_back(Grant{Grant::Pages::Remote, "https://*", {"main"}, {}, 2});
    open.push_back(Grant{Grant::Pages::Remote, "http://*", {"main"}, {}, 2});
    const Scope web{{"https://*", "http://*", "mailto:*", "tel:*"}, {}};
    // Both numbers hold the same patterns, but scope 2 also serves remote pages. An address kind
    // meant for local pages only belongs in scope 1 alone.
    tables.scopes = {{1, web}, {2, web}};
    return tables;
}

}  // namespace quovanta::context
