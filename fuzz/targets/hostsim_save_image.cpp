// host-sim's save-file image reader: bytes that are no save are refused with a
// reason; a save that is read back writes again into the same bytes (no byte
// of an image changes without changing what is read or having it refused).
// The header holds the body's SHA-256, which a mutation of the body rarely
// keeps: the input is also read with that digest made right, so that the
// reader of the object entries sees the fuzzer's changes.

#include "fuzz/support/check.hpp"
#include "host-sim/src/state/save_image.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <span>
#include <vector>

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

// How bytes written again read, against the image they were written from.
std::string read_again(const hostsim::state::SaveImage& image, std::span<const std::uint8_t> again) {
    auto reread = hostsim::state::decode_save_image(again);
    if (!reread) return "as no save: " + reread.error();
    const std::string before = render(image), after = render(*reread);
    return before == after ? "the same" : "differently:\n" + before + "against\n" + after;
}

// The input with the header's digest (bytes 80-111) that of the body its
// length (bytes 52-59) names; nothing when there is no such body.
std::optional<std::vector<std::uint8_t>> with_body_digest(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kLengthAt = 52, kDigestAt = 80, kDigestSize = 32;
    if (bytes.size() < hostsim::state::kSaveHeader) return std::nullopt;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < 8; ++i) length = length << 8 | bytes[kLengthAt + i];
    if (length > bytes.size() - hostsim::state::kSaveHeader) return std::nullopt;
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    unsigned int n = 0;
    if (EVP_Digest(out.data() + hostsim::state::kSaveHeader, static_cast<std::size_t>(length), out.data() + kDigestAt,
                   &n, EVP_sha256(), nullptr) != 1 ||
        n != kDigestSize)
        return std::nullopt;
    return out;
}

void check(std::span<const std::uint8_t> bytes) {
    auto image = hostsim::state::decode_save_image(bytes);
    if (!image) {
        FUZZ_CHECK(!image.error().empty(), "a refused image without a reason");
        return;
    }
    const std::size_t size = bytes.size();
    FUZZ_CHECK(size % hostsim::state::kSaveBlock == 0, "an image of a length that is no multiple of 528 was read");
    FUZZ_CHECK(image->objects.size() <= hostsim::state::kMaxImageObjects, "more objects than the bound were read");
    auto again = hostsim::state::encode_save_image(*image);
    FUZZ_CHECK(again.has_value(), "a save that was read cannot be written again: " + again.error());
    FUZZ_CHECK(std::ranges::equal(*again, bytes),
               "a save that was read writes again into other bytes, which read " + read_again(*image, *again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::as_bytes(data, size);
    check(bytes);
    if (auto mended = with_body_digest(bytes); mended && !std::ranges::equal(*mended, bytes)) check(*mended);
    return 0;
}
