#pragma once
// Member contents proven on a host: a member's records exported through a
// QTEMP alias and read strictly, the staged members read before publication,
// a published member compared with its staged snapshot, the member lists of a
// source file, and the publication of one member through operation-owned
// temporary members.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/qsys/session/user_space.hpp"
#include "rudiv/src/qsys/source_file/metadata.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/members.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rudiv::transfer::members {

// Everything a member on the host is compared with: its name, source type
// and text, and its records in relative-record-number order. A staged
// member's plan holds records already converted to the destination format.
struct MemberSnapshot {
    std::string member;
    std::string source_type;
    std::string text;
    std::vector<VerificationRecord> records;
    friend bool operator==(const MemberSnapshot&, const MemberSnapshot&) = default;
};

using MemberList = std::map<std::string, qsys::MemberListEntry>;

base::async::Awaitable<zezuz::Result<std::vector<VerificationRecord>>> export_member_verification(
    NativeEndpoint& endpoint, const std::string& library, const std::string& file, const std::string& member,
    OperationRecord& record);

// Each selected member of QTEMP/<staging_file> as staged, in selection order:
// its description (identity and source type checked) and its records, within
// the configured byte budget. Cancellation is tested before each member.
base::async::Awaitable<zezuz::Result<std::vector<MemberSnapshot>>> verify_staged_members(
    NativeEndpoint& endpoint, const std::string& staging_file, const std::vector<SelectionItem>& selected,
    const CancelFlag& cancel, OperationRecord& record);

// The plan of each selected member of QTEMP/<staging_file>, in selection
// order: the staged member (`verify_staged_members`) with its records
// converted from the source to the destination format, within the same
// budget.
base::async::Awaitable<zezuz::Result<std::vector<MemberSnapshot>>> read_staged_members(
    NativeEndpoint& endpoint, const std::string& staging_file, const std::vector<SelectionItem>& selected,
    const RecordFormat& source, const RecordFormat& destination, const CancelFlag& cancel, OperationRecord& record);

// The members of a source file in the host's listing order.
base::async::Awaitable<zezuz::Result<std::vector<qsys::MemberListEntry>>> list_file_members(NativeEndpoint& endpoint,
                                                                                            const std::string& library,
                                                                                            const std::string& file);
// The same listing keyed by member name.
base::async::Awaitable<zezuz::Result<MemberList>> list_destination_members(NativeEndpoint& endpoint,
                                                                           const std::string& library,
                                                                           const std::string& file);

// Member `member` of <library>/<file> must hold exactly the expected records,
// source type and text.
base::async::Awaitable<zezuz::Result<void>> verify_member_snapshot(NativeEndpoint& endpoint,
                                                                  const std::string& library,
                                                                  const std::string& file, const std::string& member,
                                                                  const MemberSnapshot& expected,
                                                                  OperationRecord& record);

// The published member (under the plan's member name) must hold exactly
// the plan.
base::async::Awaitable<zezuz::Result<void>> verify_published_member(NativeEndpoint& endpoint,
                                                                    const std::string& library, const std::string& file,
                                                                    const MemberSnapshot& plan,
                                                                    OperationRecord& record);

struct Publication {
    std::string library;
    std::string file;
    std::string staging_file;  // in QTEMP
    std::string candidate;
    std::optional<std::string> backup;  // set when the member exists
    std::size_t item = 0;               // the member's position in the record's items
    bool identical_format = false;
};

// Publishes one planned member: built under its candidate name, locked,
// filled by a native copy, described, proven equal to the plan, swapped in
// by renames (an existing member kept under its backup name until then),
// proven again, and the backup removed. A failure while the destination is
// changing rolls it back to what it held and proves that; what could not be
// confirmed stays in the record's recovery paths with a warning.
base::async::Awaitable<zezuz::Result<void>> publish_member(NativeEndpoint& endpoint, const Publication& publication,
                                                          const MemberSnapshot& plan, OperationRecord& record);

// Whether a selected member appeared, vanished or changed between two lists
// (an absent list counts as empty).
bool selected_members_changed(const std::vector<SelectionItem>& selected, const std::optional<MemberList>& before,
                              const std::optional<MemberList>& after);

// The metadata of a staged file that must be a source physical file.
zezuz::Result<qsys::SourceFileMetadata> require_source_physical_file(
    const std::optional<qsys::SourceFileMetadata>& metadata);

std::string member_path(const std::string& library, const std::string& file, const std::string& member);

}  // namespace rudiv::transfer::members
