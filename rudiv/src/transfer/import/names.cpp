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
    auto text = zezuz::ccsid::decode(*bytes, destination_ccsid);
    if (!text) {
        return std::unexpected(data_error(text.error()));
    }
    const auto again = zezuz::ccsid::encode(*text, destination_ccsid);
    if (!again) {
        return std::unexpected(data_error(again.error()));
    }
    if (*again != *bytes) {
        return std::unexpected(data_error("native name conversion cannot preserve exact identifier bytes"));
    }
    return std::move(*text);
}

}  // namespace rudiv::transfer::import
