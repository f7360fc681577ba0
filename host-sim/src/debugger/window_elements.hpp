#pragma once
// The elements of an array window as the host's window receipt carries
// them: one variable node per element, in write_node's field order (the
// frame's view id and line, the name "(i)" or, in C, "[i]", the array's
// expression with that name after it, the type code, the value, no bounds,
// no children), a structure's members after it as its children.
//
// A window of hundreds of elements is written straight into the receipt in
// its final form: each element's shared fields copied, an integer's name
// and value encoded as UTF-16BE once, without a node or a string per
// element. write_window_elements_by_node writes the same bytes the general
// way (a node per element, through write_node), for the cases the direct
// form leaves to it and as the reference its tests compare with.

#include "host-sim/src/debugger/events.hpp"
#include "host-sim/src/debugger/payload.hpp"
#include "host-sim/src/debugger/values.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace hostsim::debugger {

struct WindowElements {
    std::string_view descriptor;  // the id of the view the frame is shown in
    std::uint32_t line = 0;       // the frame's line
    std::string_view expression;  // the array's; an element's adds its name
    const VariableDecl* element = nullptr;
    // The elements' bytes, the first one's first (`count` times the
    // element's size).
    wire::ByteView bytes;
    long long first = 0;  // index of the first element
    std::size_t count = 0;
    bool brackets = false;   // C: [i]; otherwise (i)
    std::uint32_t ccsid = 0;  // the job's
    // The node of a structure element: its index, the offset of its bytes
    // in `bytes`, its name and expression (the session knows its members'
    // names as the program shows them).
    std::function<NodeRow(long long index, std::size_t offset, const std::string& name, const std::string& expression)>
        structure;
};

// Writes the elements into `w`. Elements whose texts are all ASCII go in
// their final form at once when the receipt's first text and count are
// already placed (the knobs that break such a field look there); any other
// element, and every one of a window that does not qualify, the general way.
void write_window_elements(PayloadWriter& w, const WindowElements& e);

// The same elements, each made a node and written by write_node.
void write_window_elements_by_node(PayloadWriter& w, const WindowElements& e);

}  // namespace hostsim::debugger
