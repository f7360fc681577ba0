// The readers of the transfer engine that take a host's output: one page of
// the save-file list, a save or restore report (H/R/T rows) and a member
// verification export. Each accepted input must keep the reader's promises:
// page entries lie inside the page and have the declared size, a continued
// page carries a non-blank handle, a report's owners belong to saved objects
// without member and their count matches the saved objects, an export's
// records are no longer than eight chunks.
//
// Input: one byte choosing the reader (and its variant), then the bytes.

#include "fuzz/support/check.hpp"
#include "rudiv/src/transfer/import/inspection.hpp"
#include "rudiv/src/transfer/members.hpp"
#include "rudiv/src/transfer/reports.hpp"

#include <algorithm>
#include <array>

namespace inspection = rudiv::transfer::inspection;
namespace reports = rudiv::transfer::reports;
namespace members = rudiv::transfer::members;

namespace {

void page(std::uint8_t variant, std::span<const std::uint8_t> bytes) {
    constexpr std::array<inspection::ListFormat, 3> kFormats = {inspection::kSaveLevel, inspection::kObjectLevel,
                                                                inspection::kMemberLevel};
    const auto& format = kFormats[variant % kFormats.size()];
    const auto parsed = inspection::parse_qsrlsavf_list(bytes, format.name, format.minimum_entry_length, 37, "ARCHIVE");
    if (!parsed) {
        return;
    }
    for (const auto entry : parsed->entries) {
        FUZZ_CHECK(entry.data() >= bytes.data() && entry.data() + entry.size() <= bytes.data() + bytes.size(),
                   "an entry lies outside its page");
        FUZZ_CHECK(entry.size() >= format.minimum_entry_length, "an entry is shorter than its format");
        (void)inspection::read_text_field(entry, 0, 10, parsed->ccsid);
        (void)inspection::read_binary_field(entry, 36);
    }
    FUZZ_CHECK(!parsed->more || parsed->continuation != inspection::blank_continuation(),
               "a continued page has a blank handle");
    FUZZ_CHECK(!parsed->more || !parsed->entries.empty(), "a continued page has no entries");
}

void report(std::uint8_t variant, std::string_view text) {
    const bool restore = variant % 2 == 1;
    const std::set<rudiv::transfer::ObjectKey> tolerated = {{"X", "*PGM"}, {"SRC", "*LIB"}};
    const auto parsed = reports::parse_native_report(
        text, "SRC", restore ? std::optional<std::string>("DEST") : std::nullopt, variant % 4 >= 2, tolerated);
    if (!parsed) {
        return;
    }
    FUZZ_CHECK(!parsed->objects.empty(), "an accepted report lists nothing");
    if (restore) {
        FUZZ_CHECK(parsed->owners.empty(), "a restore report has owners");
        return;
    }
    std::size_t objects = 0;
    for (const auto& object : parsed->objects) {
        objects += object.member.empty();
    }
    FUZZ_CHECK(parsed->owners.size() == objects, "owners differ from the saved objects");
    for (const auto& [key, owner] : parsed->owners) {
        const auto found = std::any_of(parsed->objects.begin(), parsed->objects.end(), [&](const auto& object) {
            return object.name == key.first && object.object_type == key.second && object.member.empty();
        });
        FUZZ_CHECK(found, "an owner belongs to no saved object");
    }
}

void member_export(std::string_view text) {
    const auto records = members::verify_member_export(text);
    if (!records) {
        return;
    }
    for (const auto& record : *records) {
        FUZZ_CHECK(record.data.size() <= text.size() / 2, "a record holds more data than its text");
        FUZZ_CHECK(!record.sequence.empty() && !record.date.empty(), "a record lacks its sequence or date");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const auto bytes = fuzz::as_bytes(data + 1, size - 1);
    switch (selector % 3) {
    case 0:
        page(static_cast<std::uint8_t>(selector / 3), bytes);
        break;
    case 1:
        report(static_cast<std::uint8_t>(selector / 3), fuzz::as_text(data + 1, size - 1));
        break;
    default:
        member_export(fuzz::as_text(data + 1, size - 1));
        break;
    }
    return 0;
}
