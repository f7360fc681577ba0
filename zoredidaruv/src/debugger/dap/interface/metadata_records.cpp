/*
 * Decodes two binary host records that lead to a program's entry interface, and turns parameter
 * definitions found elsewhere into the state stored on the launch. Both parsers follow one
 * pattern: check the fixed header, walk the entries with offsets and lengths tested in 64-bit
 * arithmetic, and return the first failure as an error. A program whose expected module is not
 * listed is a normal, empty result. The classifier shares no state with the parsers; it edits the
 * launch in place, and checks the native counts before it changes anything.
 */
#include "zoredidaruv/src/debugger/dap/interface/metadata_records.hpp"

#include "zoredidaruv/src/debugger/dap/interface/byte_ranges.hpp"
#include "zoredidaruv/src/debugger/dap/interface/definitions.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "base/bytes.hpp"

#include <boost/json/array.hpp>

#include <set>

namespace zoredidaruv::debugger::dap::interface::discovery {

namespace json = boost::json;

namespace {

ZezuzError foreign_rpii() { return protocol_error("incomplete or foreign RPII0100 metadata"); }

// A null pointer gives false, so a count missing from the interface sets no bound in
// classify_entry_parameters.
bool is_non_negative_integer(const json::value* v) {
    return v && ((v->is_int64() && v->as_int64() >= 0) || v->is_uint64());
}

// Call it after is_non_negative_integer has passed: the cast would turn -1 into
// 18446744073709551615.
std::uint64_t as_unsigned(const json::value& v) {
    return v.is_uint64() ? v.as_uint64() : static_cast<std::uint64_t>(v.as_int64());
}

// A code that is not a string counts as not tolerated, which pushes the state to unsupported.
bool is_tolerated_issue(const json::value& code) {
    if (!code.is_string()) return false;
    const auto& text = code.as_string();
    return text == kTypeUnresolved || text == kByteLengthUnresolved || text == kEncodingUnresolved;
}

}  // namespace

ZezuzError pcml_ccsid_error() { return protocol_error("cannot decode PCML CCSID"); }

Result<std::vector<std::string>> parse_interface_metadata(ByteSpan receiver, std::uint16_t ccsid,
                                                          const ExpectedProgram& expected) {
    auto returned = read_metadata_u32(receiver, 0);
    if (!returned) return std::unexpected(returned.error());
    auto available = read_metadata_u32(receiver, 4);
    if (!available) return std::unexpected(available.error());
    // The header takes 48 bytes, its last field being the count at 44. Returned and available
    // sizes must agree, because a smaller returned size means that the host cut the record to fit
    // the receiver.
    if (*returned < 48 || *returned > kMaxRpiiBytes || *returned > receiver.size() || *returned != *available)
        return std::unexpected(foreign_rpii());
    // Later reads go through this view, so bytes of the receiver beyond the returned size cannot
    // be taken for metadata.
    const ByteSpan record = receiver.first(*returned);
    for (auto [offset, want] : {std::pair{std::size_t(8), expected.program}, std::pair{std::size_t(18), expected.library},
                                std::pair{std::size_t(28), std::string_view("*PGM")}}) {
        auto text = read_metadata_text(record, offset, 10, ccsid);
        if (!text) return std::unexpected(text.error());
        if (*text != want) return std::unexpected(foreign_rpii());
    }
    auto count = read_metadata_u32(record, 44);
    if (!count) return std::unexpected(count.error());
    auto entry = read_metadata_u32(record, 40);
    if (!entry) return std::unexpected(entry.error());
    // Count and first offset are zero together or not at all. With both zero the loop is skipped
    // and the result is an empty list.
    if (*count > kMaxModuleEntries || ((*count == 0) != (*entry == 0)))
        return std::unexpected(protocol_error("invalid PCML entry list"));

    // Entries are linked by offsets taken from the record, so a repeated offset is refused before
    // it can lead the walk in a circle.
    std::set<std::uint32_t> visited;
    TakenRanges taken;
    // Claiming the header first makes an entry or a document that reaches into it count as an
    // overlap.
    taken.occupy({0, 48});
    std::vector<std::string> texts;
    std::uint32_t e = *entry;
    for (std::uint32_t i = 1; i <= *count; ++i) {
        // An entry is 44 bytes: next offset, two ten-byte names and five numbers. The sum is
        // widened because an offset of 4294967290 plus 44 would wrap to 38 in 32 bits and pass.
        if (e < 48 || !visited.insert(e).second || std::uint64_t(e) + 44 > *returned)
            return std::unexpected(protocol_error("invalid PCML entry range"));
        auto next = read_metadata_u32(record, e);
        if (!next) return std::unexpected(next.error());
        auto module = read_metadata_text(record, e + 4, 10, ccsid);
        if (!module) return std::unexpected(module.error());
        bool matches = false;
        if (*module == expected.module) {
            auto module_library = read_metadata_text(record, e + 14, 10, ccsid);
            if (!module_library) return std::unexpected(module_library.error());
            matches = *module_library == expected.module_library;
        }
        std::uint32_t fields[5];
        for (int f = 0; f < 5; ++f) {
            auto value = read_metadata_u32(record, e + 24 + 4 * f);
            if (!value) return std::unexpected(value.error());
            fields[f] = *value;
        }
        const auto [entry_ccsid, type, data, length, length_available] =
            std::tuple{fields[0], fields[1], fields[2], fields[3], fields[4]};
        // Tested for each entry, matching or not, and before the value is narrowed to 16 bits for
        // the decoder.
        if (entry_ccsid > 65535) return std::unexpected(protocol_error("invalid PCML CCSID"));
        // Differing lengths mean that the document was cut short. Entries of other modules must
        // pass as well, since the whole record is checked before any text is returned.
        if (data < 48 || length != length_available || std::uint64_t(data) + length > *returned)
            return std::unexpected(protocol_error("incomplete PCML data"));
        if (!taken.occupy({e, std::uint64_t(e) + 44}) || !taken.occupy({data, std::uint64_t(data) + length}))
            return std::unexpected(protocol_error("overlapping PCML metadata ranges"));
        // The encoding type matters just for the expected module; another module may carry a type
        // unknown here without failing the record.
        if (matches) {
            if (type != 1) return std::unexpected(protocol_error("unknown program-interface encoding"));
            // The document is decoded with the CCSID of its own entry, while the names above use
            // the one given by the caller.
            auto text = zezuz::ccsid::decode(record.subspan(data, length), static_cast<std::uint16_t>(entry_ccsid));
            if (!text) return std::unexpected(pcml_ccsid_error());
            texts.push_back(std::move(*text));
        }
        // The chain and the count must end together: with a count of 2, the first entry needs a
        // nonzero next offset and the second needs zero.
        if ((*next == 0) != (i == *count)) return std::unexpected(protocol_error("invalid PCML entry termination"));
        e = *next;
    }
    return texts;
}

Result<std::optional<EntryModuleSource>> parse_bound_modules(ByteSpan space, std::uint16_t ccsid,
                                                             const ExpectedProgram& expected) {
    const auto incomplete = [] { return std::unexpected(protocol_error("incomplete bound-module metadata")); };
    if (space.size() < 192) return incomplete();
    auto status = read_metadata_text(space, 103, 1, ccsid);
    if (!status) return std::unexpected(status.error());
    if (*status != "C") return incomplete();
    std::uint32_t header[4];
    const std::size_t offsets[4] = {104, 124, 132, 136};
    for (int f = 0; f < 4; ++f) {
        auto value = read_metadata_u32(space, offsets[f]);
        if (!value) return std::unexpected(value.error());
        header[f] = *value;
    }
    const auto [used, list, count, size] = std::tuple{header[0], header[1], header[2], header[3]};
    // Two 32-bit factors plus a 32-bit offset fit in 64 bits, so this cannot wrap. A list at 192
    // with 3 entries of 160 bytes ends at 672.
    const std::uint64_t end = std::uint64_t(list) + std::uint64_t(count) * size;
    if (list < 192 || used > space.size() || count > kMaxModuleEntries || size < 154 || end > used)
        return std::unexpected(protocol_error("invalid bound-module list bounds"));
    std::uint16_t entry_ccsid = ccsid;
    // The size check at the top already covers bytes 140 to 143, so the load can be dereferenced.
    // Zero and all ones keep the caller's CCSID for the names.
    if (const auto list_ccsid = *base::load_u32_at(space, 140); list_ccsid != 0 && list_ccsid != 0xFFFFFFFF) {
        if (list_ccsid > 65535) return std::unexpected(protocol_error("invalid bound-module CCSID"));
        entry_ccsid = static_cast<std::uint16_t>(list_ccsid);
    }
    std::optional<EntryModuleSource> found;
    bool matched = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Steps by the size the header gives, so entries longer than the 70 bytes read here are
        // walked correctly.
        const std::size_t base = list + std::size_t(i) * size;
        std::string names[4];
        for (int f = 0; f < 4; ++f) {
            auto text = read_metadata_text(space, base + 10 * f, 10, entry_ccsid);
            if (!text) return std::unexpected(text.error());
            names[f] = std::move(*text);
        }
        // Tested before the module filter: one entry of another program fails the whole list.
        if (names[0] != expected.program || names[1] != expected.library)
            return std::unexpected(protocol_error("foreign bound-module entry"));
        if (names[2] != expected.module || names[3] != expected.module_library) continue;
        if (matched) return std::unexpected(protocol_error("ambiguous entry module source"));
        matched = true;
        std::string source[3];  // file, library, member
        for (int f = 0; f < 3; ++f) {
            auto text = read_metadata_text(space, base + 40 + 10 * f, 10, entry_ccsid);
            if (!text) return std::unexpected(text.error());
            // One blank part is enough to end the search with none; later entries are not read.
            if (text->empty()) return std::optional<EntryModuleSource>();
            source[f] = std::move(*text);
        }
        auto library = validate_object_name(source[1]);
        if (!library) return std::unexpected(library.error());
        auto file = validate_object_name(source[0]);
        if (!file) return std::unexpected(file.error());
        auto member = validate_object_name(source[2]);
        if (!member) return std::unexpected(member.error());
        found = EntryModuleSource{std::move(*library), std::move(*file), std::move(*member)};
    }
    return found;
}

