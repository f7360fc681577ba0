// A page of the debugger's Locals as a DAP client pages through them: the
// one-pass leaf page (its rows written straight into the room it counted,
// here a block of exactly that size) against the general page and its rows'
// writer, and the kept array pages' look-up against a walk in order.
//
// The input builds the Locals (roots, their children, lazy arrays and the
// pages kept of them, with texts plain, escaped, non-ASCII or not UTF-8),
// then the paging arguments and the client's flags. Checked: wherever the
// leaf page writes its rows, the general page has the same rows, no new
// reference, and writes the same bytes; the look-up finds the earliest kept
// page of an array and bounds, as a walk in number order does, while pages
// are kept and forgotten; pages fetched one after another within the window
// budget keep the pages their arrays lie in, and nothing lies in a page
// forgotten. Windows whose receipts the decoder keeps narrow give
// the same pages as their nodes.

#include "fuzz/support/check.hpp"
#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/lazy.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/locals/types.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <boost/json/object.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace locals = zoredidaruv::debugger::dap::native::runtime::locals;
using locals::LocalsNode;

// The input read a piece at a time; zeros once it runs out.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    bool empty() const { return at_ >= size_; }
    // A text of up to 600 bytes: from the input as it is, or one of a few
    // shapes (long plain texts, quotes and non-ASCII at block edges).
    std::string text() {
        const std::uint8_t head = byte();
        std::size_t length = head & 0x3F;
        switch (head >> 6) {
            case 0: break;
            case 1: length = 16 + length * 8; break;  // up to 520 bytes
            case 2: {
                // A plain run with one byte of the input placed in it.
                std::string made(8 + (length * 9) % 600, 'a' + static_cast<char>(length % 26));
                made[byte() % made.size()] = static_cast<char>(byte());
                return made;
            }
            default: return std::string(byte() % 4 == 0 ? "\xC3\xA9" : "x\"y");
        }
        std::string out;
        for (std::size_t i = 0; i < length && !empty(); ++i) out.push_back(static_cast<char>(byte()));
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr std::uint32_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, locals::kPointerType, 11, 12, 13, locals::kArrayType, 20, 99};

LocalsNode make_node(Bytes& in, int depth) {
    LocalsNode node;
    const std::uint8_t shape = in.byte();
    node.name = in.text();
    node.value = in.text();
    if (shape & 1) node.expression = in.text();
    node.type_code = kTypes[(shape >> 1) % std::size(kTypes)];
    if (node.type_code == locals::kArrayType || node.type_code == locals::kPointerType) {
        const int low = static_cast<std::int8_t>(in.byte());
        node.bounds = std::to_string(low) + ".." + std::to_string(low + in.byte());
        if (node.expression.empty()) node.expression = "a";
    }
    const std::size_t children = depth < 2 && (shape & 0x20) ? in.byte() % 6 : 0;
    for (std::size_t i = 0; i < children && !in.empty(); ++i) node.children.push_back(make_node(in, depth + 1));
    return node;
}

// The rows in the answer written straight into its text, numbered `seq`:
// the text the general writer gives the same answer as a value, the rows
// already in the writer's form.
void check_answer(std::string_view rows, std::int32_t request_seq, std::int32_t seq) {
    namespace message = zoredidaruv::debugger::dap::message;
    constexpr std::string_view kHead = R"({"variables":)";
    auto value = base::json::read(rows, {.max_bytes = 1 << 26, .max_depth = 64});
    FUZZ_CHECK(value.has_value(), "rows that do not read: " + std::string(rows));
    FUZZ_CHECK(base::json::write_sorted(*value).value_or("") == rows, "rows not in the writer's form: " + std::string(rows));
    const std::size_t room = kHead.size() + rows.size() + 1;
    auto answer = message::written_success_response(request_seq, "variables", room, [&](char* at) -> std::optional<std::size_t> {
        std::memcpy(at, kHead.data(), kHead.size());
        std::memcpy(at + kHead.size(), rows.data(), rows.size());
        at[room - 1] = '}';
        return room;
    });
    FUZZ_CHECK(answer.has_value() == (request_seq >= 1), "an answer written for another request number");
    if (!answer) return;
    const auto parts = message::written_parts(*answer);
    FUZZ_CHECK(parts && parts->kind == message::MessageKind::Response && parts->success && parts->name == "variables",
               "an answer's carrier holds other parts");
    const std::string text = std::string(parts->before_seq) + std::to_string(seq) + std::string(parts->after_seq);
    FUZZ_CHECK(parts->size_with(seq) == text.size(), "an answer's counted size differs from its text");
    FUZZ_CHECK(message::written_response_size("variables", request_seq, room, seq) == text.size(),
               "an answer's size before it is written differs from its text");
    boost::json::object body;
    body["variables"] = std::move(*value);
    boost::json::object whole;
    whole["body"] = std::move(body);
    whole["command"] = "variables";
    whole["request_seq"] = request_seq;
    whole["seq"] = seq;
    whole["success"] = true;
    whole["type"] = "response";
    FUZZ_CHECK(base::json::write_sorted(whole).value_or("") == text, "an answer written otherwise: " + text);
}

