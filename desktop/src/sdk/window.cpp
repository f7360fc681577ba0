/*
 * Turns a JSON request for an application window into a typed one, checks its bounds, creates the
 * shell window and keeps the record of which application owns it. Decoding, checking and creation
 * are separate steps, and create_window relies on check_open_request having passed, since it
 * repeats none of the bounds. The service keeps owners, view bindings and the theme behind three
 * separate locks and answers with copies, so callers hold no lock while they talk to the shell.
 * The owner entry drives the per-application limit, the ownership test and the recolouring of
 * strips. on_window_closed ends a window's life here by removing both of its entries and then
 * emitting the closed event.
 */
#include "desktop/src/sdk/window.hpp"

#include "base/bytes.hpp"
#include "base/uuid.hpp"

#include <boost/json.hpp>

#include <array>
#include <cmath>
#include <mutex>

namespace quovanta::application::sdk::window {

namespace {

using platform::webview::Shell;
using platform::webview::Size;
using platform::webview::WindowOptions;

constexpr std::size_t kMaxEntry = 8192;
// Counted in bytes of UTF-8, not in characters: a title of 100 three-byte characters is 300 bytes
// and is refused.
constexpr std::size_t kMaxTitle = 256;
constexpr std::size_t kMaxViewId = 128;
constexpr std::size_t kMaxState = 65536;
constexpr Size kFramedDefault{800, 600};
// Equal to the lower bounds check_open_request puts on a requested size, so a framed window is not
// opened smaller than it may be resized to. Change the two together.
constexpr Size kFramedMinimum{200, 120};

// The interface's dark palette, for a strip made before the main window has
// handed over its theme.
const platform::webview::StripColours kDarkStrip{
    .ground = "#26292c", .text = "#f8f8f2", .muted = "#b8b8b2", .hover = "#3a3d40", .unfocused_ground = {}};

// The dark theme dims a window without the focus (its grounds at 85%, as
// the interface's own palette does); the light one does not.
constexpr double kUnfocusedShade = 0.85;

// "#rrggbb" at `factor` of its brightness; none for another form.
std::string shaded(std::string_view colour, double factor) {
    // Only the seven-character form passes. "#fff", "rgb(0,0,0)" and colour names give an empty
    // string, not an error.
    if (colour.size() != 7 || colour[0] != '#') return {};
    std::string out = "#";
    for (std::size_t i = 1; i < 7; i += 2) {
        const int high = base::hex_digit_value(colour[i]), low = base::hex_digit_value(colour[i + 1]);
        if (high < 0 || low < 0) return {};
        // "#26292c" at 0.85 becomes "#202325": 38 gives 32.3 and so 32, 41 gives 34.85 and so 35,
        // 44 gives 37.4 and so 37. The factor has to stay between 0 and 1, because a value above
        // 255 would index past the sixteen digits below.
        const auto value = static_cast<int>(std::lround((high * 16 + low) * factor));
        out += "0123456789abcdef"[value / 16];
        out += "0123456789abcdef"[value % 16];
    }
    return out;
}

std::string type_error(std::string_view field, std::string_view expected) {
    return "invalid type for field `" + std::string(field) + "`: expected " + std::string(expected);
}

// One field of the request from its JSON value.
std::expected<void, std::string> read_field(WindowOpenRequest& r, std::string_view key, const boost::json::value& v) {
    // A null for a nullable field leaves the optional unset, which makes it the same as leaving
    // the field out.
    const auto text = [&](std::optional<std::string>& out, bool nullable) -> std::expected<void, std::string> {
        if (v.is_null() && nullable) return {};
        if (!v.is_string()) return std::unexpected(type_error(key, nullable ? "a string or null" : "a string"));
        out = std::string(v.as_string());
        return {};
    };
    // Integers and fractions are both taken and held as double. No range is looked at here; that
    // is left to check_open_request.
    const auto number = [&](std::optional<double>& out) -> std::expected<void, std::string> {
        if (v.is_null()) return {};
        if (!v.is_number()) return std::unexpected(type_error(key, "a number or null"));
        out = v.to_number<double>();
        return {};
    };
    const auto flag = [&](bool& out) -> std::expected<void, std::string> {
        if (!v.is_bool()) return std::unexpected(type_error(key, "a boolean"));
        out = v.as_bool();
        return {};
    };
    if (key == "entry") {
        std::optional<std::string> entry;
        if (auto ok = text(entry, false); !ok) return ok;
        // The dereference holds because null was not allowed above: text either failed or stored a
        // string.
        r.entry = std::move(*entry);
        return {};
    }
    if (key == "title") return text(r.title, true);
    if (key == "width") return number(r.width);
    if (key == "height") return number(r.height);
    if (key == "resizable") return flag(r.resizable);
    if (key == "maximized") return flag(r.maximized);
    if (key == "frame") {
        if (!v.is_string()) return std::unexpected(type_error(key, "a string"));
        if (v.as_string() == "quovanta") r.frame = WindowFrame::Quovanta;
        else if (v.as_string() == "native") r.frame = WindowFrame::Native;
        else
            return std::unexpected("unknown variant `" + std::string(v.as_string()) +
                                   "`, expected `quovanta` or `native`");
        return {};
    }
    if (key == "viewId") return text(r.view_id, true);
    // Any JSON value is accepted, null included. Its size is limited, and the value used, only
    // when the request also has a view id.
    if (key == "state") {
        r.state = v;
        return {};
    }
    return {};  // unknown keys are ignored
}

// The order is the wire order of the positional form, so a new field goes at the end or existing
// arrays change meaning. The names must match those read_field compares with, and the length
// message in decode_open_request spells out the count.
constexpr std::array<std::string_view, 9> kFields = {"entry",     "title", "width",  "height", "resizable",
                                                     "maximized", "frame", "viewId", "state"};

}  // namespace

// Without extern a const at namespace scope would have internal linkage. It stands outside the
// unnamed namespace for the same reason.
extern const std::string_view kProductMarkSvg;

// Registering an id again replaces its owner instead of failing.
void ApplicationWindowService::register_window(const std::string& window_id, const std::string& application_id) {
    std::unique_lock lock(owners_lock_);
    window_owners_[window_id] = application_id;
}

void ApplicationWindowService::unregister_window(const std::string& window_id) {
    std::unique_lock lock(owners_lock_);
    window_owners_.erase(window_id);
}

void ApplicationWindowService::bind_view(const std::string& window_id, WindowViewBinding binding) {
    std::unique_lock lock(bindings_lock_);
    view_bindings_[window_id] = std::move(binding);
}

// The owner is copied out under the lock, because another thread may erase the entry as soon as
// the lock is released.
std::optional<std::string> ApplicationWindowService::owner(std::string_view window_id) const {
    std::shared_lock lock(owners_lock_);
    auto found = window_owners_.find(window_id);
    if (found == window_owners_.end()) return std::nullopt;
    return found->second;
}

std::optional<WindowViewBinding> ApplicationWindowService::binding(std::string_view window_id) const {
    std::shared_lock lock(bindings_lock_);
    auto found = view_bindings_.find(window_id);
    if (found == view_bindings_.end()) return std::nullopt;
    return found->second;
}

// The map is keyed by window, so this scans all entries; an application without windows gets an
// empty list.
std::vector<std::string> ApplicationWindowService::windows_of(std::string_view application_id) const {
    std::shared_lock lock(owners_lock_);
    std::vector<std::string> ids;
    for (const auto& [id, owner] : window_owners_)
        if (owner == application_id) ids.push_back(id);
    return ids;
}

std::vector<std::string> ApplicationWindowService::all_windows() const {
    std::shared_lock lock(owners_lock_);
    std::vector<std::string> ids;
    for (const auto& [id, owner] : window_owners_) ids.push_back(id);
    return ids;
}

std::optional<std::string> ApplicationWindowService::forget(const std::string& window_id) {
    {
        // The inner block releases this lock before the owners' lock is taken, so the two are
        // never held together here. In between, another thread can see a window that has an owner
        // but no binding, which identify_window_view reports as not ready.
        std::unique_lock lock(bindings_lock_);
        view_bindings_.erase(window_id);
    }
    std::unique_lock lock(owners_lock_);
    auto found = window_owners_.find(window_id);
    if (found == window_owners_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the node the string lives in.
    std::string owner = std::move(found->second);
    window_owners_.erase(found);
    return owner;
}

// Null until set_theme is first called; strip_colours answers that with the dark palette.
boost::json::value ApplicationWindowService::theme() const {
    std::shared_lock lock(theme_lock_);
    return theme_;
}

void ApplicationWindowService::set_theme(boost::json::value theme) {
    std::unique_lock lock(theme_lock_);
    theme_ = std::move(theme);
}

std::expected<WindowOpenRequest, std::string> decode_open_request(const boost::json::value& value) {
    WindowOpenRequest request;
    if (value.is_array()) {
        const auto& items = value.as_array();
        // An empty array is refused because position 0 is the mandatory entry. A shorter one is
        // fine and leaves the remaining fields at their defaults: ["./a.html", "Notes", 640, 480]
        // sets entry, title, width and height.
        if (items.empty() || items.size() > kFields.size())
            return std::unexpected("invalid length " + std::to_string(items.size()) +
                                   ", expected struct WindowOpenRequest with 9 elements");
        for (std::size_t i = 0; i < items.size(); ++i)
            if (auto ok = read_field(request, kFields[i], items[i]); !ok) return std::unexpected(ok.error());
        return request;
    }
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct WindowOpenRequest"));
    const auto& object = value.as_object();
    // Tested up front, since the loop only sees members that are present and would pass over a
    // missing entry in silence.
    if (!object.contains("entry")) return std::unexpected(std::string("missing field `entry`"));
    for (const auto& member : object) {
        const std::string_view key(member.key().data(), member.key().size());
        if (auto ok = read_field(request, key, member.value()); !ok) return std::unexpected(ok.error());
    }
    return request;
}

std::expected<void, std::string> check_open_request(const WindowOpenRequest& request) {
    if (request.view_id) {
        // A view needs an entry starting with "./", so an interactive window cannot be opened on
        // an absolute address.
        if (request.view_id->empty() || request.view_id->size() > kMaxViewId || !request.entry.starts_with("./"))
            return std::unexpected(std::string("interactive windows require a packaged entry and a valid view ID"));
        // Measured as compact JSON, the form in which the state is later sent to the page, and not
        // by its size in memory.
        if (boost::json::serialize(request.state).size() > kMaxState)
            return std::unexpected(std::string("application window state exceeds 64 KiB"));
    }
    // An empty entry counts as blank too, because the search finds nothing in it either.
    const auto blank = request.entry.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    if (blank || request.entry.size() > kMaxEntry)
        return std::unexpected(std::string("window entry must contain between 1 and 8192 bytes"));
    if (request.title && request.title->size() > kMaxTitle)
        return std::unexpected(std::string("window title cannot exceed 256 bytes"));
    if (request.width.has_value() != request.height.has_value())
        return std::unexpected(std::string("window width and height must be provided together"));
    if (request.width) {
        const double w = *request.width, h = *request.height;
        // Written as a negated range so that NaN, which fails every comparison, is refused as
        // well. The limits themselves are allowed, and they apply before rounding: a width of
        // 199.6 is refused although it would round to 200. They also keep the later conversion to
        // int in range.
        if (!(w >= 200 && w <= 10000) || !(h >= 120 && h <= 10000))
            return std::unexpected(std::string("window dimensions are outside the supported range"));
    }
    return {};
}

std::expected<std::string, std::string> new_window_id() {
    auto id = base::uuid::new_v4();
    if (!id) return std::unexpected(std::string("could not create application window: no random bytes"));
    return "application-" + id->hyphenated();
}

std::expected<void, std::string> create_window(Shell& shell, ApplicationWindowService& service, const WindowPlan& plan) {
    // With 15 windows registered one more is allowed, with 16 it is refused. A window counts until
    // it is forgotten. Counting here and registering further down are separate lock holds, so the
    // limit depends on creations running one after another on the UI thread.
    if (service.windows_of(plan.application_id).size() >= kMaxWindowsPerApplication)
        return std::unexpected("could not create application window: an application may have at most " +
                               std::to_string(kMaxWindowsPerApplication) + " windows open");
    const auto& request = plan.request;
    const std::string& id = plan.window_id;
    const bool framed = request.frame == WindowFrame::Quovanta;
    std::optional<Size> size;
    // Testing the width alone is enough, because check_open_request refuses one dimension without
    // the other. Halves round away from zero, so 640.5 becomes 641.
    if (request.width) size = Size{static_cast<int>(std::lround(*request.width)), static_cast<int>(std::lround(*request.height))};
    // The strip is the shell's own widgets rather than a page of the host
    // beside the application's: two pages in one web process could each
    // speak for the other, and the host's page holds what the application's
    // must not (its window operations, the theme file, the main page's
    // storage), while a page of its own would cost a second web process.
    std::optional<platform::webview::TitleStrip> strip;
    // The strip gets the theme as it is now; later changes reach it through recolour_strips.
    if (framed)
        strip = platform::webview::TitleStrip{.height = kFrameHeight,
                                              .mark_svg = std::string(kProductMarkSvg),
                                              .colours = strip_colours(service.theme())};
    // The shell's sizes are physical pixels: the page asks in logical ones.
    WindowOptions options{.label = id,
                          .webview_label = framed ? "content-" + id : id,
                          .title = plan.title,
                          .size = size.value_or(framed ? kFramedDefault : Size{800, 600}),
                          .min_size = framed ? std::optional<Size>(kFramedMinimum) : std::nullopt,
                          .frameless = framed,
                          .centred = true,
                          .resizable = request.resizable,
                          .keep_above = false,
                          .url = plan.url,
                          .background = {},
                          .strip = std::move(strip)};
    if (auto made = shell.create_window(options); !made)
        return std::unexpected("could not create application window: " + made.error()->display());
    if (!shell.has_window(id)) return std::unexpected(std::string("application window is not available"));

    // For failures before registration: there is no service entry to take back, and
    // on_window_closed finds no owner for the id and emits nothing. The result of destroy is
    // dropped so that the first error is the one reported.
    const auto undo = [&](std::string message) -> std::expected<void, std::string> {
        (void)shell.destroy(id);
        return std::unexpected(std::move(message));
    };
    if (request.maximized) {
        if (auto max = shell.maximise(id); !max) {
            const std::string prefix =
                framed ? "could not create application window frame: " : "could not create application window: ";
            return undo(prefix + max.error()->display());
        }
    }
    // Owner and binding are stored before the window is shown, because identify_window_view turns
    // a page away until its window has a binding.
    service.register_window(id, plan.application_id);
    if (request.view_id)
        service.bind_view(id, WindowViewBinding{plan.application_id, id, *request.view_id, request.state});
    // From here the destroyed handler forgets the window.
    if (auto shown = shell.show(id); !shown) {
        (void)shell.destroy(id);
        return std::unexpected("could not show application window: " + shown.error()->display());
    }
    (void)shell.focus(id);
    return {};
}

std::expected<void, std::string> require_window_owner(const ApplicationWindowService& service,
                                                      std::string_view window_id, std::string_view application_id) {
    auto owner = service.owner(window_id);
    // An unknown window and another application's window get the same answer, so a caller cannot
    // use it to find out which ids exist.
    if (!owner || *owner != application_id)
        return std::unexpected(std::string("application does not own this window"));
    return {};
}

// A label counts as present when the shell has a page address for it. The content label goes first
// because a framed window keeps its page there.
std::optional<std::string> page_webview(const Shell& shell, std::string_view window_id) {
    std::string content = "content-" + std::string(window_id);
    if (shell.page_uri(content)) return content;
    if (shell.page_uri(window_id)) return std::string(window_id);
    return std::nullopt;
}

// The serialised theme stands directly in the script as a JavaScript expression; before any theme
// is set the argument is null.
std::string theme_script(const ApplicationWindowService& service) {
    // The script's value is nothing: a web view cannot hand back a promise,
    // and an evaluation that answers an error ends the update of the
    // windows after it.
    return "if (location.protocol === 'quovanta-ui:' || location.hostname === 'quovanta-ui.localhost') { "
           "void import('/sdk/theme.js').then(module => module.applyTheme(" +
           boost::json::serialize(service.theme()) + ")); }";
}

platform::webview::StripColours strip_colours(const boost::json::value& theme) {
    auto colours = kDarkStrip;
    const auto* object = theme.if_object();
    const auto* mode = object ? object->if_contains("mode") : nullptr;
    // Only the exact string "light" selects the light rules. A missing mode, another type or
    // another word counts as dark.
    const bool light = mode && mode->is_string() && mode->as_string() == "light";
    const auto* variables = object ? object->if_contains("variables") : nullptr;
    const auto* named = variables ? variables->if_object() : nullptr;
    // Runs last, since the unfocused ground is derived from the final ground and not from the
    // palette's. For a light theme, or a ground that is not "#rrggbb", it stays empty.
    const auto finish = [light](platform::webview::StripColours out) {
        if (!light) out.unfocused_ground = shaded(out.ground, kUnfocusedShade);
        return out;
    };
    if (!named) return finish(colours);
    const auto take = [named](std::string& out, std::string_view name) {
        const auto* value = named->if_contains(name);
        // A missing, non-string or empty variable keeps the dark palette's value, in a light theme
        // as well.
        if (value && value->is_string() && !value->as_string().empty()) out = std::string(value->as_string());
    };
    take(colours.ground, "--quovanta-background");
    take(colours.text, "--quovanta-foreground");
    take(colours.muted, "--quovanta-muted");
    take(colours.hover, "--quovanta-surface-hover");
    return finish(colours);
}

void recolour_strips(Shell& shell, const ApplicationWindowService& service) {
    const auto colours = strip_colours(service.theme());
    // The ids are a copy, so no service lock is held during the shell calls. A native window's
    // page has the bare id as its label, fails the comparison and is skipped, as is a window whose
    // page is already gone.
    for (const auto& id : service.all_windows())
        if (page_webview(shell, id) == "content-" + id) (void)shell.set_strip_colours(id, colours);
}

void on_window_closed(ApplicationWindowService& service, const std::string& window_id,
                      const std::function<void(std::string_view event, std::string payload_json)>& emit) {
    auto owner = service.forget(window_id);
    // Stops for windows that had no registered owner and for a second notice about the same
    // window, so the closed event goes out once per registration. The emit below runs with no lock
    // held and may call back into the service.
    if (!owner) return;
    boost::json::object payload;
    payload["applicationId"] = *owner;
    payload["windowId"] = window_id;
    emit(kClosedEvent, boost::json::serialize(payload));
}

}  // namespace quovanta::application::sdk::window
