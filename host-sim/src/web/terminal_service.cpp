// The host's web terminal service (see terminal_service.hpp): sessions,
// their screens and jobs, the request log and its control requests.

#include "host-sim/src/web/terminal_service.hpp"

#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/parser.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/control/control.hpp"
#include "host-sim/src/net/host.hpp"

#include "base/random.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/json.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace hostsim::web::terminal {
namespace {

namespace bj = boost::json;

// The log keeps the latest requests only.
constexpr std::size_t kMaxLogged = 10000;
// Member list rows per page, and their first line.
constexpr int kListRows = 10;
constexpr int kListFirstLine = 10;
// The longest delay DLYJOB takes (the host's own bound), in seconds of the
// host's clock.
constexpr long kMaxDelay = 999999;

enum class Phase { SignOn, Menu, MemberList };

std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::SignOn:
            return "sign-on";
        case Phase::Menu:
            return "menu";
        case Phase::MemberList:
            return "member-list";
    }
    return "sign-on";
}

struct MemberList {
    std::string library;
    std::string file;
    std::size_t top = 0;  // index of the first row shown
};

// What a screen request's handler answers.
struct Outcome {
    enum class Kind { Screen, Close, PcCommand } kind = Kind::Screen;
    Screen screen;
    unsigned in_progress = 0;  // intermediate replies before the screen
    // The screen is held this long on the host's clock: every request
    // meanwhile is answered in progress.
    base::async::Duration delay{};
    std::string pc_command;
    bool pc_wait = false;
};

struct Session {
    std::string id;
    Phase phase = Phase::SignOn;
    std::string user;
    std::shared_ptr<state::Job> job;
    Screen screen;  // the last screen answered (intermediate ones aside)
    bool screen_sent = false;
    MemberList list;
    base::async::TimePoint last_used{};
    // A screen held back behind in-progress replies.
    std::optional<Screen> pending;
    unsigned progress_left = 0;
    std::optional<base::async::TimePoint> pending_until;
    // A PC command was sent: the next key only says that it has ended.
    bool pc_command_sent = false;
};

struct TerminalState {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Session>> sessions;
    std::deque<bj::object> log;
    unsigned devices = 0;
};

