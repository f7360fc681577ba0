#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>

namespace hostsim::wire {
namespace {

const char* icu_name(std::uint32_t ccsid) {
    switch (ccsid) {
        case 37:
            return "ibm-37";
        case 273:
            return "ibm-273";
        case 277:
            return "ibm-277";
        case 278:
            return "ibm-278";
        case 280:
            return "ibm-280";
        case 284:
            return "ibm-284";
        case 285:
            return "ibm-285";
        case 297:
            return "ibm-297";
        case 500:
            return "ibm-500";
        case 819:
            return "ISO-8859-1";
        case 865:
            return "ibm-865";
        case 871:
            return "ibm-871";
        case 1140:
            return "ibm-1140";
        case 1141:
            return "ibm-1141";
        case 1142:
            return "ibm-1142";
        case 1143:
            return "ibm-1143";
        case 1144:
            return "ibm-1144";
        case 1145:
            return "ibm-1145";
        case 1146:
            return "ibm-1146";
        case 1147:
            return "ibm-1147";
        case 1148:
            return "ibm-1148";
        case 1149:
            return "ibm-1149";
        case 1200:
            return "UTF-16BE";
        case 1208:
            return "UTF-8";
        // UCS-2 text of graphic data and of clients that offer it as their
        // CCSID; its code units are UTF-16's.
        case 13488:
            return "UTF-16BE";
        case 1252:
            return "windows-1252";
        default:
            return nullptr;
    }
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

std::expected<Converter, std::string> open(std::uint32_t ccsid) {
    const char* name = icu_name(ccsid);
    if (!name) return std::unexpected(fmt::format("CCSID {} is not supported by the host", ccsid));
    UErrorCode status = U_ZERO_ERROR;
    Converter c(ucnv_open(name, &status));
    if (U_FAILURE(status) || !c) {
        return std::unexpected(fmt::format("CCSID {} converter unavailable: {}", ccsid, u_errorName(status)));
    }
    // Conversion is exact: a byte or character without a mapping fails.
    ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    return c;
}

// Opened converters are kept per thread and reset before each use: opening
// one costs more than converting a record, and one converter must not be
// used by two threads at once. The UTF-8 side of every conversion has its
// own converter, so a conversion from or to CCSID 1208 uses two objects.
std::expected<UConverter*, std::string> cached(std::uint32_t ccsid) {
    thread_local std::map<std::uint32_t, Converter> converters;
    auto it = converters.find(ccsid);
    if (it == converters.end()) {
        auto c = open(ccsid);
        if (!c) return std::unexpected(c.error());
        it = converters.emplace(ccsid, std::move(*c)).first;
    }
    ucnv_reset(it->second.get());
    return it->second.get();
}

std::expected<UConverter*, std::string> utf8_side() {
    thread_local Converter utf8;
    if (!utf8) {
        auto c = open(1208);
        if (!c) return std::unexpected(c.error());
        utf8 = std::move(*c);
    }
    ucnv_reset(utf8.get());
    return utf8.get();
}

// What ICU makes of each ASCII character alone in one CCSID (encode) and of
// each byte alone (decode), kept per thread: -1 where the result is not
// exactly one byte, or one ASCII character. Texts made only of characters
// and bytes with an entry are converted through the tables, others by ICU.
struct SingleByteTables {
    std::array<int, 128> to_host{};
    std::array<int, 256> to_ascii{};
};

std::expected<Bytes, std::string> icu_encode(std::string_view text, std::uint32_t ccsid);
std::expected<std::string, std::string> icu_decode(ByteView data, std::uint32_t ccsid);

const SingleByteTables& single_byte_tables(std::uint32_t ccsid) {
    thread_local std::map<std::uint32_t, SingleByteTables> tables;
    auto it = tables.find(ccsid);
    if (it != tables.end()) return it->second;
    SingleByteTables t;
    t.to_host.fill(-1);
    t.to_ascii.fill(-1);
    for (int c = 0; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        auto e = icu_encode(std::string_view(&ch, 1), ccsid);
        if (e && e->size() == 1) t.to_host[static_cast<std::size_t>(c)] = (*e)[0];
    }
    for (int b = 0; b < 256; ++b) {
        const std::uint8_t byte = static_cast<std::uint8_t>(b);
        auto d = icu_decode(ByteView(&byte, 1), ccsid);
        if (d && d->size() == 1 && static_cast<unsigned char>((*d)[0]) < 0x80)
            t.to_ascii[static_cast<std::size_t>(b)] = static_cast<unsigned char>((*d)[0]);
    }
    return tables.emplace(ccsid, t).first->second;
}

std::expected<Bytes, std::string> icu_encode(std::string_view text, std::uint32_t ccsid) {
    auto to = cached(ccsid);
    if (!to) return std::unexpected(to.error());
    auto from = utf8_side();
    if (!from) return std::unexpected(from.error());
    // (ICU refuses a null source, which an empty text may have)
    if (text.empty()) return Bytes{};
    Bytes out(text.size() * 4 + 4);
    UErrorCode status = U_ZERO_ERROR;
    char* target = reinterpret_cast<char*>(out.data());
    const char* source = text.data();
    ucnv_convertEx(*to, *from, &target, target + out.size(), &source, source + text.size(), nullptr, nullptr, nullptr,
                   nullptr, true, true, &status);
    if (U_FAILURE(status)) {
        return std::unexpected(fmt::format("text is not representable in CCSID {} ({})", ccsid, u_errorName(status)));
    }
    out.resize(static_cast<std::size_t>(target - reinterpret_cast<char*>(out.data())));
    return out;
}

std::expected<std::string, std::string> icu_decode(ByteView data, std::uint32_t ccsid) {
    auto from = cached(ccsid);
    if (!from) return std::unexpected(from.error());
    auto to = utf8_side();
    if (!to) return std::unexpected(to.error());
    if (data.empty()) return std::string{};
    std::string out(data.size() * 4 + 4, '\0');
    UErrorCode status = U_ZERO_ERROR;
    char* target = out.data();
    const char* source = reinterpret_cast<const char*>(data.data());
    ucnv_convertEx(*to, *from, &target, out.data() + out.size(), &source, source + data.size(), nullptr, nullptr,
                   nullptr, nullptr, true, true, &status);
    if (U_FAILURE(status)) {
        return std::unexpected(fmt::format("data is not valid in CCSID {} ({})", ccsid, u_errorName(status)));
    }
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
}

bool utf16(std::uint32_t ccsid) { return ccsid == 1200 || ccsid == 13488; }

// ASCII text in UTF-16BE is each character after a zero byte; most texts a
// debug session or a file server sends are just that, and ICU costs far more
// per text than the copy. Anything else goes through ICU.
std::optional<std::string> ascii_from_utf16(ByteView data) {
    if (data.size() % 2 != 0) return std::nullopt;
    std::string out(data.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (data[2 * i] != 0 || data[2 * i + 1] >= 0x80) return std::nullopt;
        out[i] = static_cast<char>(data[2 * i + 1]);
    }
    return out;
}

}  // namespace

bool ccsid_supported(std::uint32_t ccsid) { return icu_name(ccsid) != nullptr; }

bool append_ascii_utf16(std::string_view text, Bytes& out) {
    if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return false;
    const auto at = out.size();
    out.resize(at + text.size() * 2);
    auto* w = out.data() + at;
    for (const char c : text) {
        *w++ = 0;
        *w++ = static_cast<std::uint8_t>(c);
    }
    return true;
}

std::expected<std::string, std::string> decode(ByteView data, std::uint32_t ccsid) {
    if (utf16(ccsid)) {
        if (auto ascii = ascii_from_utf16(data)) return std::move(*ascii);
    } else if (!data.empty() && ccsid_supported(ccsid)) {
        const auto& t = single_byte_tables(ccsid);
        std::string out(data.size(), '\0');
        bool all = true;
        for (std::size_t i = 0; i < data.size() && all; ++i) {
            const int c = t.to_ascii[data[i]];
            all = c >= 0;
            out[i] = static_cast<char>(c);
        }
        if (all) return out;
    }
    return icu_decode(data, ccsid);
}

std::expected<Bytes, std::string> encode(std::string_view text, std::uint32_t ccsid) {
    if (utf16(ccsid)) {
        Bytes out;
        if (append_ascii_utf16(text, out)) return out;
    } else if (!text.empty() && ccsid_supported(ccsid)) {
        const auto& t = single_byte_tables(ccsid);
        Bytes out(text.size());
        bool all = true;
        for (std::size_t i = 0; i < text.size() && all; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            const int b = c < 0x80 ? t.to_host[c] : -1;
            all = b >= 0;
            out[i] = static_cast<std::uint8_t>(b);
        }
        if (all) return out;
    }
    return icu_encode(text, ccsid);
}

Bytes name_field(std::string_view name, std::size_t width, std::uint32_t ccsid) {
    auto blank = encode(" ", ccsid);
    std::uint8_t pad = (blank && blank->size() == 1) ? (*blank)[0] : 0x40;
    Bytes out(width, pad);
    auto enc = encode(name, ccsid);
    if (enc) {
        for (std::size_t i = 0; i < width && i < enc->size(); ++i) out[i] = (*enc)[i];
    }
    return out;
}

std::string name_from_field(ByteView field, std::uint32_t ccsid) {
    auto text = decode(field, ccsid);
    if (!text) return {};
    std::string s = std::move(*text);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace hostsim::wire
