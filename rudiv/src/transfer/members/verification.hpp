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

// What a staged member holds: its description and its records.
struct StagedMember {
    std::string member;
    std::string source_type;
    std::string text;
    std::vector<VerificationRecord> records;
};

using MemberList = std::map<std::string, qsys::MemberListEntry>;

base::async::Awaitable<zezuz::Result<std::vector<VerificationRecord>>> export_member_verification(
    NativeEndpoint& endpoint, const std::string& library, const std::string& file, const std::string& member,
    OperationRecord& record);

// Each selected member of QTEMP/<saved_file>, in selection order, within the
// configured byte budget.
base::async::Awaitable<zezuz::Result<std::vector<StagedMember>>> verify_staged_members(
    NativeEndpoint& endpoint, const std::string& saved_file, const std::vector<SelectionItem>& selected,
    const CancelFlag& cancel, OperationRecord& record);

base::async::Awaitable<zezuz::Result<MemberList>> list_destination_members(NativeEndpoint& endpoint,
                                                                          const std::string& library,
                                                                          const std::string& file);

// The published member must hold the staged records, source type and text.
base::async::Awaitable<zezuz::Result<void>> verify_published_member(NativeEndpoint& endpoint,
                                                                   const std::string& library,
                                                                   const std::string& file,
                                                                   const StagedMember& staged,
                                                                   OperationRecord& record);

struct Publication {
    std::string library;
    std::string file;
    std::string saved_file;  // in QTEMP
    std::string candidate;
    std::optional<std::string> backup;  // set when the member exists
    bool layouts_equal = false;
};

// Writes one member through its candidate and renames it into place; an
// existing member is kept under its backup name until the candidate is in
// place. The candidate's path stays a recovery path while its outcome is open.
base::async::Awaitable<zezuz::Result<void>> publish_member(NativeEndpoint& endpoint, const Publication& publication,
                                                          const StagedMember& staged, const CancelFlag& cancel,
                                                          OperationRecord& record);

// Whether a selected member appeared, vanished or changed between two lists
// (an absent list counts as empty).
bool selected_members_changed(const std::vector<SelectionItem>& selected, const std::optional<MemberList>& before,
                              const std::optional<MemberList>& after);

// The metadata of a staged file that must be a source physical file.
zezuz::Result<qsys::SourceFileMetadata> require_source_physical_file(
    const std::optional<qsys::SourceFileMetadata>& metadata);

std::string member_path(const std::string& library, const std::string& file, const std::string& member);

}  // namespace rudiv::transfer::members
