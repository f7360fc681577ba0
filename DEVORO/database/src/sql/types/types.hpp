#pragma once
// The column classes of the SQL client, the descriptor of one result column
// or parameter marker, the typed value the client exchanges, and the table
// that turns the server's native type codes into column classes.

#include "DEVORO/database/src/sql/error.hpp"

#include <cstdint>
#include <memory>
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

// The typed value of the SQL client. Integers and booleans carry `integer()`,
// binary and decimal floating classes their bit pattern in `bits()`, exact
// decimals, texts and temporal values `text()`, binary values `bytes()`,
// arrays `elements()`. A value holds one of these at a time (the others
// read as zero or empty), so a cell of a result page is 40 bytes; the
// `*_storage()` writers make their member the one held, keeping its
// storage when it already is (a page decoded in place reuses its texts).
class SqlValue {
public:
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

private:
    enum class Held : std::uint8_t { Nothing, Integer, Bits, Text, Bytes, Elements };
    union Storage {
        std::int64_t integer;
        std::uint64_t bits[2];  // low, high: 8-byte alignment keeps the value at 40 bytes
        std::string text;
        std::vector<std::uint8_t> bytes;
        std::vector<SqlValue> elements;
        Storage() noexcept : bits{0, 0} {}
        ~Storage() {}
    };
    Storage storage_;

public:
    Kind kind = Kind::Null;

    SqlValue() noexcept {}
    SqlValue(const SqlValue& other);
    SqlValue(SqlValue&& other) noexcept;
    SqlValue& operator=(const SqlValue& other);
    SqlValue& operator=(SqlValue&& other) noexcept;
    ~SqlValue() { clear(); }

    static SqlValue null() { return {}; }
    static SqlValue of_integer(Kind kind, std::int64_t v) {
        SqlValue out;
        out.kind = kind;
        out.set_integer(v);
        return out;
    }
    static SqlValue of_bits(Kind kind, unsigned __int128 v) {
        SqlValue out;
        out.kind = kind;
        out.set_bits(v);
        return out;
    }
    static SqlValue of_boolean(bool v) { return of_integer(Kind::Boolean, v ? 1 : 0); }
    static SqlValue of_text(Kind kind, std::string v) {
        SqlValue out;
        out.kind = kind;
        out.text_storage() = std::move(v);
        return out;
    }
    static SqlValue of_bytes(std::vector<std::uint8_t> v) {
        SqlValue out;
        out.kind = Kind::Binary;
        out.bytes_storage() = std::move(v);
        return out;
    }
    static SqlValue of_elements(std::vector<SqlValue> v);

    std::int64_t integer() const noexcept { return held_ == Held::Integer ? storage_.integer : 0; }
    unsigned __int128 bits() const noexcept {
        if (held_ != Held::Bits) return 0;
        return (static_cast<unsigned __int128>(storage_.bits[1]) << 64) | storage_.bits[0];
    }
    const std::string& text() const noexcept { return held_ == Held::Text ? storage_.text : empty_text(); }
    const std::vector<std::uint8_t>& bytes() const noexcept {
        return held_ == Held::Bytes ? storage_.bytes : empty_bytes();
    }
    const std::vector<SqlValue>& elements() const noexcept {
        return held_ == Held::Elements ? storage_.elements : empty_elements();
    }

    void set_integer(std::int64_t v) noexcept {
        hold(Held::Integer);
        storage_.integer = v;
    }
    void set_bits(unsigned __int128 v) noexcept {
        hold(Held::Bits);
        storage_.bits[0] = static_cast<std::uint64_t>(v);
        storage_.bits[1] = static_cast<std::uint64_t>(v >> 64);
    }
    std::string& text_storage() {
        if (held_ != Held::Text) {
            clear();
            std::construct_at(&storage_.text);
            held_ = Held::Text;
        }
        return storage_.text;
    }
    std::vector<std::uint8_t>& bytes_storage() {
        if (held_ != Held::Bytes) {
            clear();
            std::construct_at(&storage_.bytes);
            held_ = Held::Bytes;
        }
        return storage_.bytes;
    }
    std::vector<SqlValue>& elements_storage();

    // Holds nothing (every member reads empty); the kind stays.
    void clear() noexcept {
        switch (held_) {
            case Held::Text:
                std::destroy_at(&storage_.text);
                break;
            case Held::Bytes:
                std::destroy_at(&storage_.bytes);
                break;
            case Held::Elements:
                destroy_elements();
                break;
            default:
                break;
        }
        held_ = Held::Nothing;
        storage_.integer = 0;
    }

    friend bool operator==(const SqlValue& a, const SqlValue& b);

private:
    // A scalar member (no storage to keep) becomes the one held.
    void hold(Held scalar) noexcept {
        if (held_ != scalar) clear();
        held_ = scalar;
    }
    void destroy_elements() noexcept;
    void copy_from(const SqlValue& other);
    void move_from(SqlValue& other) noexcept;
    static const std::string& empty_text() noexcept;
    static const std::vector<std::uint8_t>& empty_bytes() noexcept;
    static const std::vector<SqlValue>& empty_elements() noexcept;

    Held held_ = Held::Nothing;
};

// The column class of a native type code with its width, precision, scale and
// (effective) CCSID, or the Unsupported refusal of a shape outside the profile.
Result<SqlType> resolve_native_type(std::uint16_t native_type, std::uint32_t byte_length, std::uint16_t precision,
                                    std::uint16_t scale, std::uint16_t ccsid);

}  // namespace devoro::sql
