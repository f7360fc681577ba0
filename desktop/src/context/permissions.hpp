#pragma once
// Which window or web view may use which of the shell's built-in
// operations (events, windows, menus, paths, opening URLs, ...), from which
// kind of page and with which scope. The program's own commands are not in
// these tables: the bridge serves them to the program's local pages only,
// and the commands that act for one window check the caller's label.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::context {

// "*" matches any run of characters; every other character itself.
bool glob_matches(std::string_view pattern, std::string_view text);

struct Grant {
    enum class Pages { Local, Remote };
    Pages pages = Pages::Local;
    // Remote pages only: the pattern the page's address must match.
    std::string url_pattern;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<int> scope;
};

struct Scope {
    // URL patterns.
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// Who asks: the labels of the calling window and web view, and whether the
// page is one of the program's (else its address).
struct OperationCaller {
    std::string window_label;
    std::string webview_label;
    bool local_page = false;
    std::string page_uri;
};

struct PermissionTables {
    // Operation ("<role>:<operation>") -> its grants, in order.
    std::map<std::string, std::vector<Grant>, std::less<>> grants;
    std::map<int, Scope> scopes;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;

    // The scopes of the matching grants (empty for grants without one);
    // none when the call is refused.
    std::optional<std::vector<std::optional<int>>> allows(std::string_view operation,
                                                          const OperationCaller& caller) const;
    // Whether `url` may be opened by this caller: a matching grant of
    // "opener:open-url" whose scope allows it and does not deny it.
    bool may_open_url(const OperationCaller& caller, std::string_view url) const;
    // Whether the scope of some grant of URL opening allows `url`, whoever
    // asks: for the links a user clicks to have them opened elsewhere.
    bool within_url_scopes(std::string_view url) const;
};

PermissionTables create_permission_tables();

}  // namespace quovanta::context
