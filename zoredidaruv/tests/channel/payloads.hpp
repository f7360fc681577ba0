#pragma once
// Builders of debug-server event payloads for the decoder tests: fields in
// the order the caller appends them, integers big-endian, texts UTF-16BE
// with a byte length.

#include "zoredidaruv/src/debugger/wire.hpp"

#include "base/bytes.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace channel_test {

class PayloadBuilder {
public:
    PayloadBuilder& num(std::uint32_t v) {
        base::append_u32(bytes_, v);
        return *this;
    }
    PayloadBuilder& flag(bool v) { return num(v ? 1 : 0); }
    // A text field of ASCII or BMP characters.
    PayloadBuilder& str(std::u16string_view text) {
        num(static_cast<std::uint32_t>(2 * text.size()));
        for (char16_t c : text) {
            bytes_.push_back(static_cast<std::uint8_t>(c >> 8));
            bytes_.push_back(static_cast<std::uint8_t>(c & 0xFF));
        }
        return *this;
    }
    PayloadBuilder& field(const std::vector<std::uint8_t>& raw) {
        num(static_cast<std::uint32_t>(raw.size()));
        return raw_bytes(raw);
    }
    PayloadBuilder& raw_bytes(const std::vector<std::uint8_t>& raw) {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }
    PayloadBuilder& no_message() { return flag(false); }
    PayloadBuilder& message(std::u16string_view id, std::uint32_t severity) {
        flag(true).str(id).field({1, 2, 3}).str(u"QCPFMSG").str(u"QSYS").num(7).num(severity).num(9);
        return *this;
    }
    // The smallest node: empty texts, no children (32 bytes).
    PayloadBuilder& empty_leaf() { return str(u"").num(0).str(u"").str(u"").num(0).str(u"").str(u"").num(0); }
    // A node without children.
    PayloadBuilder& leaf(std::u16string_view value = u"", std::uint32_t type_code = 0) {
        return node_header(value, type_code).num(0);
    }
    // The fields of a node up to its child count, which the caller appends.
    PayloadBuilder& node_header(std::u16string_view value = u"", std::uint32_t type_code = 0) {
        return str(u"D").num(1).str(u"NAME").str(u"EXPR").num(type_code).str(value).str(u"");
    }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    zoredidaruv::debugger::wire::NativeFrame frame(std::uint32_t kind) const {
        return {kind, base::SecureBuffer(std::span<const std::uint8_t>(bytes_))};
    }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace channel_test
