#pragma once
// The column classes of the SQL client, the descriptor of one result column
// or parameter marker, the typed value the client exchanges, and the table
// that turns the server's native type codes into column classes.

#include "DEVORO/database/src/sql/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::sql {

// The 24 column classes, in the order of their JSON names.
enum class SqlType : std::uint8_t {
    int16,
    int32,
    int64,
    float32,
    float64,
    decfloat16,
    decfloat34,
    boolean,
    graphic,
    vargraphic,
    rowid,
    datalink,
    char_,
    varchar,
    clob,
    dbclob,
    xml,
    blob,
    binary,
    varbinary,
    decimal,
    date,
    time,
    timestamp,
};
std::string_view type_name(SqlType type);

enum class SqlDescriptorFormat : std::uint8_t { Original, Extended, SuperExtended };

struct SqlColumnDescriptor {
    std::string name;
    std::uint32_t byteLength = 0;
    // As sent; bit 0 is the nullable bit.
    std::uint16_t nativeType = 0;
    std::uint16_t precision = 0;
    std::uint16_t scale = 0;
    // As sent, and the one the values are converted with (temporal fields
    // without a CCSID take the session's).
    std::uint16_t ccsid = 0;
    std::uint16_t encodingCcsid = 0;
    bool nullable = false;
    SqlDescriptorFormat format = SqlDescriptorFormat::Original;
    SqlType dataType = SqlType::int32;

    std::uint16_t type_code() const { return static_cast<std::uint16_t>(nativeType & ~1U); }
    friend bool operator==(const SqlColumnDescriptor&, const SqlColumnDescriptor&) = default;
};

// The typed value of the SQL client. Integers and booleans use `integer`,
// binary and decimal floating classes their bit pattern in `bits`, exact
// decimals, texts and temporal values `text`, binary values `bytes`, arrays
// `elements`.
struct SqlValue {
    enum class Kind : std::uint8_t {
        Null,
        Array,
        Int16,
        Int32,
        Int64,
        Float32,
        Float64,
        Decfloat16,
        Decfloat34,
        Boolean,
        Decimal,
        Text,
        Binary,
        Date,
        Time,
        Timestamp,
    };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    unsigned __int128 bits = 0;
    std::string text;
    std::vector<std::uint8_t> bytes;
    std::vector<SqlValue> elements;

    static SqlValue null() { return {}; }
    static SqlValue of_integer(Kind kind, std::int64_t v) { return SqlValue{.kind = kind, .integer = v}; }
    static SqlValue of_bits(Kind kind, unsigned __int128 v) { return SqlValue{.kind = kind, .bits = v}; }
    static SqlValue of_boolean(bool v) { return SqlValue{.kind = Kind::Boolean, .integer = v ? 1 : 0}; }
    static SqlValue of_text(Kind kind, std::string v) { return SqlValue{.kind = kind, .text = std::move(v)}; }
    static SqlValue of_bytes(std::vector<std::uint8_t> v) {
        return SqlValue{.kind = Kind::Binary, .bytes = std::move(v)};
    }
    friend bool operator==(const SqlValue&, const SqlValue&) = default;
};

// The column class of a native type code with its width, precision, scale and
// (effective) CCSID, or the Unsupported refusal of a shape outside the profile.
Result<SqlType> resolve_native_type(std::uint16_t native_type, std::uint32_t byte_length, std::uint16_t precision,
                                    std::uint16_t scale, std::uint16_t ccsid);

}  // namespace devoro::sql
