// The debugger's variable-tree receipts (Locals 1508, monitors 1511, a
// changed variable 1513, variables 1514) against a plain reader of their
// layout written here: each field read in turn, every text decoded from
// UTF-16BE by the general converter. The first input byte picks the kind,
// the rest is the payload, in a block of exactly its length (the nodes'
// fields are read straight from the bytes, sixteen characters at a time,
// where they can: a read past the payload is seen). Checked: the same
// verdict, the same error text, and the same tree, field by field. A Locals
// receipt is also read by the budgeted pass that admits a large reply: a
// receipt the tree reader takes is one it takes, and one it gives as the
// tree is that same tree. A window receipt kept narrow is compared by
// the nodes made from it; a monitor or changed-variable receipt over the
// tree's limits, by its first node's head.

#include "fuzz/support/check.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"
#include "zoredidaruv/src/debugger/protocol/locals_budget.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace protocol = zoredidaruv::debugger::protocol;

// The fields stand in the order PlainReader::node takes them from the payload. A node left by a
// failed read has its later fields empty or zero, so its content counts only while failed() is
// false, except for the head fields compared for an oversized tree.
struct PlainNode {
    std::string descriptor_text;
    std::uint32_t descriptor_number = 0;
    std::string name;
    std::string expression;
    std::uint32_t type_code = 0;
    std::string value;
    std::string bounds;
    std::vector<PlainNode> children;
};

// The three numbers are held in payload order: same_message matches the first with number1, the
// second with severity and the third with number3.
struct PlainMessage {
    std::string id;
    std::vector<std::uint8_t> data;
    std::string file;
    std::string library;
    std::uint32_t numbers[3] = {};
};

// The layout read field by field; the first fault's text in `error`.
class PlainReader {
public:
    // The reader borrows the bytes, so the payload block has to outlive it.
    explicit PlainReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    bool at_end() const { return at_ == bytes_.size(); }
    // Only the first fault is kept. Its text is compared with the decoder's, so the order of the
    // checks in each read below is part of what is tested. The text must not be empty, as an empty
    // error_ means no failure.
    void fail(const char* text) {
        if (error_.empty()) error_ = text;
    }

