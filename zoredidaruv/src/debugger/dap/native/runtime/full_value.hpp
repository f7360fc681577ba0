#pragma once
// The whole text of a value the client sees only in part (a variables row
// shows at most 512 bytes): the `zezuz/readValue` request names the value
// with a selection once, gets a full-value reference, and reads the text in
// chunks cut at character boundaries, from what the runtime retained at the
// stop (never from the debug server). A captured value remembers the stop
// state it was found in, so a read of a value that has changed since fails
// instead of showing another value. Owner task only.

#include "zoredidaruv/src/debugger/mod.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/evaluated.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zoredidaruv::debugger::dap::native::runtime {
struct NativeRuntimeState;
}  // namespace zoredidaruv::debugger::dap::native::runtime

namespace zoredidaruv::debugger::dap::native::runtime::full_value {

struct ByReference {
    std::int32_t reference = 0;
};
struct ByContainer {
    std::int32_t container = 0;
    std::string name;
    std::optional<std::string> evaluate_name;
};
struct ByWatch {
    std::string watch_expression;
    std::optional<std::string> name;
    std::optional<std::string> evaluate_name;
};
using ValueSelection = std::variant<ByReference, ByContainer, ByWatch>;

// A Locals node of one snapshot of one frame.
struct CapturedLocal {
    locals::LocalsHandle handle;
    std::uint32_t snapshot = 0;
    std::int32_t frame = 0;
    friend bool operator==(const CapturedLocal&, const CapturedLocal&) = default;
};
// A node of an evaluated result as it was evaluated that time.
struct CapturedEvaluated {
    WatchRootPath handle;
    std::uint32_t generation = 0;
    std::int32_t frame_identity = 0;
    friend bool operator==(const CapturedEvaluated&, const CapturedEvaluated&) = default;
};
using CapturedValue = std::variant<CapturedLocal, CapturedEvaluated>;

inline constexpr std::size_t kMaxFullValues = 4096;
inline constexpr std::uint64_t kMaxValueBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMinChunk = 4;
inline constexpr std::uint64_t kMaxChunk = 65536;

// InvalidInput "invalid full-value selection", "invalid native DAP
// reference", "invalid value selector", "missing value child name".
Result<ValueSelection> parse_value_selection(const boost::json::value& selection);

// The longest run of whole characters from `offset` taking at most `size`
// UTF-8 bytes; offsets count UTF-8 bytes for UTF-16BE texts too.
struct Chunk {
    std::string text;
    std::uint64_t total = 0;
};
Result<Chunk> read_value_chunk(const locals::ValueText& text, std::uint64_t offset, std::uint64_t size);

// `zezuz/readValue`: always a complete response, the fixed error response on any failure.
boost::json::object answer_full_value_request(NativeRuntimeState& state, const boost::json::object& request);

}  // namespace zoredidaruv::debugger::dap::native::runtime::full_value
