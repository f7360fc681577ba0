#pragma once
// The records of the SQL editor protocol that the run's answers echo: the
// editor's identity of one request against its document.

#include <cstdint>
#include <string>

namespace devoro::editor {

struct PositionDto {
    std::uint32_t line = 0;
    // Counted in UTF-16 code units.
    std::uint32_t character = 0;
    friend bool operator==(const PositionDto&, const PositionDto&) = default;
};

struct StampDto {
    std::string documentId;
    std::string documentRevision;
    std::string requestId;
    std::string contextId;
    std::string contextRevision;
    PositionDto cursor;
    friend bool operator==(const StampDto&, const StampDto&) = default;
};

}  // namespace devoro::editor
