/*
 * Checks the shape of one parameter input without converting its value. The caller's cursor is
 * moved past the whole value first; the later steps work on that raw text with cursors of their
 * own, using the record readers for the fields. Only a value tagged as an array is looked into
 * further, one level deep.
 */
#include "DEVORO/editor/src/editor/parameters/input.hpp"

#include <vector>

namespace devoro::editor::parameters {
namespace {

std::unexpected<ReadError> failed(std::string_view message) {
    return std::unexpected(ReadError{std::string(message)});
}

// The raw text is a JSON string equal to `word`.
bool is_string_word(std::string_view raw, std::string_view word) {
    // The raw text still has its quotes, so it is read as JSON before it is compared.
    JsonCursor c(raw);
    auto s = c.read_string();
    return s && c.finished() && *s == word;
}

// The elements of a raw JSON array, or none when it is not one. Stops with
// `too_many` set once more than the allowed count is seen.
std::optional<std::vector<std::string_view>> array_elements(std::string_view raw, bool& too_many) {
    JsonCursor c(raw);
    // The elements are views into `raw`, which must outlive them.
    std::vector<std::string_view> elements;
    if (!c.eat('[')) return std::nullopt;
    // An empty array is valid and gives an empty list, not none.
    if (c.eat(']')) return c.finished() ? std::optional(elements) : std::nullopt;
    for (;;) {
        auto element = c.skip_value();
        if (!element) return std::nullopt;
        elements.push_back(*element);
        // Tested after the element is added: 256 elements pass and the 257th ends the scan.
        if (elements.size() > kMaxArrayElements) {
            too_many = true;
            return elements;
        }
        if (c.eat(',')) continue;
        if (!c.eat(']') || !c.finished()) return std::nullopt;
        return elements;
    }
}

}  // namespace

ReadResult<Input> read_parameter_input(JsonCursor& cursor) {
    const auto raw = cursor.skip_value();
    if (!raw) return failed("invalid JSON");
    // The first character is enough to tell an object from other values, since `raw` is already
    // one complete value.
    if (raw->front() != '{') return failed("parameter input must be an object");
    auto input = read_input(*raw);
    if (!input) return failed("invalid parameter input fields");
    if (input->value.front() != '{') return failed("parameter value must be a tagged object");
    auto fields = read_value_fields(input->value);
    if (!fields) return failed("invalid parameter value fields");
    if (is_string_word(fields->type, "array")) {
        // A null value was read as absent, so it ends here too.
        if (!fields->value) return failed("missing array elements");
        bool too_many = false;
        const auto elements = array_elements(*fields->value, too_many);
        if (!elements) return failed("invalid array elements");
        // When the limit is passed the list is still returned, so this needs its own test.
        if (too_many) return failed("too many array elements");
        for (const auto element : *elements) {
            if (element.front() != '{') return failed("array elements must be tagged objects");
            auto element_fields = read_value_fields(element);
            if (!element_fields) return failed("invalid array element fields");
            // Other type tags are not judged here, neither for elements nor for single values.
            if (is_string_word(element_fields->type, "array")) return failed("nested arrays are unsupported");
        }
    }
    return std::move(*input);
}

}  // namespace devoro::editor::parameters
