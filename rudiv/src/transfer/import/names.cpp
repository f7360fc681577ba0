/*
 * Checks that a CCSID encodes the name alphabet as CCSID 37 does, rereads a name's bytes under
 * another CCSID, and applies that to the names in an archive's evidence. Translation validates
 * both CCSIDs before it converts a name, and it works on a copy, so a failure returns an error and
 * leaves the caller's evidence as it was. No state is kept between calls.
 */
#include "rudiv/src/transfer/import/names.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "base/error.hpp"
#include "rudiv/src/transfer/mod.hpp"

namespace rudiv::transfer::import {

zezuz::Result<void> check_name_ccsid(std::uint16_t ccsid) {
    const auto given = zezuz::ccsid::encode(kNameAlphabet, ccsid);
    if (!given) {
        return std::unexpected(data_error(given.error()));
    }
    const auto reference = zezuz::ccsid::encode(kNameAlphabet, 37);
    if (!reference) {
        return std::unexpected(data_error(reference.error()));
    }
    // Encoding without an error is not enough: CCSID 819 can encode the alphabet too, but gives A
    // the byte X'41' where CCSID 37 gives X'C1', so it is refused here.
    if (*given != *reference) {
        return std::unexpected(zezuz::error::with_category(
            zezuz::error::ErrorCategory::Unsupported,
            base::IoError(base::IoErrorKind::Unsupported, "native name provenance requires a supported EBCDIC encoding")));
    }
    return {};
}

zezuz::Result<std::string> convert_native_name(std::uint16_t source_ccsid, std::uint16_t destination_ccsid,
                                               std::string_view name) {
    const auto bytes = zezuz::ccsid::encode(name, source_ccsid);
    if (!bytes) {
        return std::unexpected(data_error(bytes.error()));
    }
    // The text may change on purpose while the bytes stay: X'5B' is a dollar sign in CCSID 37 and
    // a pound sign in CCSID 285.
    auto text = zezuz::ccsid::decode(*bytes, destination_ccsid);
    if (!text) {
        return std::unexpected(data_error(text.error()));
    }
    // Encoding the new text again shows whether it still stands for the same bytes; a decode that
    // merged or replaced a character would otherwise name a different object.
    const auto again = zezuz::ccsid::encode(*text, destination_ccsid);
    if (!again) {
        return std::unexpected(data_error(again.error()));
    }
    if (*again != *bytes) {
        return std::unexpected(data_error("native name conversion cannot preserve exact identifier bytes"));
    }
    return std::move(*text);
}

zezuz::Result<ArchiveEvidence> translate_evidence_names(const ArchiveEvidence& evidence,
                                                        std::uint16_t destination_ccsid) {
    if (!evidence.source_name_ccsid) {
        return evidence;
    }
    const std::uint16_t source_ccsid = *evidence.source_name_ccsid;
    if (auto known = check_name_ccsid(source_ccsid); !known) {
        return std::unexpected(std::move(known.error()));
    }
    if (auto known = check_name_ccsid(destination_ccsid); !known) {
        return std::unexpected(std::move(known.error()));
    }
    // This shortcut comes after both checks, so an unsupported CCSID is refused even when source
    // and destination are equal.
    if (source_ccsid == destination_ccsid) {
        return evidence;
    }
    ArchiveEvidence translated = evidence;
    // The label moves with the names, so translating the result to the same destination again
    // returns it unchanged.
    translated.source_name_ccsid = destination_ccsid;
    std::optional<zezuz::error::ZezuzError> failed;
    // Converts one name in place; after the first failure nothing more is converted.
    const auto convert = [&](std::string& name) {
        if (failed) return;
        auto text = convert_native_name(source_ccsid, destination_ccsid, name);
        if (!text) {
            failed = std::move(text.error());
            return;
        }
        name = std::move(*text);
    };
    const auto convert_items = [&](std::vector<SelectionItem>& items) {
        for (auto& item : items) {
            convert(item.name);
            convert(item.member);
        }
    };
    convert(translated.source_library);
    convert_items(translated.legacy_object_view);
    if (auto* objects = std::get_if<ObjectItems>(&translated.selection)) {
        convert_items(objects->items);
    } else if (auto* members = std::get_if<MemberItems>(&translated.selection)) {
        convert(members->source_file);
        convert_items(members->items);
    }
    for (auto& row : translated.inventory) {
        convert(row.name);
        convert(row.member);
    }
    for (auto& row : translated.owners) {
        convert(row.name);
        convert(row.owner);
    }
    if (failed) {
        return std::unexpected(std::move(*failed));
    }
    return translated;
}

}  // namespace rudiv::transfer::import
