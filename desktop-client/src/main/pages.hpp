#pragma once
// How the client's own origin answers its pages from the embedded files:
// query and fragment cut, one trailing "/" dropped, escapes decoded; the
// path itself, then with ".html", then with "/index.html", then
// "index.html"; nothing found is status 500 "asset not found: <path>".
// The type comes from the content for fonts and HTML pages, else from the
// extension (css, js, html), else "text/html".

#include "desktop/src/main/embedded_assets.hpp"
#include "platform/src/webview/shell.hpp"

#include <string_view>

namespace quovanta_client {

platform::webview::Asset serve_page(const quovanta::EmbeddedAssetTable& table, std::string_view uri);

// The table built from the client's web folder.
quovanta::EmbeddedAssetTable client_pages();

}  // namespace quovanta_client
