#pragma once
// Member verification: the SQL that exports a member's records through a QTEMP
// alias as a self-checking text (a header with the record count, one line per
// record with its relative record number, sequence number, date and data in
// hexadecimal, continuation lines for long records, a trailer with the count
// again), the strict reader of that text, and the pure naming helpers of member
// publication.

#include "ZEZUZ/src/error/error.hpp"
#include "rudiv/src/transfer/reports.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::transfer::members {

struct VerificationRecord {
    std::string sequence;  // the hexadecimal text as exported
    std::string date;      // the hexadecimal text as exported
    std::vector<std::uint8_t> data;  // the record without its sequence and date, in the file's encoding
    friend bool operator==(const VerificationRecord&, const VerificationRecord&) = default;
};

inline constexpr std::uint32_t kVerificationChunk = 4096;
// A record of at most 32,768 data bytes: its first chunk and 7 continuations.
inline constexpr std::uint32_t kMaxContinuations = 7;

// The export query over QTEMP/<alias> for records of `data_width` bytes of data.
std::string verification_export_sql(std::string_view alias, std::uint32_t data_width);
// The alias of one export: "IM" and the first 8 digits of an operation id, upper-cased.
std::string verification_alias(std::string_view operation_id);

zezuz::Result<std::vector<VerificationRecord>> verify_member_export(std::string_view text);

inline constexpr std::uint64_t kEvidenceBudget = 7 * 1024 * 1024;
// The estimated size of an export's portable evidence against the 7 MiB budget.
std::uint64_t evidence_estimate(const ExportRequest& request, const std::set<LibraryObject>& inventory,
                                const std::map<ObjectKey, std::string>& owners);
zezuz::Result<void> member_evidence(const ExportRequest& request, const std::set<LibraryObject>& inventory,
                                    const std::map<ObjectKey, std::string>& owners);

// A source file's record format: the whole record length (with the 12 bytes
// of sequence number and date) and its CCSID when the host knows it.
struct RecordFormat {
    std::uint64_t record_length = 0;
    bool ccsid_known = false;
    std::uint16_t ccsid = 0;
    friend bool operator==(const RecordFormat&, const RecordFormat&) = default;
};

// The records a member of the destination format must hold to equal the
// source records: the data decoded from the source CCSID, encoded in the
// destination's and filled with blanks to its width; sequence numbers and
// dates unchanged. Refused whenever a byte would be lost or the width cannot
// be filled exactly.
zezuz::Result<std::vector<VerificationRecord>> plan_member_conversion(const std::vector<VerificationRecord>& records,
                                                                      const RecordFormat& source,
                                                                      const RecordFormat& destination);

// The CALL of QLIRNMO that moves QTEMP/<old_name> into <library> as <new_name>
// (no replace); every name must be canonical.
zezuz::Result<std::string> rename_published_container(std::string_view old_name, std::string_view library,
                                                      std::string_view new_name);
// A free member name of this operation: the two-character prefix, five
// characters of the operation id, three hexadecimal digits of the counter.
zezuz::Result<std::string> allocate_operation_member_name(std::string_view prefix, std::string_view operation_id,
                                                          std::set<std::string>& in_use, std::uint32_t& counter);

}  // namespace rudiv::transfer::members
