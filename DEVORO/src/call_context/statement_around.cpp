#include "DEVORO/src/call_context/statement_around.hpp"

namespace devoro::call_context {

StatementAround statement_around(std::span<const SqlToken> tokens, std::uint64_t offset, std::uint64_t text_length) {
    StatementAround out;
    out.end_byte = text_length;
    std::size_t index = 0;
    for (; index < tokens.size(); ++index) {
        const SqlToken& token = tokens[index];
        if (!token.is_character(U';')) continue;
        if (token.end <= offset) {
            out.first = index + 1;
            out.start_byte = token.end;
        } else {
            break;
        }
    }
    // The first ";" from here on that starts at or after the offset closes it. A
    // ";" is one byte, so none that is not before the offset can start before it.
    out.last = tokens.size();
    for (; index < tokens.size(); ++index) {
        const SqlToken& token = tokens[index];
        if (token.is_character(U';') && token.start >= offset) {
            out.last = index;
            out.end_byte = token.start;
            break;
        }
    }
    return out;
}

}  // namespace devoro::call_context