TerminalState& terminal_state() {
    static TerminalState s;
    return s;
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

std::string rtrim(std::string_view s) {
    const auto last = s.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string() : std::string(s.substr(0, last + 1));
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string pad(std::string_view s, std::size_t n) {
    std::string out(s.substr(0, n));
    out.resize(n, ' ');
    return out;
}

// ---- masking

std::string masked_cookie(std::string_view header) {
    std::string out;
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view piece = header.substr(0, semi);
        const auto lead = piece.find_first_not_of(' ');
        if (lead != std::string_view::npos && piece.substr(lead).starts_with("sys_sesid="))
            out += std::string(piece.substr(0, lead)) + "sys_sesid=" + std::string(kMask);
        else out += piece;
        if (semi == std::string_view::npos) break;
        out += ';';
        header.remove_prefix(semi + 1);
    }
    return out;
}

// ---- screens

void title(Screen& s, std::string_view name, std::string_view heading, std::string_view system) {
    s.output.push_back({std::string(name), std::string(kBlue), 2, 1});
    s.output.push_back({std::string(heading), std::string(kWhite), static_cast<int>(41 - heading.size() / 2), 1});
    s.output.push_back({"System:", std::string(kBlue), 63, 1});
    // Placed as an offset from its label, as the service places values.
    s.output.push_back({std::string(system), std::string(kWhite), 63, 1, 8});
}

Screen sign_on_screen(const Host& host, const std::string& user, std::string message) {
    Screen s;
    s.output.push_back({"Sign On", std::string(kWhite), 37, 1});
    s.output.push_back({"System  . . . . . :", std::string(kGreen), 48, 2});
    s.output.push_back({host.config.system_name, std::string(kWhite), 70, 2});
    s.output.push_back({"User  . . . . . . . . . . . . . .", std::string(kGreen), 17, 6});
    s.output.push_back({"Password  . . . . . . . . . . . .", std::string(kGreen), 17, 7});
    s.input.push_back(
        {"user", pad(user, 10), static_cast<std::uint16_t>(kFfw | kMonocase), std::string(kGreenUnderline), 53, 6, 10});
    s.input.push_back({"password", std::string(20, ' '), kFfw, std::string(kNonDisplay), 53, 7, 20});
    if (!message.empty()) s.messages.push_back(std::move(message));
    s.focus = user.empty() ? 1 : 2;
    s.csr_col = 53;
    s.csr_lin = user.empty() ? 6 : 7;
    return s;
}

// The command line of the menu: two screen lines, 153 characters.
constexpr int kCommandColumn = 7;
constexpr int kCommandLine = 21;

Screen menu_screen(const Host& host, std::vector<std::string> messages, const std::string& command) {
    Screen s;
    title(s, "MAIN", "ZID i Main Menu", host.config.system_name);
    s.output.push_back({"Select one of the following:", std::string(kGreen), 2, 3});
    s.output.push_back({"WRKMBRPDM FILE(library/file)  Work with members", std::string(kGreen), 6, 5});
    s.output.push_back({"DLYJOB DLY(seconds)           Delay job", std::string(kGreen), 6, 6});
    s.output.push_back({"STRPCCMD PCCMD('command')     Start PC command", std::string(kGreen), 6, 7});
    s.output.push_back({"90. Sign off", std::string(kGreen), 6, 9});
    s.output.push_back({"Selection or command", std::string(kGreen), 2, 20});
    s.output.push_back({"===>", std::string(kGreen), 2, kCommandLine});
    s.input.push_back(
        {"cmd", pad(command, 153), kFfw, std::string(kGreenUnderline), kCommandColumn, kCommandLine, 153});
    s.keys.push_back({"F3", "Exit", 2, 23});
    s.keys.push_back({"F12", "Cancel", 12, 23});
    s.messages = std::move(messages);
    s.focus = 1;
    s.csr_col = kCommandColumn;
    s.csr_lin = kCommandLine;
    return s;
}

// The members of the list's file, in name order (state lock held by the caller).
std::vector<state::MemberInfo> list_members(Host& host, const MemberList& list) {
    return host.state->members(list.library, list.file);
}

Screen member_list_screen(Host& host, const MemberList& list, std::vector<std::string> messages,
                          const std::string& command) {
    const auto members = list_members(host, list);
    Screen s;
    title(s, "", "Work with Members Using PDM", host.config.system_name);
    s.output.push_back({"File  . . . . . .   " + list.file, std::string(kGreen), 2, 3});
    s.output.push_back({"  Library . . . .     " + list.library, std::string(kGreen), 2, 4});
    s.output.push_back({"Position to  . . . . .", std::string(kGreen), 38, 4});
    s.input.push_back({"position", std::string(10, ' '),
                       static_cast<std::uint16_t>(kFfw | kMonocase | kFieldExitRequired), std::string(kGreenUnderline),
                       62, 4, 10});
    s.output.push_back({"Type options, press Enter.", std::string(kBlue), 2, 6});
    s.output.push_back({" 2=Edit  3=Copy  4=Delete  5=Display  6=Print  7=Rename", std::string(kBlue), 2, 7});
    s.output.push_back({"Opt  Member      Type        Text", std::string(kWhite), 2, 9});
    for (int row = 0; row < kListRows; ++row) {
        const std::size_t index = list.top + static_cast<std::size_t>(row);
        if (index >= members.size()) break;
        const auto& m = members[index];
        const int line = kListFirstLine + row;
        const std::string n = std::to_string(row + 1);
        s.input.push_back(
            {"opt" + n, "  ", static_cast<std::uint16_t>(kFfw | kAutoEnter), std::string(kGreenUnderline), 3, line, 2});
        s.input.push_back(
            {"mbr" + n, pad(m.name, 10), static_cast<std::uint16_t>(kFfw | kBypass), std::string(kGreen), 7, line, 10});
        s.output.push_back({m.type, std::string(kGreen), 19, line});
        s.output.push_back({m.text.substr(0, 48), std::string(kGreen), 31, line});
    }
    const bool bottom = list.top + kListRows >= members.size();
    s.output.push_back({bottom ? "Bottom" : "More...", std::string(kWhite), bottom ? 75 : 74, 20});
    s.output.push_back({"Parameters or command", std::string(kGreen), 2, 21});
    s.output.push_back({"===>", std::string(kGreen), 2, 22});
    s.input.push_back({"parms", pad(command, 72), static_cast<std::uint16_t>(kFfw | kMandatoryEnter),
                       std::string(kGreenUnderline), 7, 22, 72});
    s.keys.push_back({"F3", "Exit", 2, 23});
    s.keys.push_back({"F5", "Refresh", 12, 23});
    s.keys.push_back({"F12", "Cancel", 25, 23});
    s.messages = std::move(messages);
    s.focus = members.empty() ? 1 : 2;
    s.csr_col = members.empty() ? 62 : 3;
    s.csr_lin = members.empty() ? 4 : kListFirstLine;
    return s;
}

// ---- jobs

std::shared_ptr<state::Job> start_job(Host& host, const std::string& user, unsigned device) {
    const auto* u = host.users.find(user);
    auto state_lock = host.state->lock();
    auto job = host.jobs.start(user, fmt::format("QPADEV{:04}", device % 10000));
    job->ccsid = u && u->job_ccsid ? *u->job_ccsid : host.config.job_ccsid;
    job->system_library_list = host.config.system_library_list;
    job->current_library = u ? u->current_library : std::string();
    job->library_list.push_back("QTEMP");
    if (u) {
        for (const auto& l : u->library_list)
            if (host.state->library_exists(l)) job->library_list.push_back(l);
    }
    host.state->create_library(job->qtemp_key(), "Job temporary library");
    spdlog::info("terminal: job {} started for {}", job->qualified_name(), user);
    return job;
}

void end_job(Host& host, Session& s) {
    if (!s.job) return;
    spdlog::info("terminal: job {} ended", s.job->qualified_name());
    auto state_lock = host.state->lock();
    cl::end_job_resources(host, *s.job);
    host.state->delete_library(s.job->qtemp_key());
    host.jobs.end(s.job->number);
    s.job.reset();
}

// Messages newest first: the display shows the first.
std::vector<std::string> shown_messages(const std::vector<rmtcmd::HostMessage>& messages) {
    std::vector<std::string> out;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) out.push_back(it->text);
    return out;
}