Result<void> classify_entry_parameters(LaunchInterface& launch, std::vector<json::object> definitions,
                                       std::string_view provenance) {
    auto& object = launch.interface;
    const std::uint64_t n = definitions.size();
    const auto* minimum = object.if_contains("minimumParameters");
    const auto* maximum = object.if_contains("maximumParameters");
    // With a native minimum of 1 and maximum of 3, two definitions pass and four fail. This runs
    // before the first write, so an error leaves the interface as it was.
    if ((is_non_negative_integer(minimum) && as_unsigned(*minimum) > n) ||
        (is_non_negative_integer(maximum) && as_unsigned(*maximum) < n))
        return std::unexpected(protocol_error("discovered entry contradicts native parameter count"));
    std::string_view state = "knownParameters";
    if (n == 0) {
        state = "knownZero";
    } else {
        bool unsupported = false;
        bool unavailable = false;
        for (const auto& definition : definitions) {
            if (const auto* codes = definition.if_contains("issueCodes"); codes && codes->is_array())
                for (const auto& code : codes->as_array()) unsupported = unsupported || !is_tolerated_issue(code);
            const auto* supported = definition.if_contains("supported");
            unavailable = unavailable || !supported || *supported != json::value(true);
        }
        // Unsupported outranks unavailable. A definition whose codes are all tolerated but whose
        // `supported` is not true makes the state unavailable.
        if (unsupported) state = "unsupported";
        else if (unavailable) state = "unavailable";
    }
    json::array parameters;
    for (auto& definition : definitions) parameters.emplace_back(std::move(definition));
    json::array issues;
    if (provenance == "source") issues.emplace_back("source_interface_is_advisory");
    object["state"] = state;
    object["provenance"] = provenance;
    object["parameters"] = std::move(parameters);
    // Overrides the state worked out above for a program that is not ILE, unless it is a CLP under
    // preview. The parameters stay in place.
    if (!launch.ile && !(launch.preview_unverified && launch.attribute == "CLP")) {
        object["state"] = "unsupported";
        issues.emplace_back("opm_debug_launch_unsupported");
    }
    // Written last because the branch above may add a code; it replaces codes set earlier by the
    // caller.
    object["issueCodes"] = std::move(issues);
    return {};
}

}  // namespace zoredidaruv::debugger::dap::interface::discovery
