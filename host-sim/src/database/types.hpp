#pragma once
// SQL column and parameter types as the database server describes them: the
// native type code, field width, precision, scale and CCSID of a result
// column or parameter marker, read from the type texts of the host's SQL
// (declared column types, CAST targets, procedure parameters), and the three
// data-format representations (Original, Extended, SuperExtended) the server
// writes them in.

#include "host-sim/src/wire/bytes.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::database {

// Native type codes (even; the nullable form is code + 1).
namespace code {
inline constexpr std::uint16_t kSmallint = 500;
inline constexpr std::uint16_t kInteger = 496;
inline constexpr std::uint16_t kBigint = 492;
inline constexpr std::uint16_t kFloat = 480;
inline constexpr std::uint16_t kDecfloat = 996;
inline constexpr std::uint16_t kBoolean = 2436;
inline constexpr std::uint16_t kDecimal = 484;  // packed
inline constexpr std::uint16_t kNumeric = 488;  // zoned
inline constexpr std::uint16_t kDate = 384;
inline constexpr std::uint16_t kTime = 388;
inline constexpr std::uint16_t kTimestamp = 392;
inline constexpr std::uint16_t kChar = 452;
inline constexpr std::uint16_t kVarchar = 448;
inline constexpr std::uint16_t kDatalink = 396;  // a URL, varying like VARCHAR
inline constexpr std::uint16_t kGraphic = 468;
inline constexpr std::uint16_t kVargraphic = 464;
inline constexpr std::uint16_t kBinary = 912;
inline constexpr std::uint16_t kVarbinary = 908;
inline constexpr std::uint16_t kRowid = 904;
inline constexpr std::uint16_t kBlob = 404;
inline constexpr std::uint16_t kClob = 408;
inline constexpr std::uint16_t kDbclob = 412;
inline constexpr std::uint16_t kBlobLocator = 960;
inline constexpr std::uint16_t kClobLocator = 964;
inline constexpr std::uint16_t kDbclobLocator = 968;
inline constexpr std::uint16_t kXmlLocator = 988;
}  // namespace code

inline constexpr std::uint16_t kBinaryCcsid = 65535;

struct SqlType {
    std::uint16_t code = code::kVarchar;  // without the nullable bit
    std::uint32_t width = 0;              // bytes of the native field
    std::uint16_t precision = 0;
    std::uint16_t scale = 0;
    std::uint16_t ccsid = 0;
    bool nullable = true;
    bool array = false;             // an array marker of a procedure
    std::uint32_t cardinality = 0;  // array maximum, 0 = none
    std::uint32_t lob_length = 0;   // declared length of a LOB (its locator has width 4)

    std::uint16_t wire_code() const { return static_cast<std::uint16_t>(code | (nullable ? 1 : 0)); }
    bool is_locator() const;
    bool is_text() const;  // a class whose bytes are text in `ccsid`
    friend bool operator==(const SqlType&, const SqlType&) = default;
};

// How large LOBs travel: inline up to `lob_inline_limit` declared bytes,
// as locators above it.
struct TypeContext {
    std::uint16_t text_ccsid = 37;  // CCSID of character columns without one
    std::uint32_t lob_inline_limit = 32740;
};

// Reads a type text of the dialect: "INTEGER", "DECIMAL(9, 2)",
// "VARCHAR(40) CCSID 1208", "CHAR(8) FOR BIT DATA", "TIMESTAMP(6)",
// "CLOB(1M)", ... Fails on anything else or on lengths outside the host's
// limits.
std::expected<SqlType, std::string> parse_type(std::string_view text, const TypeContext& context);

// Whether a type a client described (a changed marker format, an array
// binding) is one the host knows, with the width, precision, scale and CCSID
// its code allows; nothing is read through a type that fails this.
std::expected<void, std::string> check_field_type(const SqlType& type);

// The type text of a type, for the catalog views ("DECIMAL", "VARCHAR", ...).
std::string type_name(const SqlType& type);
// The catalog's LENGTH of a column: characters, digits or bytes.
std::uint32_t catalog_length(const SqlType& type);

enum class DescriptorForm { Original, Extended, SuperExtended };

// One described column or marker.
struct Described {
    std::string name;
    SqlType type;
    std::uint8_t direction = 0xF0;  // markers: 0xF0 in, 0xF1 out, 0xF2 in-out
    // A LOB marker's locator, which the client writes its value into before
    // the execute (0 for every other field). Its place in the field record:
    // bytes 20-23 of an Extended one, 17-20 of a SuperExtended one; every
    // LOB field carries its maximum length (characters) at 24-27 and 26-29.
    std::uint32_t locator = 0;
};

// Writes the data format of a set of columns or markers in a representation;
// `name_ccsid` is the CCSID of the names. The format token is 1.
wire::Bytes write_format(DescriptorForm form, const std::vector<Described>& fields, std::uint16_t name_ccsid,
                         bool markers);

// The row width of a set of fields (the sum of their widths).
std::uint64_t row_width(const std::vector<Described>& fields);

// A marker format the client sends back (change-descriptor request, code
// point 0x3801 Original, 0x381E Extended): its fields' types and the row
// size it states; array fields are not described here.
struct ClientFormat {
    std::vector<SqlType> fields;
    std::uint32_t row_size = 0;
};
std::expected<ClientFormat, std::string> read_client_format(wire::ByteView data, bool extended);

}  // namespace hostsim::database