struct CommandRun {
    bool ok = true;
    std::vector<std::string> messages;
};

CommandRun run_cl(Host& host, Session& s, const std::string& text) {
    auto state_lock = host.state->lock();
    auto outcome = cl::run_command(host, *s.job, text);
    CommandRun run{outcome.ok, shown_messages(outcome.messages)};
    if (run.messages.empty())
        run.messages.push_back(outcome.ok ? "Command ended normally." : "Command ended in error.");
    return run;
}

// ---- screen handlers

// The current text of an input field: what the request sent, else what the
// screen showed.
std::string field_value(const Session& s, const KeyInput& input, std::string_view id) {
    if (auto it = input.fields.find(std::string(id)); it != input.fields.end()) return it->second;
    if (const auto* f = s.screen.field(id)) return f->dta;
    return {};
}

Outcome screen_outcome(Screen screen) {
    Outcome o;
    o.screen = std::move(screen);
    return o;
}

Outcome close_outcome() {
    Outcome o;
    o.kind = Outcome::Kind::Close;
    return o;
}

std::string sign_on_refusal(std::uint32_t code, const std::string& user) {
    switch (code) {
        case rc::kUserUnknown:
            return fmt::format("User {} does not exist.", user);
        case rc::kUserRevoked:
            return fmt::format("User profile {} cannot sign on.", user);
        case rc::kPasswordRevokeNext:
            return "Password not correct for user profile. Next not valid attempt disables the user profile.";
        case rc::kPasswordExpired:
            return fmt::format("Password for user {} has expired.", user);
        case rc::kPasswordNone:
            return fmt::format("No password associated with user {}.", user);
        default:
            return "Password not correct for user profile.";
    }
}

