#pragma once
// The host's web terminal service on the web port: one display session per
// session id, each with an interactive job of its user, answering the four
// requests of terminal_form.hpp with the screens of terminal_screen.hpp.
//
// Screens: sign-on (user, non-display password, checked against the host's
// user profiles), the main menu with a command line that runs CL commands in
// the session's job, and the member list of a source file (WRKMBRPDM) with
// paging. The display's own commands: SIGNOFF (or option 90, or F3 on the
// menu) closes the session, DLYJOB DLY(n) answers in-progress replies until
// n seconds of the host's clock have passed, then its screen, STRPCCMD PCCMD('...') PAUSE(*YES|*NO) asks the
// workstation to run a PC command.
//
// Every request is logged (control request terminalLog, and one line in the
// host's log) with its decoded fields; the session id and the values of
// non-display fields are masked in every line.

#include "host-sim/src/web/terminal_form.hpp"
#include "host-sim/src/web/terminal_screen.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hostsim {
struct Host;
}

namespace hostsim::web::terminal {

// Sessions served at once, and how long one may go without a request.
inline constexpr std::size_t kMaxSessions = 64;
inline constexpr std::chrono::minutes kSessionIdle{20};

inline constexpr std::string_view kMask = "********";

// What a fault knob does to one answer of the service.
struct Shaping {
    bool not_json = false;
    Malformation malformed = Malformation::None;
    unsigned in_progress = 0;  // intermediate replies before the screen
    bool silent = false;       // no answer at all
};

// Takes the knob for a request of this kind, when one is set.
using ShapingFor = std::function<std::optional<Shaping>(RequestKind)>;

struct Answer {
    unsigned status = 200;
    std::string content_type = "application/json; charset=utf-8";
    std::string body;
    bool silent = false;
};

Answer answer(Host& host, const RawRequest& raw, const ShapingFor& shaping_for);

// A target with the session id of its path and of its query masked, for
// every log line.
std::string masked_target(std::string_view target);

}  // namespace hostsim::web::terminal
