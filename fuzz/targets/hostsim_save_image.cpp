// host-sim's save-file image reader: bytes that are no save are refused with a
// reason; a save that is read back writes again into bytes that read the same.

#include "fuzz/support/check.hpp"
#include "host-sim/src/state/save_image.hpp"

#include <fmt/format.h>

#include <bit>

namespace {

std::string render(const hostsim::state::SaveImage& s) {
    std::string out = fmt::format("{}|{}|{}|{}|{}\n", s.command, s.library, s.release, s.saved, s.serial);
    for (const auto& o : s.objects) {
        out += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}\n", o.name, o.type, o.attribute, o.owner, o.text, o.created,
                           static_cast<int>(o.content), o.record_length, o.ccsid);
        for (const auto& m : o.members) {
            out += fmt::format(" {}|{}|{}|{}|{}\n", m.name, m.type, m.text, m.created, m.changed);
            for (const auto& r : m.records) out += fmt::format("  {:.2f}|{}|{}\n", r.srcseq, r.srcdat, r.srcdta);
        }
        out += fmt::format(" {}|{}|{}|{}|{}|{}\n", o.data_area.type, o.data_area.length, o.data_area.decimals,
                           o.data_area.value, o.logical.based_on_library, o.logical.based_on_file);
        for (const auto& m : o.logical_members) out += " " + m + "\n";
        out += " " + o.data_member + "|" + o.save_bytes + "\n";
        for (const auto& c : o.columns) out += "  " + c.name + " " + c.type + "\n";
        for (const auto& row : o.rows)
            for (const auto& v : row)
                out += fmt::format("  {}:{}:{}:{}\n", static_cast<int>(v.kind), v.integer,
                                   std::bit_cast<std::uint64_t>(v.real), v.bytes);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = hostsim::state::decode_save_image(fuzz::as_bytes(data, size));
    if (!image) {
        FUZZ_CHECK(!image.error().empty(), "a refused image without a reason");
        return 0;
    }
    FUZZ_CHECK(size % hostsim::state::kSaveBlock == 0, "an image of a length that is no multiple of 528 was read");
    FUZZ_CHECK(image->objects.size() <= hostsim::state::kMaxImageObjects, "more objects than the bound were read");
    auto again = hostsim::state::encode_save_image(*image);
    FUZZ_CHECK(again.has_value(), "a save that was read cannot be written again: " + again.error());
    auto reread = hostsim::state::decode_save_image(*again);
    FUZZ_CHECK(reread.has_value(), "a save written again cannot be read: " + reread.error());
    FUZZ_CHECK(render(*reread) == render(*image), "a save written again reads differently");
    return 0;
}
