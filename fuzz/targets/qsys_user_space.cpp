// Lists that host APIs leave in the session's user space (rudiv): the header,
// QUSLMBR MBRL0200 member lists, QUSLOBJ OBJL0200 object lists and the
// members of a logical file, each read from the same space bytes as they come
// back from QUSRTVUS. Every entry the readers return lies inside the space.

#include "fuzz/support/check.hpp"
#include "rudiv/src/qsys/session/logical_members/logical_members.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"

namespace session = rudiv::qsys::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto space = fuzz::as_bytes(data, size);
    // The channel's job CCSID: the host default, a national one, and UTF-8
    // (which the lists' own CCSID field may override).
    constexpr std::uint16_t kCcsids[] = {37, 273, 1208};
    const std::uint16_t ccsid = kCcsids[size % 3];
    for (std::string_view api : {"QUSLMBR", "QUSLOBJ"}) (void)session::parse_list_header(space, api);
    if (auto members = session::parse_member_list(space, ccsid)) {
        FUZZ_CHECK(members->size() <= size / 100, "more members than the space can hold");
    }
    if (auto objects = session::parse_object_list(space, ccsid)) {
        FUZZ_CHECK(objects->size() <= size / 108, "more objects than the space can hold");
    }
    (void)session::logical_members::parse_lf_member_list(space, ccsid, "DEMOLIB", "QRPGLEL1");
    return 0;
}
