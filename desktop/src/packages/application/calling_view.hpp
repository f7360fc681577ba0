#pragma once
// Who calls a command, as the web-view bridge knows it from the calling web
// view itself (never from the command's payload): the view's label and,
// for a view of an installed application, that application's id. The
// dispatcher fills it in; the services here decide on it.

#include <optional>
#include <string>
#include <string_view>

namespace quovanta::application {

// The shell's own interface, the one web view that manages applications.
inline constexpr std::string_view kHostInterfaceLabel = "main";

struct CallingView {
    std::string label;
    std::optional<std::string> application_id;

    bool is_host_interface() const { return label == kHostInterfaceLabel; }
};

}  // namespace quovanta::application
