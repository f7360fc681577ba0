// The debugger's event decoder: a first byte chooses the frame kind and a
// second the active data version; the rest is the payload. Checked: an
// unverified version is refused for every kind; a decoded event has the
// kind of its frame (the unlisted kinds pass unchanged as `other`); trees
// and counts stay within their bounds; a monitor or variable change receipt
// over the tree limit keeps only what tells which read it answers (its
// first node without value, bounds or children); a payload only viewed
// decodes as the same payload owned.

#include "fuzz/support/check.hpp"
#include "zoredidaruv/src/debugger/protocol.hpp"

#include <array>
#include <functional>

namespace {

namespace protocol = zoredidaruv::debugger::protocol;
using Kind = protocol::NativeEventKind;

struct Layout {
    std::uint32_t frame_kind;
    Kind kind;
};
constexpr std::array<Layout, 18> kLayouts = {{
    {1500, Kind::Started},
    {1501, Kind::Ended},
    {1502, Kind::ProgramViews},
    {1504, Kind::Source},
    {1505, Kind::Breakpoints},
    {1506, Kind::Context},
    {1507, Kind::Console},
    {1508, Kind::Locals},
    {1509, Kind::Stack},
    {1510, Kind::Threads},
    {1511, Kind::Monitors},
    {1513, Kind::VariableModified},
    {1514, Kind::Variables},
    {1516, Kind::Completed},
    {1521, Kind::Information},
    {1534, Kind::Heartbeat},
    {1503, Kind::Other},
    {1600, Kind::Other},
}};
constexpr std::array<double, 4> kVersions = {7.10001, 7.6, 7.60001, 7.1};

std::size_t tree_nodes(const std::vector<protocol::VariableNode>& nodes, std::size_t depth) {
    std::size_t count = 0;
    for (const auto& n : nodes) {
        FUZZ_CHECK(depth <= protocol::kMaxTreeDepth, "a tree deeper than its bound");
        count += 1 + tree_nodes(n.children, depth + 1);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto layout = kLayouts[data[0] % kLayouts.size()];
    const double version = kVersions[data[1] % kVersions.size()];
    zoredidaruv::debugger::wire::NativeFrame frame{
        layout.frame_kind, base::SecureBuffer(std::span<const std::uint8_t>(data + 2, size - 2))};
    auto event = protocol::decode_event(std::move(frame), version);
    const auto viewed = protocol::decode_event(layout.frame_kind, base::ByteSpan(data + 2, size - 2), version);
    FUZZ_CHECK(event.has_value() == viewed.has_value(), "a viewed payload decoded otherwise than an owned one");
    if (!event)
        FUZZ_CHECK(event.error().display() == viewed.error().display(), "a viewed payload failed otherwise");
    else
        FUZZ_CHECK(event->index() == viewed->index(), "a viewed payload decoded as another event");
    if (version == 7.1) {
        FUZZ_CHECK(!event && event.error().display() == "unverified active debugger data version", "7.1 was accepted");
        return 0;
    }
    if (!event) return 0;
    FUZZ_CHECK(protocol::kind_of(*event) == layout.kind, "an event of another kind");
    if (const auto* other = std::get_if<protocol::OtherEvent>(&*event))
        FUZZ_CHECK(std::equal(other->payload.begin(), other->payload.end(), data + 2, data + size),
                   "an unlisted kind's payload changed");
    const std::vector<protocol::VariableNode>* nodes = nullptr;
    if (const auto* v = std::get_if<protocol::VariablesEvent>(&*event)) nodes = &v->nodes;
    if (const auto* m = std::get_if<protocol::MonitorsEvent>(&*event)) nodes = &m->nodes;
    if (const auto* l = std::get_if<protocol::LocalsEvent>(&*event)) nodes = &l->nodes;
    if (const auto* over = std::get_if<protocol::OversizedTreeEvent>(&*event)) {
        FUZZ_CHECK(over->kind == layout.frame_kind && (over->kind == 1511 || over->kind == 1513),
                   "an oversized tree of another receipt");
        FUZZ_CHECK(over->kind == 1511 || over->count == 1, "a variable change of more than one node");
        FUZZ_CHECK(over->first.value.empty() && over->first.bounds.empty() && over->first.children.empty(),
                   "an oversized tree's first node kept more than its head");
    }
    if (nodes) FUZZ_CHECK(tree_nodes(*nodes, 0) <= protocol::kMaxTreeNodes, "more nodes than the bound");
    return 0;
}
