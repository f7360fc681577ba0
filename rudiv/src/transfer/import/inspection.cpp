/*
 * Reads what a save file holds through paged QSRLSAVF listings and turns it into an InspectedSave,
 * refusing rows that do not agree with each other. list_save_file fetches the save, object and
 * member levels one after another; for each, list_format_pages requests a page, has it parsed,
 * collects its rows and passes the returned continuation handle into the next request. A
 * ListingBudget bounds that loop in bytes, rows and handles. Only when all three levels are
 * complete does check_native_save compare them.
 */
#include "rudiv/src/transfer/import/inspection.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "base/bytes.hpp"
#include "base/json/writer.hpp"
#include "rudiv/src/qsys/session/save_file/save_file.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/plans.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace rudiv::transfer::inspection {

namespace {

constexpr std::size_t kGenericHeaderEnd = 192;
constexpr std::uint32_t kMinInputSection = 104;
constexpr std::uint32_t kMinHeaderSection = 76;
constexpr std::uint8_t kEbcdicBlank = 0x40;

// The sum is widened to 64 bits because two 32-bit values from the page could wrap: 0xFFFFFFFF + 1
// would become 0 and pass as a small end.
std::uint64_t saturating_end(std::uint32_t offset, std::uint32_t size) {
    return std::uint64_t{offset} + std::uint64_t{size};
}

zezuz::Result<QsrlsavfPage> framing_error() {
    return std::unexpected(data_error("invalid QSRLSAVF list framing"));
}

}  // namespace

// An all-blank handle has two uses: it asks for the first page, and it is what a complete page
// must return.
ContinuationHandle blank_continuation() {
    ContinuationHandle handle;
    handle.fill(kEbcdicBlank);
    return handle;
}

zezuz::Result<std::string> read_text_field(std::span<const std::uint8_t> bytes, std::size_t offset,
                                           std::size_t width, std::uint16_t ccsid) {
    // Testing the offset first keeps the unsigned subtraction from wrapping; adding offset and
    // width instead could overflow.
    if (offset > bytes.size() || width > bytes.size() - offset) {
        return std::unexpected(data_error("short QSRLSAVF field"));
    }
    auto text = zezuz::ccsid::decode(bytes.subspan(offset, width), ccsid);
    if (!text) {
        return std::unexpected(data_error(std::move(text.error())));
    }
    // Fields are blank-padded to their width. Only trailing blanks go, so a leading blank stays
    // visible to the name checks and an all-blank field becomes an empty string.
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

// The returned entries are views into `page`, so the caller has to use them while the page is
// alive. Lengths and framing are settled before any section is read, and the request identity
// before the entries are handed out.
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
    // Both 0 and 0xFFFFFFFF mean that the list names no CCSID. They must be tested before the
    // range check, which would refuse 0xFFFFFFFF; a value such as 70000 is refused rather than cut
    // to 16 bits.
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
    // The product of two 32-bit values fits in 64 bits, and still does after list_offset is added
    // below.
    const std::uint64_t list_bytes = std::uint64_t{entries} * entry_size;
    // The sections must follow each other without overlap, which also puts the input and header
    // sections inside the page. For example, input at 192 with 104 bytes ends at 296, a header
    // there with 76 bytes ends at 372, and two 100-byte entries from 372 need list_size 200 and a
    // page of at least 572 bytes. An empty list is exempt from the entry-length rule.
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
    // The page repeats the request it answers. Comparing format, save file, library and the two
    // *ALL filters keeps a listing of something else from being taken for this one. Offsets count
    // from the start of each section.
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
    // Status and handle have to agree: "C" with a blank handle ends the list, "P" needs a handle
    // and at least one row. A partial page without rows is refused, so each further request
    // follows a page that brought something.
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
    // Clamps at the maximum, since a wrapped total would look small and pass the limit.
    bytes_ = bytes > max - bytes_ ? max : bytes_ + bytes;
    if (bytes_ > kMaxListingBytes) {
        return std::unexpected(data_error("native archive inspection exceeds 64 MiB metadata budget"));
    }
    return {};
}