// The same rows both ways. The leaf page is written first: the general
// pass makes a packed window's nodes, which ends its packed form.
void compare_pages(const locals::LocalsSelection& selection, std::int32_t reference, const locals::VariablesArguments& arguments,
                   locals::ClientFlags flags, std::int32_t request_seq, std::int32_t seq) {
    const auto leaves = locals::leaf_page(selection, reference, arguments);
    const auto room = std::make_unique<char[]>(leaves ? leaves->room : 0);
    const auto written = leaves ? locals::put_leaf_page(room.get(), *leaves, flags) : std::nullopt;
    const std::size_t leaf_rows = !leaves ? 0 : leaves->packed ? leaves->packed->size() : leaves->nodes.size();
    auto general = locals::expand_lazy_locals(selection, reference, arguments, flags, UINT64_MAX);
    if (general && general->pending.empty()) {
        std::string rows;
        if (locals::write_page_rows(*general, rows)) check_answer(rows, request_seq, seq);
    }
    if (!leaves) return;
    FUZZ_CHECK(general.has_value(), "a leaf page the general pass refuses: " + general.error().display());
    FUZZ_CHECK(general->rows.size() == leaf_rows, "a leaf page of another length");
    if (!written) return;
    FUZZ_CHECK(*written <= leaves->room, "a leaf page past its room");
    FUZZ_CHECK(general->pending.empty(), "a leaf page whose rows need references");
    std::string rows;
    FUZZ_CHECK(locals::write_page_rows(*general, rows).has_value(), "a leaf page's rows the general writer refuses");
    FUZZ_CHECK(rows == std::string_view(room.get(), *written), "a leaf page written otherwise: " + rows);
}

// The receipt the host sends for a window of `array`'s children (the
// UTF-16BE layout, each byte of a text one character), read back by the
// decoder: its packed elements, or none when the decoder keeps nodes (a
// text beyond ASCII or not plain, a child with children).
std::shared_ptr<const zoredidaruv::debugger::protocol::PackedLeaves> packed_receipt(const LocalsNode& array) {
    namespace protocol = zoredidaruv::debugger::protocol;
    std::vector<std::uint8_t> out;
    const auto number = [&](std::uint32_t n) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    };
    bool ascii = true;
    const auto text = [&](std::string_view t) {
        number(static_cast<std::uint32_t>(2 * t.size()));
        for (const char c : t) {
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
            out.push_back(0);
            out.push_back(static_cast<std::uint8_t>(c));
        }
    };
    const auto node = [&](const LocalsNode& n, auto& self) -> void {
        text(n.descriptor_text);
        number(n.descriptor_number);
        text(n.name);
        text(n.expression);
        number(n.type_code);
        text(n.value);
        text(n.bounds);
        number(static_cast<std::uint32_t>(n.children.size()));
        for (const auto& child : n.children) self(child, self);
    };
    number(1);
    number(0);
    number(1);
    node(array, node);
    number(0);
    if (!ascii) return nullptr;
    auto event = protocol::decode_event(protocol::kVariables, base::ByteSpan(out.data(), out.size()), 7.60001);
    FUZZ_CHECK(event.has_value(), "a window receipt refused: " + (event ? std::string() : event.error().display()));
    auto* window = std::get_if<protocol::VariablesEvent>(&*event);
    FUZZ_CHECK(window != nullptr, "a window receipt read as another event");
    if (!window->packed) return nullptr;
    FUZZ_CHECK(protocol::unpack_leaves(*window->packed) == array.children,
               "a packed window's nodes differ from its elements");
    return window->packed;
}

// The kept pages' look-up against a walk, after each change.
void check_kept(const locals::KeptWindows& kept, const locals::LocalsHandle& source, std::int32_t first, std::int32_t last) {
    std::optional<std::uint32_t> walked;
    for (const auto& [number, window] : kept) {
        if (window.source == source && window.first == first && window.last == last) {
            walked = number;
            break;
        }
    }
    FUZZ_CHECK(kept.find_page(source, first, last) == walked, "the look-up finds another page than a walk");
}

