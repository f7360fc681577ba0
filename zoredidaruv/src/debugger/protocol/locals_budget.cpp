#include "zoredidaruv/src/debugger/protocol/locals_budget.hpp"

#include "zoredidaruv/src/debugger/try.hpp"

#include <optional>
#include <vector>

namespace zoredidaruv::debugger::protocol::locals_budget {

namespace {

constexpr std::uint32_t kNoParent = UINT32_MAX;

// Even length and properly paired surrogates: valid UTF-16BE, checked without converting.
bool is_utf16be(base::ByteSpan bytes) {
    if (bytes.size() % 2 != 0) return false;
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]); };
    for (std::size_t i = 0; i < units; ++i) {
        const auto u = unit(i);
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) return false;
            ++i;
        }
    }
    return true;
}

ZezuzError invalid_text() { return protocol_error("invalid UTF-16BE debugger event string"); }

// A string field checked in place: at most 4,096 bytes of valid UTF-16BE.
Result<void> check_string(PayloadReader& in) {
    DEBUGGER_TRY(bytes, read_bytes(in));
    if (bytes->size() > kMaxStringBytes) return std::unexpected(protocol_error("oversized debugger metadata string"));
    if (!is_utf16be(*bytes)) return std::unexpected(invalid_text());
    return {};
}

// A count bounded only by what the rest of the payload can hold.
Result<std::uint32_t> read_budget_count(PayloadReader& in) {
    DEBUGGER_TRY(count, read_number(in));
    if ((*count & 0x8000'0000u) != 0 || *count > in.remaining() / 32)
        return std::unexpected(protocol_error("invalid debugger collection count"));
    return *count;
}

struct OpenLevel {
    std::uint32_t left = 0;            // children still to read
    std::uint32_t parent = kNoParent;  // their parent's row
};

struct Pass {
    std::optional<std::vector<IndexedLocalsNode>> rows;
    bool fits = false;
};

// Checks every node of the payload after the header and builds the row
// index while it stays within its bound.
Result<Pass> check_nodes(PayloadReader& in, std::uint32_t top_level, bool small) {
    Pass pass{.rows = std::vector<IndexedLocalsNode>(), .fits = small};
    std::vector<OpenLevel> open{{top_level, kNoParent}};
    std::uint64_t nodes = 0;
    while (!open.empty()) {
        if (open.back().left == 0) {
            const std::uint32_t parent = open.back().parent;
            open.pop_back();
            // The parent's subtree ends here.
            if (parent != kNoParent && pass.rows)
                (*pass.rows)[parent].next = static_cast<std::uint32_t>(pass.rows->size());
            continue;
        }
        --open.back().left;
        const std::size_t depth = open.size() - 1;
        ++nodes;
        const auto offset = static_cast<std::uint32_t>(in.position());
        DEBUGGER_TRY(descriptor_text, check_string(in));
        DEBUGGER_TRY(descriptor_number, read_number(in));
        DEBUGGER_TRY(name, check_string(in));
        DEBUGGER_TRY(expression, check_string(in));
        DEBUGGER_TRY(type_code, read_number(in));
        DEBUGGER_TRY(value, read_bytes(in));
        if (!is_utf16be(*value)) return std::unexpected(invalid_text());
        DEBUGGER_TRY(bounds, check_string(in));
        DEBUGGER_TRY(children, read_budget_count(in));

        std::uint32_t parent = kNoParent;
        if (pass.rows) {
            if (pass.rows->size() < kMaxIndexedRows) {
                parent = static_cast<std::uint32_t>(pass.rows->size());
                pass.rows->push_back(IndexedLocalsNode{offset, 0, *children, *type_code});
            } else {
                pass.rows.reset();  // too many to index: the event keeps its header only
            }
        }
        if (nodes > kMaxTreeNodes || depth > kMaxTreeDepth || value->size() > kMaxStringBytes) pass.fits = false;
        open.push_back(OpenLevel{*children, parent});
    }
    return pass;
}

}  // namespace

Result<NativeEvent> decode_locals_event(wire::NativeFrame frame, double data_version) {
    if (frame.kind != kLocals || frame.payload.size() > kMaxPayload)
        return std::unexpected(protocol_error("invalid scoped locals frame"));
    PayloadReader in(frame.payload.span());
    DEBUGGER_TRY(view, read_string(in));
    DEBUGGER_TRY(number1, read_number(in));
    DEBUGGER_TRY(number2, read_number(in));
    DEBUGGER_TRY(number3, read_number(in));
    DEBUGGER_TRY(top_level, read_budget_count(in));
    DEBUGGER_TRY(pass, check_nodes(in, *top_level, frame.payload.size() <= kTreePayload));
    if (!in.empty()) return std::unexpected(protocol_error("unexpected trailing debugger event fields"));

    // Small enough for the tree: decoded in full (with its version check).
    if (pass->fits) return decode_event(std::move(frame), data_version);
    if (!pass->rows) return LocalsHeaderEvent{std::move(*view), *number1, *number2, *number3};
    auto table =
        std::make_shared<const IndexedLocalsTable>(std::move(frame.payload), std::move(*pass->rows), *top_level);
    return IndexedLocalsEvent{std::move(*view), *number1, *number2, *number3, std::move(table)};
}

}  // namespace zoredidaruv::debugger::protocol::locals_budget
