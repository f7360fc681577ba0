#pragma once
// Reading a save file back before anything of it is restored: one page of the
// host's save-file list (QSRLSAVF) checked and cut into entries, the field
// readers of those entries, and the budgets of a whole listing (rows, pages,
// continuation handles). Pure; the listing itself runs on a command session.

#include "ZEZUZ/src/error/error.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::transfer::inspection {

using ContinuationHandle = std::array<std::uint8_t, 36>;

// The three levels of a listing, in the order they are listed, with the
// length every entry of a non-empty list must reach.
struct ListFormat {
    std::string_view name;
    std::uint32_t minimum_entry_length;
};
inline constexpr ListFormat kSaveLevel{"SAVF0100", 102};
inline constexpr ListFormat kObjectLevel{"SAVF0200", 214};
inline constexpr ListFormat kMemberLevel{"SAVF0300", 52};

inline constexpr std::uint32_t kMaxPageBytes = 16'000'000;
inline constexpr std::uint64_t kMaxListingBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxListingRows = 100'000;
inline constexpr std::size_t kMaxContinuations = 1024;

struct QsrlsavfPage {
    std::vector<std::span<const std::uint8_t>> entries;  // views into the page
    std::uint16_t ccsid = 0;
    bool more = false;
    ContinuationHandle continuation{};
};

// One entry copied out of its page, with the page's list CCSID.
struct SaveFileRow {
    std::vector<std::uint8_t> bytes;
    std::uint16_t ccsid = 0;
};

zezuz::Result<QsrlsavfPage> parse_qsrlsavf_list(std::span<const std::uint8_t> page, std::string_view format,
                                                std::uint32_t minimum_entry_length, std::uint16_t fallback_ccsid,
                                                std::string_view save_file);

// A text field decoded in `ccsid` without its trailing blanks.
zezuz::Result<std::string> read_text_field(std::span<const std::uint8_t> bytes, std::size_t offset,
                                           std::size_t width, std::uint16_t ccsid);
zezuz::Result<std::uint32_t> read_binary_field(std::span<const std::uint8_t> bytes, std::size_t offset);

// The budgets of one format's listing, fed page by page: 64 MiB of pages,
// 100,000 rows, 1,024 distinct continuation handles, none seen twice.
class ListingBudget {
public:
    // Before a page is parsed.
    zezuz::Result<void> add_page_bytes(std::size_t bytes);
    // Before a page's entries are appended.
    zezuz::Result<void> add_rows(std::size_t rows);
    // For a page that continues.
    zezuz::Result<void> add_continuation(const ContinuationHandle& handle);

private:
    std::uint64_t bytes_ = 0;
    std::uint64_t rows_ = 0;
    std::set<ContinuationHandle> handles_;
};

// A first call's handle: 36 EBCDIC blanks.
ContinuationHandle blank_continuation();

}  // namespace rudiv::transfer::inspection