zezuz::Result<void> ListingBudget::add_rows(std::size_t rows) {
    // The first test keeps the addition from wrapping. With 99999 rows held, one more passes and
    // two are refused, leaving the count unchanged.
    if (rows > kMaxListingRows || rows_ + rows > kMaxListingRows) {
        return std::unexpected(data_error("native archive inspection exceeds 100000 rows"));
    }
    rows_ += rows;
    return {};
}

zezuz::Result<void> ListingBudget::add_continuation(const ContinuationHandle& handle) {
    // A handle seen before would make the host repeat pages already read, so it ends the listing
    // instead of looping. The insertion comes first, so the new handle counts towards the limit.
    if (!handles_.insert(handle).second || handles_.size() > kMaxContinuations) {
        return std::unexpected(data_error("repeated or excessive QSRLSAVF continuation"));
    }
    return {};
}

}  // namespace rudiv::transfer::inspection


namespace rudiv::transfer::inspection {

namespace {

using base::async::Awaitable;

// Keeps a reference, so the row must outlive the reader. Text is decoded with the row's own CCSID,
// as rows can come from pages with different ones.
struct RowReader {
    const SaveFileRow& row;
    zezuz::Result<std::string> text(std::size_t offset, std::size_t width) const {
        return read_text_field(row.bytes, offset, width, row.ccsid);
    }
    zezuz::Result<std::uint32_t> binary(std::size_t offset) const { return read_binary_field(row.bytes, offset); }
};

// Declares `var` in the enclosing scope as the whole Result, hence the `*var` in later lines. It
// expands to several statements and a plain return, so it cannot be the body of an unbraced if or
// be used in a coroutine.
#define QV_TRY(var, expr)                                  \
    auto var = (expr);                                     \
    if (!var) return std::unexpected(std::move(var.error()))

zezuz::Result<InspectedSave> refuse(std::string text) { return std::unexpected(data_error(std::move(text))); }

// The count of UTF-8 scalar values, or nothing for a control character.
bool member_characters_ok(std::string_view text, std::size_t& count) {
    // Expects valid UTF-8, which is_native_member_name checks first. The lead byte gives the
    // length: for "Ä" (C3 84) it is 2, and (3 << 6) | 4 gives 0xC4, counted as one character.
    count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0;
        std::size_t length = 1;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead >> 5) == 0x6) {
            length = 2;
            cp = lead & 0x1F;
        } else if ((lead >> 4) == 0xE) {
            length = 3;
            cp = lead & 0x0F;
        } else {
            length = 4;
            cp = lead & 0x07;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
        i += length;
        ++count;
    }
    return true;
}

}  // namespace

// Both failures become data errors because the name comes from the archive, not from the user's
// input.
zezuz::Result<std::string> canonical_saved_name(std::string_view text) {
    const auto parsed = parse_copy_container(text);
    if (!parsed) {
        return std::unexpected(data_error("invalid native saved name"));
    }
    if (*parsed != text) {
        return std::unexpected(data_error("noncanonical native saved name"));
    }
    return *parsed;
}

// The limit is ten characters, not bytes, so a valid name can take up to 40 bytes. The validity
// test must stay first, since the character walk depends on it.
bool is_native_member_name(std::string_view text) {
    std::size_t count = 0;
    return base::json::is_valid_utf8(text) && member_characters_ok(text, count) && count >= 1 && count <= 10 &&
           !text.ends_with(' ');
}

