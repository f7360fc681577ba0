/*
 * Turns a raw program information record into the JSON interface clients see, and answers
 * questions about that JSON later. build_launch_interface checks sizes, identity and counts before
 * it writes anything, then derives a state and issue codes from the model and the two counts. The
 * small readers keep unknown counts apart from zero throughout, as a JSON null. The snapshot
 * revision starts as a digest of the identity and the record, and renew_snapshot_revision chains
 * further host bytes onto it.
 */
#include "zoredidaruv/src/debugger/dap/interface/interface.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "base/bytes.hpp"

#include <boost/json/array.hpp>
#include <openssl/evp.h>

#include <limits>
#include <optional>

namespace zoredidaruv::debugger::dap::interface {

namespace json = boost::json;

namespace {

// Lower-case letters are let through because validate_object_name converts them afterwards.
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '#' || c == '$' || c == '@'; }

bool is_name_rest(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '_'; }

// Lies far above the 65,535 limit, so it has to be recognized before a count is compared with
// anything.
constexpr std::uint32_t kCountUnknown = 0xFFFFFFFF;

// Leaves the top bit alone, unlike read_metadata_u32, which would refuse the all-ones marker for
// an unknown count as a negative value.
std::optional<std::uint32_t> raw_u32(ByteSpan bytes, std::size_t offset) { return base::load_u32_at(bytes, offset); }

// A PGMI0100 parameter count is "not known" or at most 65,535.
bool valid_parameter_count(std::uint32_t value) { return value == kCountUnknown || value <= 65535; }

std::optional<std::uint32_t> known_parameter_count(std::uint32_t value) {
    if (value == kCountUnknown) return std::nullopt;
    return value;
}

// Known counts are stored as signed integers and unknown ones as null. A zero in place of the null
// would let is_zero_integer take an unknown count for a program without parameters.
json::value count_value(std::optional<std::uint32_t> count) {
    return count ? json::value(static_cast<std::int64_t>(*count)) : json::value(nullptr);
}

json::array texts(std::initializer_list<std::string_view> items) {
    json::array out;
    for (auto item : items) out.emplace_back(json::string(item));
    return out;
}

// A missing member, a null and a floating-point 0.0 are all not zero here; only the two integer
// kinds qualify.
bool is_zero_integer(const json::value* v) {
    if (!v) return false;
    if (v->is_int64()) return v->as_int64() == 0;
    if (v->is_uint64()) return v->as_uint64() == 0;
    return false;
}

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folding is done by hand on a to z, so the locale has no influence and bytes outside
        // ASCII must match exactly.
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

Result<std::string> validate_object_name(std::string_view text) {
    // The empty test comes first because text[0] is read in the same condition.
    if (text.empty() || text.size() > 10 || !is_name_start(text[0]))
        return std::unexpected(invalid_input_error(kInvalidObjectName));
    std::string out(text);
    for (char& c : out) {
        // The character is checked before it is converted. "my_pgm1" comes out as "MY_PGM1", while
        // "_PGM" already failed above because an underscore may not lead.
        if (!is_name_rest(c)) return std::unexpected(invalid_input_error(kInvalidObjectName));
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

Result<std::uint32_t> read_metadata_u32(ByteSpan receiver, std::size_t offset) {
    auto value = raw_u32(receiver, offset);
    if (!value) return std::unexpected(protocol_error("truncated interface metadata"));
    // What gets through is at most 0x7FFFFFFF, so a caller may treat the value as a plain
    // non-negative offset or length.
    if (*value & 0x80000000u) return std::unexpected(protocol_error("negative interface metadata offset/count"));
    return *value;
}

Result<std::string> read_metadata_text(ByteSpan receiver, std::size_t offset, std::size_t length,
                                       std::uint16_t ccsid) {
    // Comparing the offset first keeps the subtraction from wrapping around. For a 368-byte
    // receiver, offset 358 with length 10 just fits, since 368 - 358 = 10; offset 359 is refused.
    if (offset > receiver.size() || receiver.size() - offset < length)
        return std::unexpected(protocol_error("truncated interface metadata name"));
    auto text = zezuz::ccsid::decode(receiver.subspan(offset, length), ccsid);
    if (!text) return std::unexpected(protocol_error("invalid interface metadata text"));
    while (!text->empty() && text->back() == ' ') text->pop_back();
    return std::move(*text);
}

Result<LaunchInterface> build_launch_interface(ByteSpan receiver, std::uint16_t ccsid, std::string_view library,
                                               std::string_view program) {
    const auto refuse = [] { return std::unexpected(protocol_error(kInvalidPgmi)); };
    auto returned = raw_u32(receiver, 0);
    auto available = raw_u32(receiver, 4);
    if (!returned || !available || (*returned & 0x80000000u) || (*available & 0x80000000u)) return refuse();
    // The lower bound of 368 is what allows the fixed offsets below, 220 and 224 among them, to be
    // read without testing for an empty result.
    if (*returned < 368 || *returned > 1024 || *returned > receiver.size() || *returned > *available) return refuse();
    // Everything after this works on the returned bytes alone. In a 1,024-byte receiver with 400
    // returned, the other 624 influence neither the fields nor the revision.
    const ByteSpan record = receiver.first(*returned);
    auto name = read_metadata_text(record, 8, 10, ccsid);
    auto lib = read_metadata_text(record, 18, 10, ccsid);
    // The comparison is exact, so the expected names must already be in upper case; a record for
    // another object is refused.
    if (!name || !lib || *name != program || *lib != library) return refuse();
    const auto raw_minimum = *raw_u32(record, 220);
    const auto raw_maximum = *raw_u32(record, 224);
    if (!valid_parameter_count(raw_minimum) || !valid_parameter_count(raw_maximum)) return refuse();
    const auto min = known_parameter_count(raw_minimum);
    const auto max = known_parameter_count(raw_maximum);
    // The order of the two counts can be judged only when both are known.
    if (min && max && *max < *min) return refuse();
    auto type = read_metadata_text(record, 160, 1, ccsid);
    // A blank field decodes to an empty string and means OPM, "B" means ILE, and any other
    // character refuses the record.
    if (!type || (!type->empty() && *type != "B")) return refuse();
    const bool ile = *type == "B";
    auto attribute = read_metadata_text(record, 38, 10, ccsid);
    if (!attribute) return refuse();
    for (char c : *attribute)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return refuse();

    json::object object;
    object["contractVersion"] = 1;
    json::object identity;
    identity["library"] = library;
    identity["name"] = program;
    identity["kind"] = "PGM";
    object["program"] = std::move(identity);
    object["provenance"] = "programInfo";
    object["programModel"] = ile ? "ILE" : "OPM";
    object["programAttribute"] = *attribute;
    object["minimumParameters"] = count_value(min);
    object["maximumParameters"] = count_value(max);
    // Stays an empty array whatever the counts say; is_consistent_discovery rejects an interface
    // where this member is missing or filled.
    object["parameters"] = json::array();
    object["supportedParameterTypes"] = json::array();
    // The first matching branch wins, so the order matters. For ILE, a minimum of 2 is
    // "unavailable" at once; 0 and 0 is "knownZero"; 0 and 5 is "unavailable" with the range code.
    // An unknown minimum with a maximum of 0, or a minimum of 0 with an unknown maximum, falls
    // through to the last branch.
    if (!ile) {
        object["state"] = "unsupported";
        object["issueCodes"] = texts({"opm_debug_launch_unsupported"});
    } else if (min && *min > 0) {
        object["state"] = "unavailable";
        object["issueCodes"] = texts({"typed_parameter_definitions_unavailable"});
    } else if (min && max && *max == 0) {
        object["state"] = "knownZero";
        object["issueCodes"] = json::array();
    } else if (max && *max > 0) {
        object["state"] = "unavailable";
        object["issueCodes"] = texts({"parameter_range_not_signature", "typed_parameter_definitions_unavailable"});
    } else {
        object["state"] = "unavailable";
        object["issueCodes"] = texts({"entry_parameter_count_unavailable"});
    }
    // The zero bytes mark where each name ends. Without them library "AB" with program "C" would
    // feed the digest the same name bytes as "A" with "BC".
    const std::uint8_t zero = 0;
    const ByteSpan pieces[] = {
        ByteSpan(reinterpret_cast<const std::uint8_t*>(library.data()), library.size()), ByteSpan(&zero, 1),
        ByteSpan(reinterpret_cast<const std::uint8_t*>(program.data()), program.size()), ByteSpan(&zero, 1), record};
    object["snapshotRevision"] = sha256_hex(pieces);
    // The attribute can be moved out here because the JSON object received its own copy earlier.
    return LaunchInterface{.attribute = std::move(*attribute), .interface = std::move(object), .ile = ile};
}

bool entry_has_no_parameters(const boost::json::object& interface) {
    return is_zero_integer(interface.if_contains("minimumParameters")) &&
           is_zero_integer(interface.if_contains("maximumParameters"));
}

bool is_consistent_discovery(const boost::json::object& interface) {
    const auto* minimum = interface.if_contains("minimumParameters");
    const auto* maximum = interface.if_contains("maximumParameters");
    // Both members must exist, though they may be null; this also lets the code below dereference
    // the pointers freely.
    if (!minimum || !maximum) return false;
    const auto* parameters = interface.if_contains("parameters");
    if (!parameters || !parameters->is_array() || !parameters->as_array().empty()) return false;
    const auto* state = interface.if_contains("state");
    if (!state || !state->is_string()) return false;
    // Null passes as an unknown count. Of the integers, 65,535 is accepted while 65,536 and
    // negative values are not.
    const auto below_limit = [](const json::value* v) {
        if (v->is_null()) return true;
        if (v->is_int64()) return v->as_int64() >= 0 && v->as_int64() < 65536;
        if (v->is_uint64()) return v->as_uint64() < 65536;
        return false;
    };
    if (state->as_string() == "unavailable") return (minimum->is_null() || is_zero_integer(minimum)) && below_limit(maximum);
    if (state->as_string() != "knownZero" || !is_zero_integer(minimum)) return false;
    // A zero minimum and maximum suffice whatever the provenance. With a maximum of 3, "knownZero"
    // holds only if PCML or source supplied it, since the program record alone cannot tell that
    // the optional parameters may be left out.
    if (is_zero_integer(maximum)) return true;
    const auto* provenance = interface.if_contains("provenance");
    const bool derived =
        provenance && provenance->is_string() && (provenance->as_string() == "pcml" || provenance->as_string() == "source");
    return derived && below_limit(maximum);
}

bool is_clp_attribute(const LaunchInterface& launch) {
    return !launch.ile && launch.preview_unverified && launch.attribute == "CLP";
}

bool is_ile_cl_attribute(const LaunchInterface& launch) { return launch.ile && launch.attribute == "CLE"; }

// The pieces are hashed as one continuous stream with no lengths or separators, so a caller that
// needs the boundaries to count must add its own, as build_launch_interface does.
std::string sha256_hex(std::span<const ByteSpan> pieces) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (const auto& piece : pieces) EVP_DigestUpdate(context, piece.data(), piece.size());
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return base::to_hex(base::ByteSpan(digest, length));
}

// Each call hashes the old hexadecimal text together with the new bytes, so the value depends on
// the whole sequence: folding in A and then B differs from B and then A. When no text revision is
// present, the digest covers `bytes` alone.
void renew_snapshot_revision(boost::json::object& interface, ByteSpan bytes) {
    std::string previous;
    if (const auto* current = interface.if_contains("snapshotRevision"); current && current->is_string())
        previous = std::string(current->as_string());
    const ByteSpan pieces[] = {ByteSpan(reinterpret_cast<const std::uint8_t*>(previous.data()), previous.size()),
                               bytes};
    interface["snapshotRevision"] = sha256_hex(pieces);
}

}  // namespace zoredidaruv::debugger::dap::interface
