#pragma once
// The editor positions of what local navigation found: declarations (full
// range over any lines, name range on one line) and occurrences (one line
// each), converted in two all-or-nothing passes. A pass that cannot place an
// item writes its failure code into the caller's slot and yields nothing.

#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DEVORO/src/text/text.hpp"

namespace devoro::local_navigation {

// The caller's slot before a pass, and the one code the passes write.
inline constexpr std::uint8_t kNoFailure = 255;
inline constexpr std::uint8_t kPositionFailure = static_cast<std::uint8_t>(SqlTextError::InvalidPosition);

struct NavigationDeclaration {
    std::string name;
    std::uint64_t key = 0;
    std::uint64_t nameStart = 0;
    std::uint64_t nameEnd = 0;
    std::uint64_t fullStart = 0;
    std::uint64_t fullEnd = 0;
    std::uint8_t kind = 0;
};

struct PositionedDeclaration {
    std::string name;
    TextRange fullRange;
    TextRange nameRange;
    std::uint64_t key = 0;
    std::uint64_t nameStart = 0;
    std::uint64_t nameEnd = 0;
    std::uint8_t kind = 0;
    friend bool operator==(const PositionedDeclaration&, const PositionedDeclaration&) = default;
};

struct NavigationOccurrence {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t key = 0;
};

struct PositionedOccurrence {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    TextRange range;
    std::uint64_t key = 0;
    friend bool operator==(const PositionedOccurrence&, const PositionedOccurrence&) = default;
};

// The outcome of one step: the converted item, stopped (code in the slot), or
// exhausted (no input left).
struct StepStopped {};
struct StepExhausted {};
template <class T>
using PositionStep = std::variant<T, StepStopped, StepExhausted>;

PositionStep<PositionedDeclaration> position_declaration(std::deque<NavigationDeclaration>& input,
                                                         std::string_view text, std::uint8_t& failure);
PositionStep<PositionedOccurrence> position_occurrence(std::deque<NavigationOccurrence>& input, std::string_view text,
                                                       std::uint8_t& failure);

std::expected<std::vector<PositionedDeclaration>, std::uint8_t> position_declarations(
    std::vector<NavigationDeclaration> declarations, std::string_view text, std::uint8_t& failure);
std::expected<std::vector<PositionedOccurrence>, std::uint8_t> position_occurrences(
    std::vector<NavigationOccurrence> occurrences, std::string_view text, std::uint8_t& failure);

}  // namespace devoro::local_navigation