Outcome on_sign_on(Host& host, Session& s, const KeyInput& input) {
    if (*input.key != "ENTER") return screen_outcome(s.screen);
    const std::string user = upper(trim(field_value(s, input, "user")));
    const std::string password = rtrim(field_value(s, input, "password"));
    if (user.empty()) return screen_outcome(sign_on_screen(host, "", "Type your user profile name."));
    const auto check = host.users.check_password(user, host.config.password_level, password);
    if (check.return_code != rc::kSuccess) {
        spdlog::info("terminal: sign-on of {} refused ({:08X})", user, check.return_code);
        return screen_outcome(sign_on_screen(host, user, sign_on_refusal(check.return_code, user)));
    }
    s.user = user;
    s.job = start_job(host, user, ++terminal_state().devices);
    s.phase = Phase::Menu;
    return screen_outcome(menu_screen(host, {}, ""));
}

// The file a WRKMBRPDM names: LIB/FILE, or FILE found through the job's library list.
std::optional<MemberList> list_of(Host& host, const Session& s, const std::string& file_text) {
    const auto slash = file_text.find('/');
    std::string library = slash == std::string::npos ? "*LIBL" : file_text.substr(0, slash);
    const std::string file = slash == std::string::npos ? file_text : file_text.substr(slash + 1);
    auto state_lock = host.state->lock();
    if (library == "*CURLIB") library = s.job->current_library;
    if (library == "*LIBL") {
        for (const auto& l : s.job->search_order()) {
            if (host.state->source_file(s.job->resolve_library(l), file)) return MemberList{l, file, 0};
        }
        return std::nullopt;
    }
    if (!host.state->source_file(s.job->resolve_library(library), file)) return std::nullopt;
    return MemberList{library, file, 0};
}

// The display's own commands and CL commands of a command line. `redisplay`
// builds the screen the command line belongs to, with messages and the text
// left on its command line.
Outcome command_line(Host& host, Session& s, const std::string& text,
                     const std::function<Screen(std::vector<std::string>, const std::string&)>& redisplay) {
    auto parsed = cl::parse(text);
    if (!parsed) return screen_outcome(redisplay({parsed.error().text}, text));
    auto positional = [&](std::size_t position, const char* keyword) -> std::optional<std::string> {
        std::size_t seen = 0;
        for (const auto& p : parsed->parameters) {
            if (p.keyword == keyword) return cl::value_text(p.value);
            if (p.keyword.empty() && seen++ == position) return cl::value_text(p.value);
        }
        return std::nullopt;
    };
    const std::string& name = parsed->name;
    if (name == "SIGNOFF") return close_outcome();
    if (name == "WRKMBRPDM") {
        const auto file = positional(0, "FILE");
        if (!file) return screen_outcome(redisplay({"Parameter FILE required."}, text));
        auto list = list_of(host, s, *file);
        if (!list) return screen_outcome(redisplay({fmt::format("File {} not found.", *file)}, text));
        s.phase = Phase::MemberList;
        s.list = std::move(*list);
        auto state_lock = host.state->lock();
        return screen_outcome(member_list_screen(host, s.list, {}, ""));
    }
    if (name == "DLYJOB") {
        const auto delay = positional(0, "DLY");
        const auto seconds = delay ? cl::whole_number(*delay) : std::nullopt;
        if (!seconds || *seconds < 1 || *seconds > kMaxDelay)
            return screen_outcome(redisplay({"Value for parameter DLY not valid."}, text));
        Outcome o = screen_outcome(redisplay({}, ""));
        o.delay = std::chrono::seconds(*seconds);
        return o;
    }
    if (name == "STRPCCMD") {
        const auto command = positional(0, "PCCMD");
        if (!command || command->empty()) return screen_outcome(redisplay({"Parameter PCCMD required."}, text));
        const auto pause = upper(positional(1, "PAUSE").value_or("*YES"));
        if (pause != "*YES" && pause != "*NO")
            return screen_outcome(redisplay({"Value for parameter PAUSE not valid."}, text));
        Outcome o = screen_outcome(redisplay({}, ""));
        o.kind = Outcome::Kind::PcCommand;
        o.pc_command = *command;
        o.pc_wait = pause == "*YES";
        return o;
    }
    const auto run = run_cl(host, s, text);
    return screen_outcome(redisplay(run.messages, run.ok ? std::string() : text));
}