// The order matters: the save row gives the library and command that objects are judged by, and
// the objects give the files that members must belong to.
zezuz::Result<InspectedSave> check_native_save(const std::vector<SaveFileRow>& saves,
                                               const std::vector<SaveFileRow>& objects,
                                               const std::vector<SaveFileRow>& members) {
    if (saves.size() != 1) {
        return refuse("archive must contain exactly one library save");
    }
    const RowReader save{saves.front()};
    InspectedSave result;
    QV_TRY(library_text, save.text(0, 10));
    QV_TRY(library, canonical_saved_name(*library_text));
    if (*library == "QSYS" || *library == "QTEMP") {
        return refuse("system source library is unsupported");
    }
    result.library = *library;
    QV_TRY(command, save.text(10, 10));
    QV_TRY(asp, save.binary(28));
    QV_TRY(spooled, save.binary(88));
    if ((*command != "SAVLIB" && *command != "SAVOBJ") || *asp != 1 || *spooled != 0) {
        return refuse("unsupported native save command, ASP or spooled contents");
    }
    result.save_command = *command;
    QV_TRY(release_text, save.text(54, 6));
    const auto release = parse_target_release(*release_text);
    if (!release || *release == "*CURRENT") {
        return refuse("invalid native saved release");
    }
    result.release = *release;

    const std::string unexpected_object = "native archive contains unexpected, duplicate or unsaved object data";
    std::set<ObjectKey> seen_objects;
    bool library_entry = false;
    for (const auto& row : objects) {
        const RowReader object{row};
        QV_TRY(name_text, object.text(0, 10));
        QV_TRY(name, canonical_saved_name(*name_text));
        QV_TRY(type, object.text(20, 10));
        if (type->empty() || type->front() != '*') {
            return refuse("invalid native object type");
        }
        QV_TRY(type_name, canonical_saved_name(std::string_view(*type).substr(1)));
        QV_TRY(attribute, object.text(30, 10));
        if (*type == "*USRPRF" || *type == "*ALL") {
            return refuse(unexpected_object);
        }
        if (*type == "*LIB") {
            if (result.save_command != "SAVLIB" || *name != result.library) {
                return refuse(unexpected_object);
            }
            library_entry = true;
        }
        QV_TRY(object_library, object.text(10, 10));
        QV_TRY(data_saved, object.text(60, 1));
        QV_TRY(object_asp, object.binary(56));
        // The key is name and type together, so a program and a file may share a name. The
        // insertion comes last and happens only for rows that passed the other tests.
        if (*object_library != result.library || *data_saved != "1" || *object_asp != 1 ||
            !seen_objects.emplace(*name, *type).second) {
            return refuse(unexpected_object);
        }
        QV_TRY(owner_text, object.text(61, 10));
        QV_TRY(owner, canonical_saved_name(*owner_text));
        QV_TRY(description, object.text(154, 50));
        result.objects.push_back(SavedObject{LibraryObject{*name, *type, {}, *attribute}, *owner, *description});
    }
    QV_TRY(saved_count, save.binary(36));
    // Comparing the save's own count with the rows received shows up lost or extra rows.
    if (*saved_count != objects.size() || (result.save_command == "SAVLIB" && !library_entry)) {
        return refuse("native saved object count or library definition differs");
    }
    // Holds pointers into result.objects, so nothing may be added to that vector from here on; a
    // reallocation would leave them dangling.
    std::map<std::string, const SavedObject*> files;
    for (const auto& object : result.objects) {
        if (object.identity.object_type == "*FILE") {
            files.emplace(object.identity.name, &object);
        }
    }

    std::set<std::pair<std::string, std::string>> seen_members;
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;  // file -> (seen, declared)
    for (const auto& row : members) {
        const RowReader member{row};
        QV_TRY(file_text, member.text(0, 10));
        QV_TRY(file, canonical_saved_name(*file_text));
        QV_TRY(name, member.text(20, 10));
        if (!is_native_member_name(*name)) {
            return refuse("invalid native saved member identity");
        }
        QV_TRY(attribute, member.text(30, 10));
        const auto found = files.find(*file);
        if (found == files.end()) {
            return refuse("native member has no saved file");
        }
        QV_TRY(member_library, member.text(10, 10));
        if (*member_library != result.library || *attribute != found->second->identity.attribute ||
            !seen_members.emplace(*file, *name).second) {
            return refuse("native saved member identity or attribute differs");
        }
        QV_TRY(count, member.binary(48));
        // The first row of a file stores (0, declared) and each row adds one to the seen count. A
        // file declaring 3 members ends at (3, 3); with one row lacking it stops at (2, 3) and is
        // refused below.
        auto [entry, first] = counts.try_emplace(*file, 0, *count);
        if (!first && entry->second.second != *count) {
            return refuse("inconsistent native saved member counts");
        }
        ++entry->second.first;
        result.members.push_back(LibraryObject{*file, "*FILE", *name, *attribute});
    }
    QV_TRY(member_count, save.binary(84));
    bool counts_match = *member_count == members.size();
    for (const auto& [file, seen_declared] : counts) {
        counts_match = counts_match && seen_declared.first == seen_declared.second;
    }
    if (!counts_match) {
        return refuse("native saved member count differs");
    }
    return result;
}

