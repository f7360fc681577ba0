#pragma once
// The read-only evaluation of a stopped program's values (hover, Watch and
// the Debug Console) and the expressions they are read by: a native
// identifier (a name as the program's language writes it, optionally with a
// leading "&") or a member and index path of an ILE C view (rec.item[3]);
// the spelling in which the debug server expects a name and the comparison
// of two names under it; the one native read in flight with the monitor
// request that carries it, and the receipt that answers it. The expression
// rules are pure; the rest runs on the session's owner task.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/protocol.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoredidaruv::debugger::dap::native::runtime {

// How an expression becomes the name the debug server is sent.
enum class NameForm : std::uint8_t {
    AsWritten = 0,
    // ASCII letters upper-cased (ILE RPG).
    UpperCase = 1,
    // One leading "&" dropped, the rest upper-cased, "&" put back (CL).
    ClVariable = 2,
    // As written; a repeat at the same stop refreshes by the remembered text (ILE C).
    CIdentity = 3,
};

std::string normalize_variable_name(NameForm form, std::string_view name);

// UpperCase: equal under ASCII case folding; ClVariable: the same after one
// leading "&" is dropped from each side; the other forms: byte equality.
bool names_equal(NameForm form, std::string_view a, std::string_view b);

// The one evaluation (a hover, Watch or console read) whose monitor
// receipt the runtime waits for.
struct EvaluationRead {
    base::async::TimePoint deadline{};
    // The normalised name that was asked for.
    std::string name;
    std::string view_name;
    // The remembered text sent instead of the name for a refresh.
    std::optional<std::string> refresh_text;
    std::int32_t request_seq = 0;
    std::int32_t line = 0;
    // The mode the receipt echoes: 1 for a refresh, else 0.
    std::uint32_t refresh = 0;
    // Set by a host console failure: the receipt is answered unavailable.
    bool draining = false;
    bool console = false;
    bool hover = false;
    NameForm name_form = NameForm::AsWritten;
};

// The 514 request for a name: mode, 0, 1, the name, the view and the line
// (big-endian words, texts as request strings).
Result<std::vector<std::uint8_t>> monitor_request_payload(std::uint32_t mode, std::string_view text,
                                                          std::string_view view, std::uint32_t line);

struct NativeRuntimeState;
struct WatchRootPath;

// `evaluate`: a read-only identifier, or a member or indexed path in the
// form the stopped view's language names its variables (C and C++: C paths;
// ILE RPG and the views read as written: RPG paths), read natively (answered when
// its receipt comes), an assignment handed to the console assignment, the
// unavailable answer for a caller frame, or a refusal.
base::async::Awaitable<Result<std::optional<std::vector<boost::json::object>>>> evaluate_request(
    NativeRuntimeState& state, const boost::json::object& request);


// A 1511 receipt of the plain evaluation in flight.
Result<std::vector<boost::json::object>> apply_evaluation_receipt(NativeRuntimeState& state, EvaluationRead read,
                                                                  const std::vector<protocol::VariableNode>& nodes,
                                                                  bool failure);
// The node of an evaluated result a path names, or none.
const protocol::VariableNode* watch_node(const NativeRuntimeState& state, const WatchRootPath& path);
// Whether a 1511 receipt answers the evaluation.
bool receipt_matches_evaluation(const EvaluationRead& read, std::uint32_t mode, std::uint32_t second,
                                const std::vector<protocol::VariableNode>& nodes, bool failure);

}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::watch {

inline constexpr std::size_t kMaxIdentifierBytes = 128;
inline constexpr std::size_t kMaxPathBytes = 256;
inline constexpr std::size_t kMaxPathSuffixes = 8;

// An optional "&", then 1 to 128 letters, digits, "#", "$", "@" or "_", the
// first no digit.
bool is_native_identifier(std::string_view text);
// The text holds "=" anywhere.
bool is_assignment_expression(std::string_view text);
// A head name (a letter or "_", then letters, digits or "_") followed by 1
// to 8 member selections (".name") or indexes ("[n]", n at most
// 2,147,483,647 without a leading zero), 1 to 256 bytes in all.
bool is_valid_watch_expression(std::string_view text);
// The same shape as RPG writes it: a head name (as is_native_identifier,
// without "&") followed by 1 to 8 subfield selections (".name") or indexes
// ("(n)"), 1 to 256 bytes in all: a qualified subfield CUST.CITY, an array
// element ITEMS(3), an element's subfield ORDERS(2).QTY.
bool is_valid_rpg_path(std::string_view text);

}  // namespace zoredidaruv::debugger::dap::native::runtime::watch
