// The CL command parser of the simulated host: a command, or a syntax error
// with a host message id; a command within the length and nesting bounds.

#include "fuzz/support/check.hpp"
#include "host-sim/src/cl/parser.hpp"

namespace {

std::size_t depth(const hostsim::cl::Value& value) {
    std::size_t deepest = 0;
    for (const auto& item : value.items) deepest = std::max(deepest, depth(item));
    return value.kind == hostsim::cl::Value::Kind::List ? deepest + 1 : deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto command = hostsim::cl::parse(fuzz::as_text(data, size));
    if (!command) {
        FUZZ_CHECK(command.error().message_id.size() == 7,
                   "syntax error without a message id: " + command.error().text);
        return 0;
    }
    FUZZ_CHECK(size <= hostsim::cl::kMaxCommandLength, "a command above the length limit was accepted");
    FUZZ_CHECK(!command->name.empty(), "a command without a name was accepted");
    for (const auto& parameter : command->parameters) {
        FUZZ_CHECK(depth(parameter.value) <= hostsim::cl::kMaxNesting + 1, "nesting above the limit was accepted");
        (void)hostsim::cl::value_text(parameter.value);
    }
    return 0;
}
