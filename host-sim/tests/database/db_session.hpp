#pragma once
// Statement conversations over the test client: prepare, open, fetch and
// execute with marker data, and rows decoded into display texts by the
// test's own reading of the native fields (only what the tests compare).

#include "db_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>

namespace dbtest {

struct Field {
    std::uint16_t type = 0;  // with the nullable bit
    std::uint32_t width = 0;
    std::uint16_t scale = 0, precision = 0, ccsid = 0;
    std::uint8_t direction = 0;
    std::string name;
};

// A data format in any of the three representations.
inline std::vector<Field> read_format(std::uint16_t cp, const Bytes& d) {
    std::vector<Field> out;
    bool original = cp == 0x3805 || cp == 0x3808;
    bool super = cp == 0x3812 || cp == 0x3813;
    std::uint32_t count = original ? be16(d, 4) : be32(d, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        Field f;
        if (original) {
            std::size_t at = 8 + 54 * i;
            f = {be16(d, at + 2), be16(d, at + 4), be16(d, at + 6), be16(d, at + 8), be16(d, at + 10), d[at + 12]};
            auto n = be16(d, at + 20);
            f.name = hostsim::wire::decode(ByteView(d).subspan(at + 24, n), be16(d, at + 22)).value_or("?");
        } else if (!super) {
            std::size_t at = 16 + 64 * i;
            f = {be16(d, at + 2), be32(d, at + 4), be16(d, at + 8), be16(d, at + 10), be16(d, at + 12), d[at + 14]};
            auto n = be16(d, at + 30);
            f.name = hostsim::wire::decode(ByteView(d).subspan(at + 34, n), be16(d, at + 32)).value_or("?");
        } else {
            std::size_t at = 16 + 48 * i;
            f = {be16(d, at + 2), be32(d, at + 4), be16(d, at + 8), be16(d, at + 10), be16(d, at + 12), d[at + 14]};
            auto off = be32(d, at + 32), len = be32(d, at + 36);
            if (len >= 8) {
                std::size_t v = at + off;
                f.name =
                    hostsim::wire::decode(ByteView(d).subspan(v + 8, be32(d, v) - 8), be16(d, v + 6)).value_or("?");
            }
        }
        out.push_back(f);
    }
    return out;
}

inline std::optional<std::vector<Field>> format_of(const Reply& r, bool markers) {
    for (std::uint16_t cp : markers ? std::vector<std::uint16_t>{0x3808, 0x380D, 0x3813}
                                    : std::vector<std::uint16_t>{0x3805, 0x380C, 0x3812})
        if (r.has(cp)) return read_format(cp, r.at(cp));
    return std::nullopt;
}

// Packed and zoned digits read nibble by nibble.
inline std::string decimal_text(ByteView f, const Field& c, bool zoned) {
    std::string digits;
    bool negative;
    if (zoned) {
        for (auto b : f) digits.push_back(static_cast<char>('0' + (b & 0x0F)));
        negative = (f.back() >> 4) == 0xD;
    } else {
        for (std::size_t k = 0; k + 1 < f.size() * 2; ++k)
            digits.push_back(static_cast<char>('0' + ((f[k / 2] >> (k % 2 ? 0 : 4)) & 0x0F)));
        negative = (f.back() & 0x0F) == 0xD;
        digits = digits.substr(digits.size() - c.precision);
    }
    std::string integer = digits.substr(0, digits.size() - c.scale);
    while (integer.size() > 1 && integer[0] == '0') integer.erase(0, 1);
    if (integer.empty()) integer = "0";
    return (negative ? "-" : "") + integer + (c.scale ? "." + digits.substr(digits.size() - c.scale) : "");
}

inline std::string field_text(ByteView f, const Field& c) {
    auto t = c.type & 0xFFFE;
    auto text = [&](ByteView b) {
        if (c.ccsid == 65535) {
            std::string hex;
            for (auto x : b) hex += fmt::format("{:02X}", x);
            return hex;
        }
        return hostsim::wire::decode(b, c.ccsid == 1208 ? 1208 : c.ccsid).value_or("<undecodable>");
    };
    switch (t) {
        case 500:
            return std::to_string(static_cast<std::int16_t>(be16(f, 0)));
        case 496:
            return std::to_string(static_cast<std::int32_t>(be32(f, 0)));
        case 492:
            return std::to_string(static_cast<std::int64_t>((std::uint64_t{be32(f, 0)} << 32) | be32(f, 4)));
        case 484:
            return decimal_text(f, c, false);
        case 488:
            return decimal_text(f, c, true);
        case 452:
        case 384:
        case 388:
        case 392:
            return text(f);
        case 448:
            return text(f.subspan(2, be16(f, 0)));
        case 464:
            return hostsim::wire::decode(f.subspan(2, 2u * be16(f, 0)), 1200).value_or("?");
        case 408:
            return text(f.subspan(4, be32(f, 0)));
        case 960:
        case 964:
        case 968:
            return fmt::format("locator:{}", be32(f, 0));
        default: {
            std::string hex;
            for (auto x : f) hex += fmt::format("{:02X}", x);
            return hex;
        }
    }
}

// Rows of a result-data section as texts ("NULL" for nulls).
inline std::vector<std::vector<std::string>> rows_of(const Reply& r, const std::vector<Field>& cols) {
    std::vector<std::vector<std::string>> out;
    bool original = r.has(0x3806);
    if (!original && !r.has(0x380E)) return out;
    const auto& d = r.at(original ? 0x3806 : 0x380E);
    std::size_t header = original ? 14 : 20;
    auto rows = be32(d, 4);
    auto ncols = be16(d, 8);
    auto ind = be16(d, 10);
    std::size_t size = original ? be16(d, 12) : be32(d, 16);
    std::size_t data = header + std::size_t{rows} * ncols * ind;
    for (std::uint32_t i = 0; i < rows; ++i) {
        std::vector<std::string> row;
        std::size_t at = data + i * size;
        for (std::size_t c = 0; c < cols.size(); ++c) {
            bool null = ind && be16(d, header + (i * ncols + c) * ind) == 0xFFFF;
            row.push_back(null ? "NULL" : field_text(ByteView(d).subspan(at, cols[c].width), cols[c]));
            at += cols[c].width;
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Marker data in the Extended form for the given fields and encoded values
// (empty = null).
inline Bytes marker_block(const std::vector<Field>& fields, const std::vector<Bytes>& values) {
    Bytes b = u32p(1);
    auto add = [&](const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); };
    add(u32p(1));
    add(u16p(static_cast<std::uint16_t>(fields.size())));
    add(u16p(2));
    add(u32p(0));
    std::uint32_t width = 0;
    for (const auto& f : fields) width += f.width;
    add(u32p(width));
    for (const auto& v : values) add(u16p(v.empty() ? 0xFFFF : 0));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        Bytes field = values[i];
        field.resize(fields[i].width, 0);
        add(field);
    }
    return b;
}

inline Bytes varchar_value(const std::string& s, std::uint16_t ccsid = 37) {
    Bytes enc = ccsid == 1208 ? Bytes(s.begin(), s.end()) : hostsim::wire::encode(s, ccsid).value();
    Bytes out = u16p(static_cast<std::uint16_t>(enc.size()));
    out.insert(out.end(), enc.begin(), enc.end());
    return out;
}

// The statements of one request parameter block (RPB `rpb`, template bytes
// 14-15, with its marker descriptor under the same handle, as JDBC clients
// give each statement a block of its own).
class Session {
public:
    explicit Session(Client& c, std::uint16_t rpb = 1) : c_(c), rpb_(rpb) {}

    Reply create_rpb() {
        return c_.request(0x1D00, 0xC2000000,
                          {{0x3806, textp(fmt::format("S{}", rpb_), 37)}, {0x380B, textp(fmt::format("C{}", rpb_), 37)}},
                          rpb_);
    }
    Reply prepare(const std::string& sql, std::uint16_t type = 0) {
        auto r = c_.request(0x1803, 0xCA800000, {{0x3807, textp(sql, 1200)}, {0x3812, u16p(type)}, {0x3808, u8p(0)}},
                            rpb_);
        markers_ = format_of(r, true).value_or(std::vector<Field>{});
        return r;
    }
    const std::vector<Field>& markers() const { return markers_; }
    Reply open(const std::vector<Bytes>& values = {}, std::uint16_t type = 2) {
        std::vector<Param> p = {{0x3809, u8p(0x80)}, {0x380D, u16p(0)}, {0x3812, u16p(type)}};
        if (!markers_.empty() && type != 3) {
            p.push_back({0x3814, u16p(0)});
            p.push_back({0x381F, marker_block(markers_, values)});
        }
        auto r = c_.request(0x1804, 0xCA000000, p, rpb_, markers_.empty() ? 0 : rpb_);
        columns_ = format_of(r, false).value_or(std::vector<Field>{});
        return r;
    }
    const std::vector<Field>& columns() const { return columns_; }
    Reply fetch(std::uint32_t rows) {
        return c_.request(0x180B, 0xC6000000, {{0x380E, u16p(0)}, {0x380C, u32p(rows)}}, rpb_);
    }
    Reply execute(const std::vector<Bytes>& values = {}, std::uint16_t type = 1, std::uint32_t ors = 0xC2000000) {
        std::vector<Param> p = {{0x3812, u16p(type)}};
        if (!markers_.empty()) {
            p.push_back({0x3814, u16p(0)});
            p.push_back({0x381F, marker_block(markers_, values)});
        }
        return c_.request(0x1805, ors, p, rpb_, markers_.empty() ? 0 : rpb_);
    }
    void close() { c_.send(Client::encode(0x180A, 0, rpb_, 0, {}, 0)); }
    std::uint16_t rpb() const { return rpb_; }

    // Prepare and execute a statement without markers; its reply.
    Reply run(const std::string& sql) {
        auto p = prepare(sql, 1);
        if (p.error_class != 0) return p;
        return execute();
    }
    // Every row of a query as texts; fails the test on an error reply.
    std::vector<std::vector<std::string>> query(const std::string& sql, const std::vector<Bytes>& values = {}) {
        auto p = prepare(sql, 2);
        EXPECT_EQ(p.error_class, 0) << sql << ": " << (p.has(0x3807) ? p.sqlcode() : 0);
        auto o = open(values);
        EXPECT_EQ(o.error_class, 0) << sql << ": " << (o.has(0x3807) ? o.sqlcode() : 0);
        std::vector<std::vector<std::string>> rows;
        for (int guard = 0; guard < 1000; ++guard) {
            auto f = fetch(100);
            if (f.error_class == 2) break;
            EXPECT_EQ(f.error_class, 0) << sql << ": " << (f.has(0x3807) ? f.sqlcode() : 0);
            if (f.error_class != 0) break;
            auto r = rows_of(f, columns_);
            rows.insert(rows.end(), r.begin(), r.end());
        }
        close();
        return rows;
    }

private:
    Client& c_;
    std::uint16_t rpb_;
    std::vector<Field> markers_, columns_;
};

}  // namespace dbtest