    // Reads four bytes, high byte first: 00 00 01 02 gives 258. After a fault it returns 0 and
    // leaves the position alone, so callers may read several fields in a row and ask failed()
    // afterwards.
    std::uint32_t number() {
        if (failed()) return 0;
        if (bytes_.size() - at_ < 4) return fail("truncated debugger event payload"), 0;
        const std::uint32_t n = std::uint32_t{bytes_[at_]} << 24 | std::uint32_t{bytes_[at_ + 1]} << 16 |
                                std::uint32_t{bytes_[at_ + 2]} << 8 | bytes_[at_ + 3];
        at_ += 4;
        return n;
    }
    // A field is a byte length followed by that many bytes; length 0 gives an empty span. The
    // result points into the payload and is not a copy.
    std::span<const std::uint8_t> bytes() {
        const std::uint32_t length = number();
        if (failed()) return {};
        // The sign bit is tested before the remaining length. A length of 0x80000000 would
        // otherwise be reported as truncated, which is another error text.
        if ((length & 0x8000'0000u) != 0) return fail("negative debugger event field length"), std::span<const std::uint8_t>();
        if (bytes_.size() - at_ < length) return fail("truncated debugger event payload"), std::span<const std::uint8_t>();
        const auto out = bytes_.subspan(at_, length);
        at_ += length;
        return out;
    }
    // The limit applies to the encoded bytes, before conversion: 00 00 00 04 00 41 00 42 is a
    // four-byte field that decodes to "AB". A field that runs past the payload fails as truncated
    // in bytes(), even if it is also over the limit.
    std::string text() {
        const auto raw = bytes();
        if (failed()) return {};
        if (raw.size() > protocol::kMaxStringBytes) return fail("oversized debugger metadata string"), std::string();
        auto decoded = zezuz::ccsid::decode(raw, 1200);
        if (!decoded) return fail("invalid UTF-16BE debugger event string"), std::string();
        return std::move(*decoded);
    }
    std::uint32_t count() {
        const std::uint32_t n = number();
        if (failed()) return 0;
        // A node takes at least 32 bytes: five text lengths, two numbers and a child count, four
        // bytes each. With 95 bytes left after the count, 2 nodes are possible and 3 are refused,
        // so a huge count fails here before any node is read.
        if ((n & 0x8000'0000u) != 0 || n > protocol::kMaxCount || n > (bytes_.size() - at_) / 32)
            return fail("invalid debugger collection count"), 0;
        return n;
    }
    // Reads a node and then its children, depth first. The caller's `nodes` counter runs across
    // the whole tree, not per level. Depth starts at 0, so a node at exactly kMaxTreeDepth is
    // still accepted. On a fault the partly filled node is returned.
    PlainNode node(std::uint32_t depth, std::uint32_t& nodes) {
        PlainNode out;
        if (failed()) return out;
        if (depth > protocol::kMaxTreeDepth || ++nodes > protocol::kMaxTreeNodes)
            return fail("debugger variable tree exceeds its limit"), out;
        out.descriptor_text = text();
        out.descriptor_number = number();
        out.name = text();
        out.expression = text();
        out.type_code = number();
        out.value = text();
        out.bounds = text();
        const std::uint32_t children = count();
        // The child whose read fails is still appended, incomplete; the loop then stops, and so do
        // the loops of the levels above.
        for (std::uint32_t i = 0; i < children && !failed(); ++i) out.children.push_back(node(depth + 1, nodes));
        return out;
    }
    // One counter serves all the top-level nodes, so the node limit holds for the list as a whole.
    // After a fault the nodes begun so far stay in the result, which the oversized-tree check
    // relies on.
    std::vector<PlainNode> nodes() {
        std::vector<PlainNode> out;
        const std::uint32_t n = count();
        std::uint32_t seen = 0;
        for (std::uint32_t i = 0; i < n && !failed(); ++i) out.push_back(node(0, seen));
        return out;
    }
    // An absent message and a fault in the presence number both give nullopt; only failed() tells
    // them apart. A fault further in returns a message whose remaining fields are empty or zero.
    std::optional<PlainMessage> message() {
        const std::uint32_t present = number();
        if (failed()) return std::nullopt;
        if (present > 1) return fail("invalid debugger boolean"), std::nullopt;
        if (present == 0) return std::nullopt;
        PlainMessage m;
        m.id = text();
        // The data is taken as raw bytes: it is not decoded, and the string limit is not applied
        // to it.
        const auto data = bytes();
        m.data.assign(data.begin(), data.end());
        m.file = text();
        m.library = text();
        for (auto& n : m.numbers) n = number();
        return m;
    }

private:
    std::span<const std::uint8_t> bytes_;
    // Never exceeds bytes_.size(), as it moves only after the remaining length was checked. The
    // subtractions of it from the size therefore cannot wrap.
    std::size_t at_ = 0;
    std::string error_;
};

void same_node(const protocol::VariableNode& got, const PlainNode& want) {
    FUZZ_CHECK(got.descriptor_text == want.descriptor_text, "a descriptor text differs: " + want.descriptor_text);
    FUZZ_CHECK(got.descriptor_number == want.descriptor_number, "a descriptor number differs");
    FUZZ_CHECK(got.name == want.name, "a name differs: " + want.name);
    FUZZ_CHECK(got.expression == want.expression, "an expression differs: " + want.expression);
    FUZZ_CHECK(got.type_code == want.type_code, "a type code differs");
    FUZZ_CHECK(got.value == want.value, "a value differs: " + want.value);
    FUZZ_CHECK(got.bounds == want.bounds, "bounds differ: " + want.bounds);
    // Has to come before the recursion, which indexes want.children by the size of got.children.
    FUZZ_CHECK(got.children.size() == want.children.size(), "a node has another count of children");
    for (std::size_t i = 0; i < got.children.size(); ++i) same_node(got.children[i], want.children[i]);
}

void same_nodes(const std::vector<protocol::VariableNode>& got, const std::vector<PlainNode>& want) {
    FUZZ_CHECK(got.size() == want.size(), "another count of nodes");
    for (std::size_t i = 0; i < got.size(); ++i) same_node(got[i], want[i]);
}

void same_message(const protocol::Message& got, const std::optional<PlainMessage>& want) {
    // Once this holds, a message present in `got` is present in `want` too, so the reads through
    // `want` below are valid.
    FUZZ_CHECK(got.has_value() == want.has_value(), "a message present one way only");
    if (!got) return;
    FUZZ_CHECK(got->message_id == want->id && got->message_file == want->file && got->message_file_library == want->library,
               "a message's texts differ");
    const auto data = got->replacement_data.span();
    // With both ends given, std::equal also compares the lengths.
    FUZZ_CHECK(std::equal(data.begin(), data.end(), want->data.begin(), want->data.end()), "a message's data differs");
    FUZZ_CHECK(got->number1 == want->numbers[0] && got->severity == want->numbers[1] && got->number3 == want->numbers[2],
               "a message's numbers differ");
}

// The first input byte picks by remainder: 6 % 4 is 2, a changed variable.
constexpr std::array<std::uint32_t, 4> kKinds = {protocol::kLocals, protocol::kMonitors, protocol::kVariableModified,
                                                 protocol::kVariables};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The kind byte is required, and size - 1 below would wrap without it. An input of one byte
    // goes on with an empty payload.
    if (size == 0) return 0;
    const std::uint32_t kind = kKinds[data[0] % kKinds.size()];
    const fuzz::ExactText payload(fuzz::as_text(data + 1, size - 1));
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.view().data()), payload.view().size());
    const auto event = protocol::decode_event(kind, bytes, 7.60001);

    PlainReader plain(bytes);
    std::string view;
    std::uint32_t numbers[3] = {};
    std::vector<PlainNode> nodes;
    std::optional<PlainMessage> message;
    // A Locals receipt has a text and three numbers before its nodes and no message after them.
    // The other kinds start with two numbers and end with the optional message.
    if (kind == protocol::kLocals) {
        view = plain.text();
        for (auto& n : numbers) n = plain.number();
        nodes = plain.nodes();
    } else {
        numbers[0] = plain.number();
        numbers[1] = plain.number();
        if (kind == protocol::kVariableModified) {
            std::uint32_t seen = 0;
            // A changed variable is a single node with no count before it. It is appended even
            // when its read fails, so nodes.front() exists for this kind.
            nodes.push_back(plain.node(0, seen));
        } else {
            nodes = plain.nodes();
        }
        message = plain.message();
    }
    // Bytes left over matter only when every field was read; after an earlier fault the position
    // is simply where reading stopped.
    if (!plain.failed() && !plain.at_end()) plain.fail("unexpected trailing debugger event fields");

    if (kind == protocol::kLocals) {
        auto budgeted = protocol::locals_budget::decode_locals_event(
            zoredidaruv::debugger::wire::NativeFrame{kind, base::SecureBuffer(bytes)}, 7.60001);
        // Checked one way only: the budgeted pass may also take a receipt the plain reader
        // refuses, but then it must not give it as a tree.
        if (!plain.failed())
            FUZZ_CHECK(budgeted.has_value(), "a Locals receipt the budgeted pass refuses: " + budgeted.error().display());
        if (const auto* tree = budgeted ? std::get_if<protocol::LocalsEvent>(&*budgeted) : nullptr) {
            FUZZ_CHECK(!plain.failed(), "a Locals tree the plain reader refuses: " + plain.error());
            FUZZ_CHECK(tree->view == view && tree->number1 == numbers[0] && tree->number2 == numbers[1] && tree->number3 == numbers[2],
                       "the budgeted pass's Locals head differs");
            same_nodes(tree->nodes, nodes);
        }
    }

    // A monitor or changed-variable receipt over the tree's limits comes as
    // its first node's head, so that the read it answers fails alone.
    if (const auto* o = event ? std::get_if<protocol::OversizedTreeEvent>(&*event) : nullptr) {
        FUZZ_CHECK(o->kind == kind && (kind == protocol::kMonitors || kind == protocol::kVariableModified),
                   "an oversized tree of another kind");
        FUZZ_CHECK(plain.error() == "debugger variable tree exceeds its limit",
                   "an oversized tree the plain reader reads otherwise: " + plain.error());
        FUZZ_CHECK(o->number1 == numbers[0] && o->number2 == numbers[1] && !nodes.empty(),
                   "an oversized tree's numbers differ");
        // The head ends at the type code. The value, bounds and children are not compared.
        const auto& first = nodes.front();
        FUZZ_CHECK(o->first.descriptor_text == first.descriptor_text &&
                       o->first.descriptor_number == first.descriptor_number && o->first.name == first.name &&
                       o->first.expression == first.expression && o->first.type_code == first.type_code,
                   "an oversized tree's first node differs");
        return 0;
    }
    FUZZ_CHECK(event.has_value() == !plain.failed(),
               event ? "decoded where the plain reader fails: " + plain.error() : "refused: " + event.error().display());
    if (!event) {
        FUZZ_CHECK(event.error().display() == plain.error(), event.error().display() + " for " + plain.error());
        return 0;
    }
    if (const auto* e = std::get_if<protocol::LocalsEvent>(&*event)) {
        FUZZ_CHECK(kind == protocol::kLocals && e->view == view, "a Locals view differs");
        FUZZ_CHECK(e->number1 == numbers[0] && e->number2 == numbers[1] && e->number3 == numbers[2], "Locals numbers differ");
        same_nodes(e->nodes, nodes);
    } else if (const auto* m = std::get_if<protocol::MonitorsEvent>(&*event)) {
        FUZZ_CHECK(kind == protocol::kMonitors && m->number1 == numbers[0] && m->number2 == numbers[1], "monitor numbers differ");
        same_nodes(m->nodes, nodes);
        same_message(m->message, message);
    } else if (const auto* v = std::get_if<protocol::VariablesEvent>(&*event)) {
        FUZZ_CHECK(kind == protocol::kVariables && v->number1 == numbers[0] && v->number2 == numbers[1], "variable numbers differ");
        // A window of plain leaves comes narrow: its nodes, made from
        // them, are what the plain reader reads.
        protocol::VariablesEvent unpacked{v->number1, v->number2, v->nodes, {}, v->packed};
        // The nodes are made in the copy, as the decoded event is const. Without a packed form the
        // copy's nodes are compared as they came, and the message is taken from the event itself
        // in both cases.
        if (v->packed) {
            FUZZ_CHECK(v->nodes.size() == 1 && v->nodes.front().children.empty(), "a packed window's array node has children");
            protocol::unpack_window(unpacked);
        }
        same_nodes(unpacked.nodes, nodes);
        same_message(v->message, message);
    } else if (const auto* c = std::get_if<protocol::VariableModifiedEvent>(&*event)) {
        FUZZ_CHECK(kind == protocol::kVariableModified && c->number1 == numbers[0] && c->number2 == numbers[1],
                   "a changed variable's numbers differ");
        same_node(c->node, nodes.front());
        same_message(c->message, message);
    } else {
        FUZZ_CHECK(false, "an event of another kind");
    }
    return 0;
}
