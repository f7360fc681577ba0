// The drive's listing filters (rudiv): JSON text read strictly and turned into
// filters, or refused with an "invalid listing filter: ..." text; filters that
// were accepted answer every test, including on their own patterns as names.

#include "rudiv/src/filesystem/listing_filters.hpp"
#include "base/json/reader.hpp"
#include "fuzz/support/check.hpp"

#include <string>
#include <vector>

using rudiv::filesystem::ListingFilters;

namespace {

void ask(const ListingFilters& filters, const std::string& name, const std::optional<std::string>& text) {
    const std::optional<std::string> type{"*FILE"};
    const std::optional<std::string> attribute{"PF-SRC"};
    const std::optional<std::string> source_type{"RPGLE"};
    (void)filters.admits_library_only(name);
    (void)filters.admits_object_name(name);
    (void)filters.admits_entry(name);
    (void)filters.admits_library(name, text);
    (void)filters.admits_object(name, type, attribute, text);
    (void)filters.admits_library_object(name, type, attribute, text);
    (void)filters.admits_member(name, source_type, text);
    (void)filters.admits_member(rudiv::filesystem::entry_base_name(name), text, text);
    rudiv::ifs::AttributeEntry entry;
    entry.name = name;
    entry.object_kind = 0;
    (void)filters.admits_file(entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto json = base::json::read(fuzz::as_text(data, size), {.max_bytes = 64 * 1024, .max_depth = 8});
    if (!json) return 0;
    auto filters = rudiv::filesystem::parse_listing_filters(*json);
    if (!filters) {
        FUZZ_CHECK(filters.error().starts_with("invalid listing filter: "), filters.error());
        return 0;
    }
    std::vector<std::optional<std::string>> words = {"QGPL",        "DEVLIB",      "QRPGLESRC.FILE", "hello.rpgle",
                                                     "Hello world", std::string(), std::nullopt};
    // The filters' own patterns as names and texts, a few of them.
    constexpr std::size_t kMaxWords = 16;
    auto add = [&](const std::optional<std::string>& word) {
        if (word && words.size() < kMaxWords) words.push_back(word);
    };
    for (const auto& f : filters->library) add(f.name), add(f.text);
    for (const auto& f : filters->object) add(f.name), add(f.type), add(f.text);
    for (const auto& f : filters->member) add(f.name), add(f.type), add(f.text);
    for (const auto& f : filters->ifs) add(f.name);
    for (const auto& name : words) {
        for (const auto& text : words) ask(*filters, name.value_or(""), text);
    }
    return 0;
}