locals::LocalsHandle some_handle(Bytes& in) {
    switch (in.byte() % 3) {
        case 0: {
            locals::RootPath path;
            for (std::size_t n = in.byte() % 3 + 1; n > 0; --n) path.path.push_back(in.byte() % 4);
            return path;
        }
        case 1: return locals::IndexedRow{static_cast<std::uint32_t>(in.byte() % 4)};
        default: {
            locals::WindowPath path;
            path.window = in.byte() % 4;
            for (std::size_t n = in.byte() % 2 + 1; n > 0; --n) path.path.push_back(in.byte() % 4);
            return path;
        }
    }
}

void exercise_kept(Bytes& in) {
    locals::KeptWindows kept;
    std::uint32_t next = 0;
    for (std::size_t step = in.byte() % 64; step > 0 && !in.empty(); --step) {
        const std::uint8_t op = in.byte();
        const auto source = some_handle(in);
        const std::int32_t first = in.byte() % 4;
        const std::int32_t last = first + in.byte() % 3;
        if (op % 4 == 0 && !kept.empty()) {
            auto at = kept.begin();
            std::advance(at, in.byte() % kept.size());
            kept.erase(at);
        } else if (op % 4 == 1) {
            // Kept under a number used before (refused), or a new one.
            const std::uint32_t number = next > 0 && (op & 0x10) ? in.byte() % next : next++;
            kept.emplace(number, locals::ExpandedArrayWindow{LocalsNode{}, source, first, last, std::nullopt});
        } else if (op % 4 == 2) {
            kept.emplace(next++, locals::ExpandedArrayWindow{LocalsNode{}, source, first, last, std::nullopt});
        }
        check_kept(kept, source, first, last);
        for (const auto& [number, window] : kept) check_kept(kept, window.source, window.first, window.last);
    }
    kept.clear();
    FUZZ_CHECK(kept.empty() && !kept.find_page(locals::IndexedRow{0}, 0, 0), "a cleared set finds a page");
}

