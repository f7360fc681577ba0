#pragma once
// The statement around an offset, delimited by ";" tokens: used by the readers
// that answer for one editor position (call context, keyword hover).

#include <cstddef>
#include <cstdint>
#include <span>

#include "DEVORO/src/tokenizer/token.hpp"

namespace devoro::call_context {

struct StatementAround {
    // Tokens [first, last) of the document's token vector.
    std::size_t first = 0;
    std::size_t last = 0;
    // Bytes from the end of the ";" before (or 0) to the start of the ";" after
    // (or the text length).
    std::uint64_t start_byte = 0;
    std::uint64_t end_byte = 0;
    std::uint64_t byte_length() const { return end_byte - start_byte; }
};

// The statement begins after the last ";" ending at or before the offset and ends
// before the first later ";" starting at or after it.
StatementAround statement_around(std::span<const SqlToken> tokens, std::uint64_t offset, std::uint64_t text_length);

}  // namespace devoro::call_context
