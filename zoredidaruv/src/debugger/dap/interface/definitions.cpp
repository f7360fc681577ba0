#include "zoredidaruv/src/debugger/dap/interface/definitions.hpp"

#include "zoredidaruv/src/debugger/dap/native/encoding.hpp"

#include <boost/json/array.hpp>

#include <vector>

namespace zoredidaruv::debugger::dap::interface {

namespace json = boost::json;

namespace {

template <class T>
json::value or_null(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<T, std::string>) return json::value(json::string(*v));
    else return json::value(static_cast<std::uint64_t>(*v));
}

json::array code_list(const std::vector<std::string_view>& codes) {
    json::array out;
    for (auto code : codes) out.emplace_back(json::string(code));
    return out;
}

void set_codes(json::object& definition, const std::vector<std::string_view>& codes) {
    definition["supported"] = codes.empty();
    definition["issueCodes"] = code_list(codes);
}

}  // namespace

json::object build_parameter_definition(std::uint64_t position, const OptionalText& name, const OptionalText& type,
                                        std::optional<std::uint64_t> byte_length, const OptionalText& passing,
                                        const OptionalText& usage, std::optional<std::uint16_t> ccsid) {
    std::vector<std::string_view> codes;
    if (!type) {
        codes.push_back(kTypeUnresolved);
    } else if (passing != "reference" || usage != "input") {
        codes.push_back(kAbiUnsupported);
    } else if (*type == "char") {
        if (!byte_length) codes.push_back(kByteLengthUnresolved);
        else if (*byte_length < 1 || *byte_length > 4096) codes.push_back(kAbiUnsupported);
        if (!ccsid) codes.push_back(kEncodingUnresolved);
        else if (!native::encoding::is_supported_ccsid(*ccsid)) codes.push_back(kEncodingUnsupported);
    } else if (*type == "int16" || *type == "int32") {
        const std::uint64_t size = *type == "int16" ? 2 : 4;
        if (ccsid || byte_length != size) codes.push_back(kAbiUnsupported);
    } else {
        codes.push_back(kAbiUnsupported);
    }
    json::object definition;
    definition["position"] = position;
    definition["name"] = or_null(name);
    definition["type"] = or_null(type);
    definition["byteLength"] = or_null(byte_length);
    definition["scale"] = type && (*type == "int16" || *type == "int32") ? json::value(0) : json::value(nullptr);
    definition["ccsid"] = or_null(ccsid);
    definition["passing"] = or_null(passing);
    definition["usage"] = or_null(usage);
    set_codes(definition, codes);
    return definition;
}

json::object build_varchar_definition(std::uint64_t position, const OptionalText& name,
                                      std::optional<std::uint64_t> capacity, std::optional<std::uint64_t> prefix,
                                      const OptionalText& passing, const OptionalText& usage,
                                      std::optional<std::uint16_t> ccsid) {
    auto definition =
        build_parameter_definition(position, name, std::string("char"), capacity, passing, usage, ccsid);
    definition["type"] = "varchar";
    definition["capacityBytes"] = or_null(capacity);
    definition["lengthPrefixBytes"] = or_null(prefix);
    const bool valid = capacity && *capacity >= 1 && *capacity <= 4096 && prefix && (*prefix == 2 || *prefix == 4);
    if (valid) {
        definition["byteLength"] = *capacity + *prefix;
    } else {
        definition["byteLength"] = nullptr;
        mark_unsupported(definition, kAbiUnsupported);
    }
    return definition;
}

json::object build_decimal_definition(std::uint64_t position, const OptionalText& name, const std::string& type,
                                      std::optional<std::uint64_t> digits, std::optional<std::uint64_t> scale,
                                      const OptionalText& passing, const OptionalText& usage) {
    const bool valid = digits && scale && *digits >= 1 && *digits <= 63 && *scale <= *digits &&
                       (type == "zonedDecimal" || type == "packedDecimal");
    std::optional<std::uint64_t> length;
    if (valid) length = type == "zonedDecimal" ? *digits : *digits / 2 + 1;
    auto definition = build_parameter_definition(position, name, type, length, passing, usage, std::nullopt);
    definition["digits"] = or_null(digits);
    definition["scale"] = or_null(scale);
    if (valid && passing == "reference" && usage == "input") set_codes(definition, {});
    else mark_unsupported(definition, kAbiUnsupported);
    return definition;
}

void mark_unsupported(json::object& definition, std::string_view code) { set_codes(definition, {code}); }

}  // namespace zoredidaruv::debugger::dap::interface