// Pages of arrays fetched one after another, as the runtime keeps each: room
// made within the window budget (the oldest pages forgotten, with the pages
// of arrays inside them), then the page kept under the next number. Checked
// after each: a page fetched for an array inside a kept page finds that page
// still kept, with every page it lies in; no kept page and no reference
// lies in a page forgotten; the budget's totals are the kept pages' sizes.
void exercise_fetches(Bytes& in) {
    locals::LocalsSelection selection;
    selection.array_snapshot_stop = locals::SnapshotStop{"view", 1};
    std::int32_t next_reference = 1000;
    for (std::size_t fetch = in.byte() % 48; fetch > 0 && !in.empty(); --fetch) {
        // The array the page is of: a root, or an element of a kept page.
        locals::LocalsHandle source = locals::RootPath{{static_cast<std::uint64_t>(in.byte() % 4)}};
        const std::uint8_t pick = in.byte();
        if (!selection.locals_windows.empty() && pick % 4 != 0) {
            auto at = selection.locals_windows.begin();
            std::advance(at, pick % selection.locals_windows.size());
            source = locals::WindowPath{{static_cast<std::uint64_t>(in.byte() % 8)}, at->first};
        }
        // Its elements: up to 256, each of up to 4,000 bytes of text.
        LocalsNode page;
        const std::size_t elements = 1 + in.byte() % 256;
        const std::size_t text = std::size_t{in.byte()} * 16;
        for (std::size_t e = 0; e < elements; ++e) {
            LocalsNode element;
            element.name = "(" + std::to_string(e + 1) + ")";
            element.value = std::string(text, 'v');
            page.children.push_back(std::move(element));
        }
        const auto measure = locals::measure_tree(page);
        const auto* within = std::get_if<locals::WindowPath>(&source);
        if (!locals::make_room_for_window(selection, measure, source)) continue;
        // The pages the array lies in, from the innermost out, are kept.
        for (const auto* path = within; path;) {
            const auto kept = selection.locals_windows.find(path->window);
            FUZZ_CHECK(kept != selection.locals_windows.end(), "a page forgotten that the fetched page's array lies in");
            path = std::get_if<locals::WindowPath>(&kept->second.source);
        }
        selection.totals.nodes += measure.nodes;
        selection.totals.text_bytes += measure.text_bytes;
        std::uint32_t number = selection.locals_windows.empty() ? 0 : selection.locals_windows.rbegin()->first + 1;
        selection.locals_windows.emplace(number, locals::ExpandedArrayWindow{std::move(page), source, 1,
                                                                            static_cast<std::int32_t>(elements), measure});
        // A reference handed out into the new page.
        selection.locals_handles.emplace(next_reference++, locals::WindowPath{{0}, number});

        locals::TreeMeasure kept_totals;
        for (const auto& [kept_number, window] : selection.locals_windows) {
            kept_totals.nodes += window.measure->nodes;
            kept_totals.text_bytes += window.measure->text_bytes;
            if (const auto* path = std::get_if<locals::WindowPath>(&window.source))
                FUZZ_CHECK(selection.locals_windows.find(path->window) != selection.locals_windows.end(),
                           "a kept page of an array in a page forgotten");
        }
        FUZZ_CHECK(kept_totals == selection.totals, "the budget's totals are not the kept pages' sizes");
        FUZZ_CHECK(selection.totals.nodes <= locals::kMaxWindowNodes && selection.totals.text_bytes <= locals::kMaxWindowTextBytes,
                   "kept pages beyond the budget");
        for (const auto& [reference, handle] : selection.locals_handles)
            if (const auto* path = std::get_if<locals::WindowPath>(&handle))
                FUZZ_CHECK(selection.locals_windows.find(path->window) != selection.locals_windows.end(),
                           "a reference into a page forgotten");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const std::uint8_t flags_byte = in.byte();
    const locals::ClientFlags flags{(flags_byte & 1) != 0, (flags_byte & 2) != 0};
    locals::VariablesArguments arguments;
    arguments.start = in.byte() % 8;
    if (const std::uint8_t count = in.byte(); count % 4 != 0) arguments.count = count;
    arguments.filter = static_cast<locals::VariableFilter>((flags_byte >> 2) % 3);
    // The request's number and the answer's: small, or near the widest.
    const std::uint8_t numbers = in.byte();
    const std::int32_t request_seq = (numbers & 1) ? INT32_MAX - (numbers >> 4) : (numbers >> 1) % 8;
    const std::int32_t seq = (numbers & 2) ? INT32_MAX - (numbers >> 5) : 1 + (numbers >> 2) % 16;

    if (flags_byte & 0x80) {
        if (flags_byte & 0x40) exercise_fetches(in);
        else exercise_kept(in);
        return 0;
    }

    locals::LocalsSelection selection;
    selection.snapshot = 5;
    selection.selection = 1;
    selection.locals_scope_reference = 1;
    if (flags_byte & 0x10) selection.array_snapshot_stop = locals::SnapshotStop{"view", 1};
    std::vector<LocalsNode> roots;
    for (std::size_t n = in.byte() % 12; n > 0 && !in.empty(); --n) roots.push_back(make_node(in, 0));
    selection.roots = std::move(roots);
    // A reference to each root (its children paged), and the pages kept of
    // each lazy array: the one the arguments ask for, and others of the same
    // array.
    std::vector<std::int32_t> references{1};
    std::uint32_t kept = 0;
    for (std::size_t i = 0; i < selection.roots->size(); ++i) {
        const std::int32_t reference = 100 + static_cast<std::int32_t>(i);
        const locals::LocalsHandle handle = locals::RootPath{{i}};
        selection.locals_handles.emplace(reference, handle);
        references.push_back(reference);
        const auto& node = (*selection.roots)[i];
        const auto bounds = locals::array_bounds_of(node);
        if (!bounds || !selection.array_snapshot_stop) continue;
        const auto page = locals::next_array_page(bounds->first, bounds->second, arguments);
        if (!page || !*page) continue;
        for (int other = 0; other < 3; ++other) {
            locals::ExpandedArrayWindow window{node, handle, (*page)->first + (other == 1 ? 1 : 0), (*page)->second, std::nullopt};
            const std::int64_t elements = std::int64_t{window.last} - window.first + 1;
            for (std::int64_t e = 0; e < elements && e < 256; ++e) window.node.children.push_back(make_node(in, 2));
            selection.locals_windows.emplace(kept++, std::move(window));
        }
    }
    for (const auto reference : references) compare_pages(selection, reference, arguments, flags, request_seq, seq);

    // The same pages from windows kept narrow, where the decoder keeps
    // them so: packed again before each reference (the general pass makes
    // their nodes).
    std::vector<std::pair<std::uint32_t, std::vector<LocalsNode>>> elements;
    for (const auto& [number, window] : selection.locals_windows)
        if (!window.node.children.empty()) elements.emplace_back(number, window.node.children);
    for (const auto reference : references) {
        bool any = false;
        for (const auto& [number, children] : elements) {
            auto& window = selection.locals_windows.at(number);
            window.node.children = children;
            window.packed = packed_receipt(window.node);
            if (!window.packed) continue;
            window.node.children.clear();
            any = true;
        }
        if (any) compare_pages(selection, reference, arguments, flags, request_seq, seq);
    }
    return 0;
}