#undef QV_TRY

PageSource host_page_source() {
    return [](qsys::CommandSession& session, std::string save_file, std::string format,
              ContinuationHandle continuation) {
        return qsys::session::save_file::list_save_file(session, std::move(save_file), std::move(format),
                                                        continuation);
    };
}

Awaitable<zezuz::Result<std::vector<SaveFileRow>>> list_format_pages(NativeEndpoint& endpoint,
                                                                    const CancelFlag& cancel, ListFormat format,
                                                                    const PageSource& pages) {
    ContinuationHandle handle = blank_continuation();
    // Created anew for each format, so the limits apply to one level at a time, not to the three
    // together.
    ListingBudget budget;
    std::vector<SaveFileRow> rows;
    const auto fallback_ccsid = static_cast<std::uint16_t>(endpoint.command_ccsid & 0xFFFF);
    while (true) {
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        // The lambda refers to `handle` and other locals, which holds because the call is awaited
        // in the same iteration, before `handle` changes.
        auto call = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
            return pages(session, endpoint.save_file_name, std::string(format.name), handle);
        });
        auto page = co_await std::move(call);
        if (!page) {
            co_return std::unexpected(std::move(page.error()));
        }
        // Checked again because cancellation may have come during the wait; the page is then
        // dropped unparsed.
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        if (auto within = budget.add_page_bytes(page->size()); !within) {
            co_return std::unexpected(std::move(within.error()));
        }
        auto parsed = parse_qsrlsavf_list(*page, format.name, format.minimum_entry_length, fallback_ccsid,
                                          endpoint.save_file_name);
        if (!parsed) {
            co_return std::unexpected(std::move(parsed.error()));
        }
        if (auto within = budget.add_rows(parsed->entries.size()); !within) {
            co_return std::unexpected(std::move(within.error()));
        }
        // Must run before the iteration ends, as the entries point into `page`. The CCSID goes
        // along because each page states its own.
        append_listing_rows(rows, parsed->entries, parsed->ccsid);
        if (!parsed->more) {
            co_return rows;
        }
        if (auto within = budget.add_continuation(parsed->continuation); !within) {
            co_return std::unexpected(std::move(within.error()));
        }
        handle = parsed->continuation;
    }
}

Awaitable<zezuz::Result<InspectedSave>> list_save_file(NativeEndpoint& endpoint, const CancelFlag& cancel,
                                                       const PageSource& pages) {
    std::array<std::vector<SaveFileRow>, 3> levels;
    const std::array<ListFormat, 3> formats = {kSaveLevel, kObjectLevel, kMemberLevel};
    // The position in `formats` is the index in `levels`, so both must keep the order save,
    // object, member that check_native_save expects.
    for (std::size_t i = 0; i < formats.size(); ++i) {
        auto rows = co_await list_format_pages(endpoint, cancel, formats[i], pages);
        if (!rows) {
            co_return std::unexpected(std::move(rows.error()));
        }
        levels[i] = std::move(*rows);
    }
    co_return check_native_save(levels[0], levels[1], levels[2]);
}

}  // namespace rudiv::transfer::inspection
