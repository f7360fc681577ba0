#include "rudiv/src/transfer/import/inspection.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "base/bytes.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <algorithm>
#include <limits>

namespace rudiv::transfer::inspection {

namespace {

constexpr std::size_t kGenericHeaderEnd = 192;
constexpr std::uint32_t kMinInputSection = 104;
constexpr std::uint32_t kMinHeaderSection = 76;
constexpr std::uint8_t kEbcdicBlank = 0x40;

std::uint64_t saturating_end(std::uint32_t offset, std::uint32_t size) {
    return std::uint64_t{offset} + std::uint64_t{size};
}

zezuz::Result<QsrlsavfPage> framing_error() {
    return std::unexpected(data_error("invalid QSRLSAVF list framing"));
}

}  // namespace

ContinuationHandle blank_continuation() {
    ContinuationHandle handle;
    handle.fill(kEbcdicBlank);
    return handle;
}

zezuz::Result<std::string> read_text_field(std::span<const std::uint8_t> bytes, std::size_t offset,
                                           std::size_t width, std::uint16_t ccsid) {
    if (offset > bytes.size() || width > bytes.size() - offset) {
        return std::unexpected(data_error("short QSRLSAVF field"));
    }
    auto text = zezuz::ccsid::decode(bytes.subspan(offset, width), ccsid);
    if (!text) {
        return std::unexpected(data_error(std::move(text.error())));
    }
    while (!text->empty() && text->back() == ' ') {
        text->pop_back();
    }
    return std::move(*text);
}

zezuz::Result<std::uint32_t> read_binary_field(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) {
        return std::unexpected(data_error("short QSRLSAVF packet"));
    }
    return *base::load_u32_at(bytes, offset);
}

zezuz::Result<QsrlsavfPage> parse_qsrlsavf_list(std::span<const std::uint8_t> page, std::string_view format,
                                                std::uint32_t minimum_entry_length, std::uint16_t fallback_ccsid,
                                                std::string_view save_file) {
    if (page.size() <= 191) {
        return std::unexpected(data_error("short QSRLSAVF generic header"));
    }
    const auto u32 = [&](std::size_t offset) { return *base::load_u32_at(page, offset); };
    const std::uint32_t used = u32(104);
    if (used != page.size() || used > kMaxPageBytes) {
        return std::unexpected(data_error("invalid QSRLSAVF packet length"));
    }
    QsrlsavfPage result;
    const std::uint32_t list_ccsid = u32(140);
    if (list_ccsid == 0 || list_ccsid == 0xFFFFFFFFu) {
        result.ccsid = fallback_ccsid;
    } else if (list_ccsid > 0xFFFF) {
        return std::unexpected(data_error("invalid native list CCSID"));
    } else {
        result.ccsid = static_cast<std::uint16_t>(list_ccsid);
    }

    const std::uint32_t input_offset = u32(108);
    const std::uint32_t input_size = u32(112);
    const std::uint32_t header_offset = u32(116);
    const std::uint32_t header_size = u32(120);
    const std::uint32_t list_offset = u32(124);
    const std::uint32_t list_size = u32(128);
    const std::uint32_t entries = u32(132);
    const std::uint32_t entry_size = u32(136);
    const std::uint64_t list_bytes = std::uint64_t{entries} * entry_size;
    const bool framed = input_offset >= kGenericHeaderEnd && input_size >= kMinInputSection &&
                        header_offset >= saturating_end(input_offset, input_size) &&
                        header_size >= kMinHeaderSection && list_bytes + list_offset <= page.size() &&
                        saturating_end(header_offset, header_size) <= list_offset && list_size == list_bytes &&
                        (entries == 0 || (entry_size >= minimum_entry_length && entries <= kMaxListingRows));
    if (!framed) {
        return framing_error();
    }

    const auto input = page.subspan(input_offset, input_size);
    const auto header = page.subspan(header_offset, header_size);
    struct Expected {
        std::span<const std::uint8_t> section;
        std::size_t offset;
        std::size_t width;
        std::string_view value;
    };
    const Expected identity[] = {
        {input, 20, 8, format},       {input, 28, 10, save_file}, {input, 38, 10, "QTEMP"},
        {input, 48, 10, "*ALL"},      {input, 58, 10, "*ALL"},    {header, 20, 10, save_file},
        {header, 30, 10, "QTEMP"},
    };
    for (const auto& field : identity) {
        auto text = read_text_field(field.section, field.offset, field.width, result.ccsid);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        if (*text != field.value) {
            return std::unexpected(data_error("QSRLSAVF returned a different request identity"));
        }
    }

    auto status = read_text_field(page, 103, 1, result.ccsid);
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    std::copy_n(header.begin() + 40, result.continuation.size(), result.continuation.begin());
    const bool blank = result.continuation == blank_continuation();
    if (*status == "C" && blank) {
        result.more = false;
    } else if (*status == "P" && entries > 0 && !blank) {
        result.more = true;
    } else {
        return std::unexpected(data_error("incomplete or inconsistent QSRLSAVF list status"));
    }

    result.entries.reserve(entries);
    for (std::uint32_t i = 0; i < entries; ++i) {
        result.entries.push_back(page.subspan(list_offset + std::size_t{i} * entry_size, entry_size));
    }
    return result;
}

zezuz::Result<void> ListingBudget::add_page_bytes(std::size_t bytes) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    bytes_ = bytes > max - bytes_ ? max : bytes_ + bytes;
    if (bytes_ > kMaxListingBytes) {
        return std::unexpected(data_error("native archive inspection exceeds 64 MiB metadata budget"));
    }
    return {};
}

zezuz::Result<void> ListingBudget::add_rows(std::size_t rows) {
    if (rows > kMaxListingRows || rows_ + rows > kMaxListingRows) {
        return std::unexpected(data_error("native archive inspection exceeds 100000 rows"));
    }
    rows_ += rows;
    return {};
}

zezuz::Result<void> ListingBudget::add_continuation(const ContinuationHandle& handle) {
    if (!handles_.insert(handle).second || handles_.size() > kMaxContinuations) {
        return std::unexpected(data_error("repeated or excessive QSRLSAVF continuation"));
    }
    return {};
}

}  // namespace rudiv::transfer::inspection
