#pragma once
// The summary an RPG compile leaves in the data area RETURNCODE of its job's
// QTEMP, read back through QWCRDTAA as evidence of how the compile ended. The
// reply of that call is checked field by field: the API reported an error,
// the area was observed (and decoded, or found uninterpretable), or the reply
// was not what the call must return.

#include "ZEZUZ/src/error/error.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace rudiv::compiler {

inline constexpr std::size_t kReturnCodeAreaLength = 400;

struct RpgReturnCodeFields {
    bool module_created = false;
    bool compiler_errors = false;
    bool source_errors = false;
    bool translator_not_called = false;
    std::uint32_t source_statements = 0;
    std::uint16_t generation_severity = 0;
    std::uint16_t highest_diagnostic_severity = 0;
    std::uint32_t error_count = 0;
    std::string compile_date;
    std::string compile_time;
    std::string object_name;
    std::string object_library;
    std::string source_file;
    std::string source_library;
    std::string source_member;
    friend bool operator==(const RpgReturnCodeFields&, const RpgReturnCodeFields&) = default;
};

struct RpgObserved {
    std::uint32_t job_ccsid = 0;
    std::vector<std::uint8_t> raw;  // the 400 bytes of the area
    RpgReturnCodeFields fields;
};
struct RpgUninterpretable {
    std::uint32_t job_ccsid = 0;
    std::vector<std::uint8_t> raw;
    std::string reason;
};
struct RpgApiError {
    std::string message_id;
    std::uint32_t bytes_available = 0;
};
struct RpgUnavailable {
    zezuz::ZezuzError error;  // category Protocol: the reply rule that was broken
};
using RpgEvidence = std::variant<RpgObserved, RpgUninterpretable, RpgApiError, RpgUnavailable>;

// The whole reply of the QWCRDTAA call and the job CCSID the area is decoded in.
RpgEvidence retrieve_rpg_evidence(std::span<const std::uint8_t> reply, std::uint32_t job_ccsid);

// One output parameter of the reply at `position` (advanced past it), at most `capacity` bytes.
std::expected<std::vector<std::uint8_t>, std::string> read_output_slot(std::span<const std::uint8_t> reply,
                                                                       std::size_t& position, std::size_t capacity);

std::expected<RpgReturnCodeFields, std::string> decode_return_code_area(std::span<const std::uint8_t> area,
                                                                        std::uint32_t ccsid);

}  // namespace rudiv::compiler
