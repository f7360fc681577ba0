// Program-call replies whose receivers rudiv reads: object descriptions
// (QUSROBJD), member descriptions (QUSRMBRD), file descriptions and record
// formats (QDBRTVFD), storage figures (QWCRSSTS), the compile evidence in
// QTEMP/RETURNCODE (QWCRDTAA) and path conversions (QZRUCLSP). Each reply
// frame goes through every reader, as a hostile host could send any of them
// in answer to any call: a value or an error, never a crash or an allocation
// sized by the reply's own length fields.

#include "fuzz/support/check.hpp"
#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/qsys/session/path_resolution/path_resolution.hpp"
#include "rudiv/src/qsys/session/return_code_area.hpp"
#include "rudiv/src/qsys/session/source_files/source_text.hpp"
#include "rudiv/src/qsys/source_file/metadata.hpp"
#include "rudiv/src/qsys/storage/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto reply = fuzz::as_bytes(data, size);
    constexpr std::uint16_t kCcsids[] = {37, 273, 1208};
    const std::uint16_t ccsid = kCcsids[size % 3];
    (void)rudiv::qsys::parse_object_description(reply, ccsid);
    (void)rudiv::qsys::parse_member_description(reply, ccsid);
    (void)rudiv::qsys::parse_file_description(reply);
    if (auto format = rudiv::qsys::parse_record_format(reply)) {
        FUZZ_CHECK(format->record_length > 12, "a record length of 12 or less was accepted");
    }
    if (auto storage = rudiv::qsys::storage::parse_system_status(reply)) {
        FUZZ_CHECK(storage->system_asp_usage <= 1'000'000, "a usage above 100% was accepted");
    }
    (void)rudiv::compiler::retrieve_rpg_evidence(reply, ccsid);
    (void)rudiv::qsys::session::path_resolution::resolve_qsys_object_name(reply);
    return 0;
}
