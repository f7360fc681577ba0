#pragma once
// Window views: the page of an interactive application window talking to
// its application's worker in the host interface. The page connects (who
// am I: application, window, view id, initial state, theme) and sends
// messages, which reach the host interface as `application://window-view`
// events; the host interface delivers messages back into the page, where
// the SDK's view module receives them through
// `globalThis.__quovantaWindowViewReceive`.
//
// A page is identified from its own web view, never from what it sends:
// the window it is in must have a view binding, the web view must be that
// window's page ("content-<id>", or "<id>" for a native window), and the
// page must be one of the binding's application, which on this scheme is
// its origin: "quovanta-ui://<application id>/...". Pages of another
// application (also after navigating there), the host's frame strip and
// any other page are refused.
//
// Pure functions over the window service's copies; no lock is held by the
// callers across a shell operation.

#include "desktop/src/sdk/window.hpp"

#include "platform/src/webview/shell.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quovanta::application::sdk::window {

inline constexpr std::string_view kViewEvent = "application://window-view";
inline constexpr std::size_t kMaxViewMessage = 65536;
inline constexpr std::size_t kMaxViewRequestField = 128;

// The calling web view's binding: `caller` is the window, the web view and
// the address of its page as the bridge knows them.
std::expected<WindowViewBinding, std::string> identify_window_view(const ApplicationWindowService& service,
                                                                   const platform::webview::Caller& caller);

// A page's message: an object of type "ready" or "request" (a request with
// its `requestId` and `method` of 1 to 128 bytes), at most 64 KiB as
// compact JSON.
std::expected<void, std::string> check_view_message(const boost::json::value& message);

// The connect answer: the binding and the current theme.
std::string connect_answer(const WindowViewBinding& binding, const boost::json::value& theme);

// The `application://window-view` payload: the binding and the message.
std::string view_event_payload(const WindowViewBinding& binding, const boost::json::value& message);

// The script that hands `message` to the page's receiver, if it has one.
std::string delivery_script(const boost::json::value& message);

// The application whose window shows this web view as its page; none for
// the frame strip, the shell's own windows and unknown labels.
std::optional<std::string> webview_application(const ApplicationWindowService& service, std::string_view webview_label);

}  // namespace quovanta::application::sdk::window
