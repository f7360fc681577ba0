#pragma once
// application_dialog_open: the native file chooser of the shell, modal to
// the window that asked for it (or to an application window of the caller),
// with the request's title, starting folder, proposed name and filters,
// each checked against its bound before anything is shown.

#include "desktop/src/main/commands.hpp"

#include "platform/src/webview/shell.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quovanta::sdk::dialog {

using platform::webview::FileDialogFilter;
using platform::webview::FileDialogMode;

struct FileDialogRequest {
    FileDialogMode mode = FileDialogMode::OpenFile;
    std::optional<std::string> owner_window_id;
    std::optional<std::string> title;
    std::optional<std::string> directory;
    std::optional<std::string> file_name;
    std::vector<FileDialogFilter> filters;
};

// An array of {name, extensions} objects or [name, extensions] pairs.
std::expected<std::vector<FileDialogFilter>, std::string> read_dialog_filters(const boost::json::value& value);
std::expected<FileDialogRequest, std::string> read_dialog_request(const boost::json::value& value);
// The request's bounds, in their order; the first refusal.
std::expected<void, std::string> check_dialog_request(const FileDialogRequest& request);

void serve_dialog_command(std::vector<commands::Command>& table);

}  // namespace quovanta::sdk::dialog
