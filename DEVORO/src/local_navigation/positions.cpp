/*
 * Converts offset-based declarations and occurrences into line and character positions. Each pass
 * moves its items into a queue, and a step function takes one from the front at a time until the
 * queue is empty or an item cannot be placed. The steps report failure through a shared code slot,
 * which the pass resets at its start and returns as its error. Output order is input order.
 */
#include "DEVORO/src/local_navigation/positions.hpp"

namespace devoro::local_navigation {

namespace {

// One offset as a position; a failure writes the code into the slot.
std::optional<TextPosition> place(std::string_view text, std::uint64_t offset, std::uint8_t& failure) {
    // The slot is written only on failure, so after a successful pass it still holds kNoFailure.
    auto position = text::offset_to_position(text, offset);
    if (!position) {
        failure = static_cast<std::uint8_t>(position.error());
        return std::nullopt;
    }
    return *position;
}

// Out is named by the caller, while In and Step are deduced. The loop ends because a step either
// removes one item from the queue, reports it empty or stops. A stop discards the output gathered
// so far, so no partial list leaves the pass.
template <class Out, class In, class Step>
std::expected<std::vector<Out>, std::uint8_t> run_pass(std::vector<In> items, std::string_view text,
                                                       std::uint8_t& failure, Step step) {
    failure = kNoFailure;
    std::deque<In> input(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    std::vector<Out> output;
    // Reserved before the first step, while the queue still has its full length; the steps shrink
    // it.
    output.reserve(input.size());
    for (;;) {
        auto next = step(input, text, failure);
        if (auto* item = std::get_if<Out>(&next)) {
            output.push_back(std::move(*item));
        } else if (std::holds_alternative<StepExhausted>(next)) {
            return output;
        } else {
            // A step must have written its code into the slot before it returns StepStopped, since
            // that value becomes the error here.
            return std::unexpected(failure);
        }
    }
}

}  // namespace

PositionStep<PositionedDeclaration> position_declaration(std::deque<NavigationDeclaration>& input,
                                                         std::string_view text, std::uint8_t& failure) {
    if (input.empty()) return StepExhausted{};
    NavigationDeclaration item = std::move(input.front());
    // The item leaves the queue before it is converted, so a stopped step has already consumed the
    // item that failed.
    input.pop_front();
    const auto full_start = place(text, item.fullStart, failure);
    if (!full_start) return StepStopped{};
    const auto full_end = place(text, item.fullEnd, failure);
    if (!full_end) return StepStopped{};
    const auto name_start = place(text, item.nameStart, failure);
    if (!name_start) return StepStopped{};
    const auto name_end = place(text, item.nameEnd, failure);
    if (!name_end) return StepStopped{};
    if (name_start->line != name_end->line) {
        failure = kPositionFailure;
        return StepStopped{};
    }
    // The name is moved out, while the byte offsets are carried over beside the new ranges, so a
    // result can be matched to the text either way.
    return PositionedDeclaration{.name = std::move(item.name),
                                 .fullRange = {*full_start, *full_end},
                                 .nameRange = {*name_start, {name_start->line, name_end->character}},
                                 .key = item.key,
                                 .nameStart = item.nameStart,
                                 .nameEnd = item.nameEnd,
                                 .kind = item.kind};
}

PositionStep<PositionedOccurrence> position_occurrence(std::deque<NavigationOccurrence>& input, std::string_view text,
                                                       std::uint8_t& failure) {
    if (input.empty()) return StepExhausted{};
    const NavigationOccurrence item = input.front();
    input.pop_front();
    const auto start = place(text, item.start, failure);
    if (!start) return StepStopped{};
    const auto end = place(text, item.end, failure);
    if (!end) return StepStopped{};
    // The same one-line rule as for declaration names, with the same code; here the whole
    // occurrence is held to it.
    if (start->line != end->line) {
        failure = kPositionFailure;
        return StepStopped{};
    }
    return PositionedOccurrence{.start = item.start, .end = item.end, .range = {*start, *end}, .key = item.key};
}

std::expected<std::vector<PositionedDeclaration>, std::uint8_t> position_declarations(
    std::vector<NavigationDeclaration> declarations, std::string_view text, std::uint8_t& failure) {
    return run_pass<PositionedDeclaration>(
        std::move(declarations), text, failure,
        [](auto& in, std::string_view t, std::uint8_t& f) { return position_declaration(in, t, f); });
}

std::expected<std::vector<PositionedOccurrence>, std::uint8_t> position_occurrences(
    std::vector<NavigationOccurrence> occurrences, std::string_view text, std::uint8_t& failure) {
    return run_pass<PositionedOccurrence>(
        std::move(occurrences), text, failure,
        [](auto& in, std::string_view t, std::uint8_t& f) { return position_occurrence(in, t, f); });
}

}  // namespace devoro::local_navigation
