// What a debug client types about values and breakpoints: the Debug
// Console's assignment in each language with its right-hand operands, the
// scalar literal written into a variable of each kind, a breakpoint's hit
// condition and log message, a full-value selection, and the chunks of a
// retained value text. The first byte picks the reader, the rest is its
// input. Checked: an accepted assignment names a target within its bound;
// a hit condition counts from 1; a log message has at most eight
// variables; a chunk never passes its size nor the value's end.

#include "fuzz/support/check.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/parser.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/scalar.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/breakpoints/behavior.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/full_value.hpp"

#include <boost/json/parse.hpp>

namespace assignment = zoredidaruv::debugger::dap::native::runtime::assignment;
namespace breakpoints = zoredidaruv::debugger::dap::native::runtime::breakpoints;
namespace full_value = zoredidaruv::debugger::dap::native::runtime::full_value;
namespace protocol = zoredidaruv::debugger::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto pick = data[0];
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    const auto language = static_cast<assignment::AssignmentLanguage>(pick % 4);
    switch ((pick / 4) % 5) {
    case 0: {
        auto parsed = assignment::parse_console_assignment(language, text);
        if (parsed)
            FUZZ_CHECK(!parsed->target.empty() && parsed->target.size() <= assignment::kMaxTargetBytes,
                       "an assignment target outside its bound was accepted");
        (void)assignment::parser::parse_assignment_expression(language, text);
        break;
    }
    case 1: {
        // A literal written into a variable of each kind the host reports.
        for (const std::uint32_t type : {1u, 6u, 7u, 8u, 16u, 17u, 18u, 26u, 30u, 34u}) {
            protocol::VariableNode target;
            target.name = "V";
            target.type_code = type;
            target.value = type == 17 || type == 18 ? "-12.50" : type == 1 ? "AB  " : "0";
            auto value = assignment::scalar::parse_scalar_literal(language, target, text);
            if (value) (void)assignment::literal_fits_type(*value, target);
        }
        break;
    }
    case 2: {
        boost::json::object breakpoint{{"line", 1}};
        breakpoint[pick & 0x40 ? "logMessage" : "hitCondition"] = text;
        auto behavior = breakpoints::parse_breakpoint_behavior(breakpoint);
        if (behavior && behavior->hit_condition)
            FUZZ_CHECK(behavior->hit_condition->count >= 1, "a hit condition of 0 was accepted");
        if (behavior && behavior->log_message) {
            std::size_t identifiers = 0;
            for (const auto& segment : *behavior->log_message) identifiers += segment.identifier ? 1 : 0;
            FUZZ_CHECK(identifiers <= breakpoints::kMaxLogIdentifiers, "a log message with too many variables");
        }
        break;
    }
    case 3: {
        boost::system::error_code error;
        auto value = boost::json::parse(text, error);
        if (!error) (void)full_value::parse_value_selection(value);
        break;
    }
    default: {
        const zoredidaruv::debugger::dap::native::runtime::locals::ValueText value{(pick & 0x40) != 0,
                                                                                   std::string(text)};
        const std::uint64_t offset = text.empty() ? 0 : static_cast<std::uint8_t>(text[0]) % (text.size() + 2);
        const std::uint64_t chunk = 4 + pick % 29;
        auto cut = full_value::read_value_chunk(value, offset, chunk);
        if (cut) {
            FUZZ_CHECK(cut->text.size() <= chunk, "a chunk longer than its size");
            FUZZ_CHECK(offset + cut->text.size() <= cut->total, "a chunk past the value's end");
        }
        break;
    }
    }
    return 0;
}