Outcome on_menu(Host& host, Session& s, const KeyInput& input) {
    auto redisplay = [&](std::vector<std::string> messages, const std::string& command) {
        return menu_screen(host, std::move(messages), command);
    };
    const std::string& key = *input.key;
    if (key == "F3") return close_outcome();
    if (key == "F12") return screen_outcome(redisplay({}, ""));
    const std::string text = trim(field_value(s, input, "cmd"));
    if (key == "ROLLUP" || key == "ROLLDOWN")
        return screen_outcome(redisplay({"Roll up or down past the first or last record in file."}, text));
    if (key != "ENTER") return screen_outcome(redisplay({fmt::format("Function key {} not allowed.", key)}, text));
    if (text.empty()) return screen_outcome(redisplay({}, ""));
    if (text == "90") return close_outcome();
    if (std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return screen_outcome(redisplay({fmt::format("Selection {} not valid.", text)}, text));
    return command_line(host, s, text, redisplay);
}

Outcome on_member_list(Host& host, Session& s, const KeyInput& input) {
    auto redisplay = [&](std::vector<std::string> messages, const std::string& command) {
        auto state_lock = host.state->lock();
        return member_list_screen(host, s.list, std::move(messages), command);
    };
    const std::string& key = *input.key;
    if (key == "F3" || key == "F12") {
        s.phase = Phase::Menu;
        return screen_outcome(menu_screen(host, {}, ""));
    }
    std::size_t count = 0;
    {
        auto state_lock = host.state->lock();
        count = list_members(host, s.list).size();
    }
    if (key == "ROLLUP" || key == "ROLLDOWN") {
        const bool up = key == "ROLLUP";
        if (up ? s.list.top + kListRows >= count : s.list.top == 0)
            return screen_outcome(redisplay({"Roll up or down past the first or last record in file."}, ""));
        s.list.top = up ? s.list.top + kListRows : s.list.top - std::min<std::size_t>(s.list.top, kListRows);
        return screen_outcome(redisplay({}, ""));
    }
    if (key == "F5") return screen_outcome(redisplay({}, ""));
    if (key != "ENTER") return screen_outcome(redisplay({fmt::format("Function key {} not allowed.", key)}, ""));

    // The rows' members are the list's own: a bypass field's text that came
    // back changed names nothing.
    std::vector<std::string> shown;
    {
        auto state_lock = host.state->lock();
        const auto members = list_members(host, s.list);
        for (std::size_t i = s.list.top; i < members.size() && shown.size() < static_cast<std::size_t>(kListRows); ++i)
            shown.push_back(members[i].name);
    }
    std::vector<std::string> messages;
    for (int row = 1; row <= static_cast<int>(shown.size()); ++row) {
        const std::string option = trim(field_value(s, input, "opt" + std::to_string(row)));
        if (option.empty()) continue;
        const std::string& member = shown[static_cast<std::size_t>(row - 1)];
        if (option == "4") {
            const auto run =
                run_cl(host, s, fmt::format("RMVM FILE({}/{}) MBR({})", s.list.library, s.list.file, member));
            messages.insert(messages.end(), run.messages.begin(), run.messages.end());
        } else if (option == "2" || option == "3" || option == "5" || option == "6" || option == "7") {
            messages.push_back(
                fmt::format("Option {} for member {} is not available on this display.", option, member));
        } else {
            messages.push_back(fmt::format("Option {} not valid.", option));
        }
    }
    const std::string position = upper(trim(field_value(s, input, "position")));
    if (!position.empty()) {
        auto state_lock = host.state->lock();
        const auto members = list_members(host, s.list);
        const auto at = std::ranges::find_if(members, [&](const auto& m) { return m.name >= position; });
        const auto index = static_cast<std::size_t>(at - members.begin());
        s.list.top = members.empty() ? 0 : std::min(index, members.size() - 1);
    }
    {
        // A member removed from under the list: its last page moves up.
        auto state_lock = host.state->lock();
        const auto left = list_members(host, s.list).size();
        if (s.list.top >= left) s.list.top = left == 0 ? 0 : (left - 1) / kListRows * kListRows;
    }
    const std::string text = trim(field_value(s, input, "parms"));
    if (!text.empty()) {
        Outcome o = command_line(host, s, text, redisplay);
        if (!messages.empty() && o.kind == Outcome::Kind::Screen)
            o.screen.messages.insert(o.screen.messages.begin(), messages.begin(), messages.end());
        return o;
    }
    return screen_outcome(redisplay(std::move(messages), ""));
}

// ---- the request log

bj::object log_fields(const Request& request, const Session* session) {
    bj::object fields;
    for (const auto& [name, value] : request.form) {
        bool hidden = false;
        if (name.starts_with(kFieldPrefix)) {
            const std::string id = name.substr(kFieldPrefix.size());
            // Without the session's screen every field value is hidden.
            const ScreenField* f = session ? session->screen.field(id) : nullptr;
            hidden = !f || f->non_display();
        }
        fields[name] = hidden ? std::string(kMask) : value;
    }
    return fields;
}

void write_log(bj::object record) {
    spdlog::info("terminal: {}", bj::serialize(record));
    auto& t = terminal_state();
    // The caller holds the mutex.
    if (t.log.size() >= kMaxLogged) t.log.pop_front();
    t.log.push_back(std::move(record));
}

// ---- answers

Answer json_answer(unsigned status, const bj::object& body) {
    return {status, "application/json; charset=utf-8", bj::serialize(body)};
}

Answer refusal_answer(const Refusal& r) { return json_answer(r.status, bj::object{{"error", r.text}}); }

void expire(Host& host, TerminalState& t) {
    const auto now = host.clock().now();
    for (auto it = t.sessions.begin(); it != t.sessions.end();) {
        if (now - it->second->last_used >= kSessionIdle) {
            spdlog::info("terminal: a session of {} expired",
                         it->second->user.empty() ? "(no user)" : it->second->user);
            end_job(host, *it->second);
            it = t.sessions.erase(it);
        } else {
            ++it;
        }
    }
}

// The reply to a screen request whose answer is due now: the held screen
// after its in-progress replies, or the handler's outcome.
struct ScreenAnswer {
    bj::object reply;
    std::string kind;  // screen, in-progress, close, pc-command
    bool ends = false;
};

ScreenAnswer deliver(Session& s, Outcome outcome, base::async::TimePoint now) {
    ScreenAnswer a;
    switch (outcome.kind) {
        case Outcome::Kind::Close:
            a.reply = bj::object{{"close", true}};
            a.kind = "close";
            a.ends = true;
            return a;
        case Outcome::Kind::PcCommand:
            a.reply = screen_reply(outcome.screen, false);
            a.reply["cmd"] = outcome.pc_command;
            a.reply["cmdWait"] = outcome.pc_wait ? "1" : "0";
            a.kind = "pc-command";
            s.screen = std::move(outcome.screen);
            s.pc_command_sent = true;
            return a;
        case Outcome::Kind::Screen:
            break;
    }
    if (outcome.in_progress > 0 || outcome.delay > base::async::Duration::zero()) {
        s.pending = std::move(outcome.screen);
        s.progress_left = outcome.in_progress;
        s.pending_until.reset();
        if (outcome.delay > base::async::Duration::zero()) s.pending_until = now + outcome.delay;
        return a;  // the caller takes the first in-progress step
    }
    a.reply = screen_reply(outcome.screen, false);
    a.kind = "screen";
    s.screen = std::move(outcome.screen);
    return a;
}

// One step of a held screen: an in-progress reply while any are left, then the screen.
ScreenAnswer progress_step(Session& s, base::async::TimePoint now) {
    ScreenAnswer a;
    const bool held = s.pending_until && now < *s.pending_until;
    if (s.progress_left > 0 || held) {
        if (s.progress_left > 0) --s.progress_left;
        Screen intermediate = *s.pending;
        intermediate.messages = {"Request in progress. Please wait."};
        a.reply = screen_reply(intermediate, true);
        a.kind = "in-progress";
        return a;
    }
    a.reply = screen_reply(*s.pending, false);
    a.kind = "screen";
    s.screen = std::move(*s.pending);
    s.pending.reset();
    s.pending_until.reset();
    return a;
}

Outcome handle_keys(Host& host, Session& s, const KeyInput& input) {
    if (!input.key) {
        // The first screen request after the start, or a request for the
        // screen as it stands.
        if (!s.screen_sent) return screen_outcome(sign_on_screen(host, "", ""));
        return screen_outcome(s.screen);
    }
    if (s.pc_command_sent) {
        s.pc_command_sent = false;
        if (s.phase != Phase::MemberList) return screen_outcome(menu_screen(host, {}, ""));
        auto state_lock = host.state->lock();
        return screen_outcome(member_list_screen(host, s.list, {}, ""));
    }
    switch (s.phase) {
        case Phase::SignOn:
            return on_sign_on(host, s, input);
        case Phase::Menu:
            return on_menu(host, s, input);
        case Phase::MemberList:
            return on_member_list(host, s, input);
    }
    return screen_outcome(s.screen);
}

// Fields the request sent must be fields of the screen it answers, no
// longer than they are.
std::optional<Refusal> check_fields(const Session& s, const KeyInput& input) {
    for (const auto& [id, value] : input.fields) {
        const ScreenField* f = s.screen.field(id);
        if (!f) return Refusal{400, "No input field " + id + " on this screen"};
        if (value.size() > static_cast<std::size_t>(f->len) * 4)
            return Refusal{400, "Field " + id + " is longer than the field"};
    }
    return std::nullopt;
}

}  // namespace

