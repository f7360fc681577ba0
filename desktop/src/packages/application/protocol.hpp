#pragma once
// The installed applications' scheme, "quovanta-ui": each application's
// package files, and the SDK's modules under "sdk/", with every served HTML
// page carrying the shell's theme.
//
// Every application is its own origin: its files are addressed as
// "quovanta-ui://<application id>/<path inside the package>", so that a page
// of one application can neither script another application's frames nor
// read its files, and a page's root-relative and relative references stay in
// its own package as they are written.

#include "desktop/src/packages/application/local_file_grants.hpp"
#include "desktop/src/packages/application/registry.hpp"
#include "platform/src/webview/shell.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quovanta::application::protocol {

inline constexpr std::string_view kScheme = "quovanta-ui";

// The SDK's files by their path below the scheme's root ("sdk/runtime.js"),
// served from memory as they are.
using SdkModules = std::map<std::string, std::string, std::less<>>;

// The program's page, in every application's origin, that runs the
// application's worker there for the main window.
inline constexpr std::string_view kWorkerHostPath = "sdk/worker-host.html";

// That page. It takes one start message from the program's page that framed
// it (the worker's code and one port) and then relays between that port and
// the worker, in the application's origin; anything else is ignored.
std::string worker_host_page();

// The style and module script that every served HTML page gets.
inline constexpr std::string_view kThemeBlock =
    "<style id=\"quovanta-view-theme\">:root,body{background:transparent}:root{color:var(--quovanta-foreground)}"
    ":root{font-family:var(--quovanta-font-family,\"Segoe UI Variable Text\",\"Segoe UI\",system-ui,sans-serif)}"
    "body,button,input,select,textarea{font:inherit}</style>"
    "<script type=\"module\" src=\"/sdk/theme.js\"></script>";

// An error answer: plain text, never cached, no cross-origin grant.
platform::webview::Asset text_response(int status, std::string_view message);

// A served HTML page with the theme block before its first "</head>" (any
// letter case), or at its start when it has none; a body that is not UTF-8
// is left as it is.
std::string inject_theme(std::string body);

// One request of the scheme, answered whole: GET and HEAD of an SDK module
// or of a file in the package of the application that the URI's host names.
platform::webview::Asset serve_application_asset(const ApplicationPackageRegistry& registry, const SdkModules& sdk,
                                                 const platform::webview::AssetRequest& request);

// The local-file scheme, "asset": "asset://localhost/<encoded absolute
// path>", the form local window entries load.
inline constexpr std::string_view kLocalFileScheme = "asset";

// One request of the local-file scheme, from a web view of
// `calling_application` (none: not an application's page, refused): GET
// and HEAD of a regular file below a folder granted to that application,
// after every link and climb is resolved. Refusals are 403 "local file is
// not allowed" whatever the reason, so that nothing is told of files
// outside the grants.
platform::webview::Asset serve_local_asset(const LocalFileGrants& grants,
                                           const std::optional<std::string>& calling_application,
                                           const platform::webview::AssetRequest& request);

// "quovanta-ui://<application id>" (the id is what the manifest allows in a
// host name: lower-case letters, digits, "-" and ".").
std::string application_origin(std::string_view application_id);

}  // namespace quovanta::application::protocol
