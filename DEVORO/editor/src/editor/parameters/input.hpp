#pragma once
// One element of a request's parameter inputs, checked for its shape while
// the request is read; its tagged value is kept as text and converted only
// when the run binds it.

#include "DEVORO/src/text/json_cursor.hpp"
#include "DEVORO/editor/src/editor/records.hpp"

namespace devoro::editor::parameters {

inline constexpr std::size_t kMaxArrayElements = 256;

// Reads the next value of `cursor` as a parameter input.
ReadResult<Input> read_parameter_input(JsonCursor& cursor);

}  // namespace devoro::editor::parameters