std::string masked_target(std::string_view target) {
    const auto q = target.find('?');
    std::string path(target.substr(0, q));
    if (auto session = page_session(path); session && !session->empty()) {
        if (const auto at = path.find(*session); at != std::string::npos) path.replace(at, session->size(), kMask);
    }
    if (q == std::string_view::npos) return path;
    std::string query;
    std::string_view rest = target.substr(q + 1);
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        const auto eq = piece.find('=');
        const bool session = decode_component(piece.substr(0, eq)) == "session";
        query += session ? "session=" + std::string(kMask) : std::string(piece);
        if (amp == std::string_view::npos) break;
        query += '&';
        rest.remove_prefix(amp + 1);
    }
    return path + "?" + query;
}

Answer answer(Host& host, const RawRequest& raw, const ShapingFor& shaping_for) {
    auto& t = terminal_state();
    std::lock_guard lock(t.mutex);
    expire(host, t);

    bj::object record{{"method", std::string(raw.method)}, {"target", masked_target(raw.target)}};
    if (raw.cookie) record["cookie"] = masked_cookie(*raw.cookie);
    auto refuse = [&](const Refusal& r) {
        record["kind"] = "refused";
        record["status"] = r.status;
        record["error"] = r.text;
        write_log(std::move(record));
        return refusal_answer(r);
    };

    auto request = decode_request(raw);
    if (!request) return refuse(request.error());
    record["kind"] = std::string(kind_name(request->kind));

    Session* session = nullptr;
    if (request->kind != RequestKind::Start) {
        const auto it = t.sessions.find(request->session);
        if (it == t.sessions.end()) {
            record["fields"] = log_fields(*request, nullptr);
            return refuse(Refusal{404, "Session not found or ended"});
        }
        session = it->second.get();
    }
    record["fields"] = log_fields(*request, session);
    if (session) record["screen"] = std::string(phase_name(session->phase));

    // A knob is taken by a request that is answered, not by one refused.
    Shaping shaping;
    auto take_knob = [&] { shaping = shaping_for(request->kind).value_or(Shaping{}); };
    auto finish = [&](unsigned status, bj::object reply, std::string answered) {
        record["status"] = status;
        if (shaping.silent) {
            record["answer"] = "silent";
            write_log(std::move(record));
            return Answer{status, {}, {}, true};
        }
        if (shaping.not_json) {
            record["answer"] = "not-json";
            write_log(std::move(record));
            return Answer{status, "text/html; charset=utf-8", "<html><body>Service unavailable</body></html>"};
        }
        if (shaping.malformed != Malformation::None && reply.contains("input")) malform(reply, shaping.malformed);
        record["answer"] = std::move(answered);
        write_log(std::move(record));
        return json_answer(status, reply);
    };

    switch (request->kind) {
        case RequestKind::Start: {
            if (t.sessions.size() >= kMaxSessions) return refuse(Refusal{503, "Too many sessions"});
            auto id = base::random_hex(16);
            if (!id) return refuse(Refusal{500, "No random source"});
            take_knob();
            auto s = std::make_unique<Session>();
            s->id = *id;
            s->last_used = host.clock().now();
            t.sessions.emplace(*id, std::move(s));
            return finish(200, bj::object{{"session", *id}}, "session");
        }
        case RequestKind::KeepAlive:
            take_knob();
            session->last_used = host.clock().now();
            return finish(200, bj::object{}, "keep-alive");
        case RequestKind::Close: {
            take_knob();
            end_job(host, *session);
            t.sessions.erase(request->session);
            return finish(200, bj::object{}, "closed");
        }
        case RequestKind::Screen:
            break;
    }

    Session& s = *session;
    s.last_used = host.clock().now();
    auto input = key_input(request->form);
    if (!input) return refuse(input.error());
    if (input->key) record["key"] = *input->key;

    ScreenAnswer a;
    if (s.pending) {
        // The repeats of a request in progress carry its fields again: they
        // only ask whether it has ended.
        take_knob();
        a = progress_step(s, host.clock().now());
    } else {
        if (auto bad = check_fields(s, *input)) return refuse(*bad);
        take_knob();
        Outcome outcome = handle_keys(host, s, *input);
        if (shaping.in_progress > 0 && outcome.kind == Outcome::Kind::Screen)
            outcome.in_progress += shaping.in_progress;
        a = deliver(s, std::move(outcome), host.clock().now());
        if (s.pending) a = progress_step(s, host.clock().now());
        s.screen_sent = true;
    }
    if (a.ends) {
        end_job(host, s);
        t.sessions.erase(request->session);
    }
    return finish(200, std::move(a.reply), a.kind);
}

