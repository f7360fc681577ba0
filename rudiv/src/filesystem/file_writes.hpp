#pragma once
// Whole-file writes to the host: an IFS file through the file server, or a
// source member's text through the member writer, created, replaced or
// refused as the create and overwrite flags say.

#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace rudiv::filesystem {

enum class WriteTargetKind : std::uint8_t { IfsFile = 0, SourceMember = 1 };
enum class Created : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };

struct WriteOutcome {
    std::string path;
    WriteTargetKind kind = WriteTargetKind::IfsFile;
    // A member's text differs in its host form (line ends, controls) from
    // the bytes written; always false for an IFS file.
    bool content_normalized = false;
    // For a member: whether this write created it. For an IFS file: from the
    // flags alone (create only: yes; overwrite only: no; both: unknown).
    Created created = Created::No;
    friend bool operator==(const WriteOutcome&, const WriteOutcome&) = default;
};

// `base_text` is the member text the caller read and edited, when it has one: a
// member that no longer holds it is refused (Conflict) and left as it is.
boost::asio::awaitable<zezuz::Result<WriteOutcome>> write_whole_file(
    qsys::CommandFileSessionPair pair, std::string path, std::span<const std::uint8_t> content, bool create,
    bool overwrite, std::optional<std::string> base_text = std::nullopt);

}  // namespace rudiv::filesystem
