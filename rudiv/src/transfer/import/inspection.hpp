#pragma once
// Reading a save file back before anything of it is restored: one page of the
// host's save-file list (QSRLSAVF) checked and cut into entries, the field
// readers of those entries, and the budgets of a whole listing (rows, pages,
// continuation handles). Pure; the listing itself runs on a command session.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/reports.hpp"

#include <array>
#include <cstdint>
#include <functional>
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

// What a save file holds, as its own listing proves it.
struct SavedObject {
    LibraryObject identity;  // member always empty
    std::string owner;
    std::string text;
    friend bool operator==(const SavedObject&, const SavedObject&) = default;
};

struct InspectedSave {
    std::string library;
    std::string save_command;  // "SAVLIB" or "SAVOBJ"
    std::string release;       // VnRnMn
    std::vector<SavedObject> objects;
    std::vector<LibraryObject> members;
    friend bool operator==(const InspectedSave&, const InspectedSave&) = default;
};

// A saved name: the native-name rule, upper case only.
zezuz::Result<std::string> canonical_saved_name(std::string_view text);
// 1 to 10 characters, no control characters, no trailing blank.
bool is_native_member_name(std::string_view text);

// The acceptance rules of a save file's listing: one save of one ordinary
// library from the system ASP without spooled contents, every object with its
// data, consistent names, owners and member counts. Anything else is refused.
zezuz::Result<InspectedSave> check_native_save(const std::vector<SaveFileRow>& saves,
                                               const std::vector<SaveFileRow>& objects,
                                               const std::vector<SaveFileRow>& members);

// One page of a listing: the used part of the list space after one call for
// `format` with `continuation`. Runs on the endpoint's command session.
using PageSource = std::function<base::async::Awaitable<zezuz::Result<std::vector<std::uint8_t>>>(
    qsys::CommandSession&, std::string save_file, std::string format, ContinuationHandle continuation)>;
// The host's list API (the default page source).
PageSource host_page_source();

// Every page of one format, within the listing budgets; each call runs
// through the native command gate.
base::async::Awaitable<zezuz::Result<std::vector<SaveFileRow>>> list_format_pages(NativeEndpoint& endpoint,
                                                                                 const CancelFlag& cancel,
                                                                                 ListFormat format,
                                                                                 const PageSource& pages);
// The three levels of the endpoint's save file, then the acceptance rules.
base::async::Awaitable<zezuz::Result<InspectedSave>> list_save_file(NativeEndpoint& endpoint, const CancelFlag& cancel,
                                                                   const PageSource& pages = host_page_source());

}  // namespace rudiv::transfer::inspection