namespace {

// A control request comes with the host state's lock held, but the service
// takes its own lock first and the state's inside it (a screen reads the
// libraries, a sign-on starts a job): the control's hold of the state is let
// go while the service's lock is taken, or a screen answered meanwhile and
// the control request would each wait for the other for good.
std::expected<bj::object, std::string> terminal_log(Host& host, const bj::object&) {
    state::StateUnlocked unlocked(*host.state);
    auto& t = terminal_state();
    std::lock_guard lock(t.mutex);
    bj::array out;
    for (const auto& r : t.log) out.push_back(r);
    return bj::object{{"requests", std::move(out)}};
}

std::expected<bj::object, std::string> clear_terminal_log(Host& host, const bj::object&) {
    state::StateUnlocked unlocked(*host.state);
    auto& t = terminal_state();
    std::lock_guard lock(t.mutex);
    t.log.clear();
    return bj::object{};
}

std::expected<bj::object, std::string> terminal_sessions(Host& host, const bj::object&) {
    state::StateUnlocked unlocked(*host.state);
    auto& t = terminal_state();
    std::lock_guard lock(t.mutex);
    expire(host, t);
    bj::array users;
    for (const auto& [id, s] : t.sessions) users.push_back(bj::value(s->user));
    return bj::object{{"count", t.sessions.size()}, {"users", std::move(users)}, {"limit", kMaxSessions}};
}

const control::ControlRegistrar log_registrar{"terminalLog", terminal_log};
const control::ControlRegistrar clear_log_registrar{"clearTerminalLog", clear_terminal_log};
const control::ControlRegistrar sessions_registrar{"terminalSessions", terminal_sessions};

}  // namespace
}  // namespace hostsim::web::terminal
