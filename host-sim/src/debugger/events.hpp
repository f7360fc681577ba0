#pragma once
// The debug server's events, encoded from the host's side. Each builder
// writes one payload; the session frames it (kind, length) and sends it.
//
// Rows of the stack and threads receipts are positional on the wire; their
// fields have these meanings on this host (host-sim/README.md prints the
// table):
//   stack row  : library, program, module, program kind, view, procedure,
//                line, language (compiler code of the view)
//   thread row : identity, state (1 suspended, 2 running), stop confirmed,
//                thread confirmed, position confirmed, library, program,
//                module, program kind, view, line, thread number

#include "host-sim/src/debugger/payload.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostsim::debugger {

namespace event {
inline constexpr std::uint32_t kStarted = 1500;
inline constexpr std::uint32_t kEnded = 1501;
inline constexpr std::uint32_t kProgramViews = 1502;
inline constexpr std::uint32_t kSource = 1504;
inline constexpr std::uint32_t kBreakpoints = 1505;
inline constexpr std::uint32_t kContext = 1506;
inline constexpr std::uint32_t kConsole = 1507;
inline constexpr std::uint32_t kLocals = 1508;
inline constexpr std::uint32_t kStack = 1509;
inline constexpr std::uint32_t kThreads = 1510;
inline constexpr std::uint32_t kMonitors = 1511;
inline constexpr std::uint32_t kVariableModified = 1513;
inline constexpr std::uint32_t kVariables = 1514;
inline constexpr std::uint32_t kCompleted = 1516;
inline constexpr std::uint32_t kInformation = 1521;
inline constexpr std::uint32_t kHeartbeat = 1534;
}  // namespace event

// Stop reasons of a context event.
namespace reason {
inline constexpr std::uint32_t kException = 0x1;
inline constexpr std::uint32_t kBreakpoint = 0x2;
inline constexpr std::uint32_t kStep = 0x4;
inline constexpr std::uint32_t kHalt = 0x40;
}  // namespace reason

// A host message as events carry it.
struct EventMessage {
    std::string id;
    std::string replacement;  // replacement data, in the job CCSID on the wire
    std::string file = "QCPFMSG";
    std::string library = "QSYS";
    std::uint32_t type = 15;  // 15 escape, 2 diagnostic, 4 informational, ...
    std::uint32_t severity = 40;
    std::uint32_t ccsid = 37;
};
void write_message(PayloadWriter& w, const std::optional<EventMessage>& m);

struct StartedEvent {
    std::string library;
    std::string program;
    std::uint32_t kind = 0;
    std::string attribute;
    std::string job;
    std::uint32_t ccsid = 37;
    std::uint32_t parameters = 0;
    std::uint32_t threads = 1;
    bool affirmative = true;
    std::optional<EventMessage> message;
};
void write_started(PayloadWriter& w, const StartedEvent& e);

struct ContextEvent {
    std::string view;
    std::uint32_t line = 0xFFFFFFFF;
    std::uint32_t mask = 0;
    std::uint32_t watch = 0;
    std::optional<std::uint32_t> program_type;
    std::optional<std::string> program;  // an object path /QSYS.LIB/L.LIB/P.PGM
    std::optional<std::string> module;
    std::optional<EventMessage> message;
};
void write_context(PayloadWriter& w, const ContextEvent& e);

struct ViewRow {
    std::string id;
    std::uint32_t kind = 1;
    std::uint32_t lines = 0;
    bool main = false;
    std::string text;
    std::uint32_t compiler = 0;
};
struct ModuleRow {
    std::string name;
    std::vector<ViewRow> views;
};
struct ProgramRow {
    std::string program;
    std::string library;
    std::uint32_t kind = 0;
    std::vector<ModuleRow> modules;
};
void write_program_views(PayloadWriter& w, std::uint32_t number, const std::vector<ProgramRow>& programs,
                         const std::optional<EventMessage>& m);

struct StackRow {
    std::string library;
    std::string program;
    std::string module;
    std::uint32_t kind = 0;
    std::string view;
    std::string procedure;
    std::uint32_t line = 0;
    std::uint32_t language = 0;
};
void write_stack(PayloadWriter& w, const std::vector<StackRow>& rows);

struct ThreadRow {
    std::string identity;
    std::uint32_t state = 1;
    bool stop_confirmed = true;
    bool thread_confirmed = true;
    bool position_confirmed = true;
    std::string library;
    std::string program;
    std::string module;
    std::uint32_t kind = 0;
    std::string view;
    std::uint32_t line = 0;
    std::uint32_t number = 1;
};
void write_threads(PayloadWriter& w, const std::vector<ThreadRow>& rows);

// One variable of a tree, in the wire order of its fields.
struct NodeRow {
    std::string descriptor;  // the host's own key of the variable
    std::uint32_t descriptor_number = 0;
    std::string name;
    std::string expression;
    std::uint32_t type = 0;
    std::string value;
    std::string bounds;  // low..high of an array
    std::vector<NodeRow> children;
    // The child count written in place of the children's number, to send a
    // receipt whose count does not match what follows.
    std::optional<std::uint32_t> claimed_children;
};
void write_node(PayloadWriter& w, const NodeRow& n);

void write_console(PayloadWriter& w, const std::string& text, const std::optional<EventMessage>& m);
void write_completed(PayloadWriter& w, bool ended);
void write_ended(PayloadWriter& w, std::uint32_t number);
void write_information(PayloadWriter& w, std::uint32_t number, const std::string& text);

}  // namespace hostsim::debugger
