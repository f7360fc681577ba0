#pragma once
// A whole new content for a remote file in one operation: an IFS stream file,
// or a QSYS source member whose bytes are its text in UTF-8. `create` lets a
// missing file or member be made, `overwrite` lets an existing one be
// replaced. A new member whose text cannot be written is removed again.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace rudiv::filesystem {

enum class Created : std::uint8_t { No, Yes, Unknown };

struct FileWriteOutcome {
    std::string path;  // as the caller passed it
    // IFS files: what the file service wrote; members: the text's byte length.
    std::uint64_t written = 0;
    bool member = false;
    // Members: the stored text will not read back byte for byte (line ends,
    // a last line without its end, trailing blanks).
    bool normalized = false;
    // IFS files: Yes with create alone, No with overwrite alone, Unknown with both.
    Created created = Created::No;
    friend bool operator==(const FileWriteOutcome&, const FileWriteOutcome&) = default;
};

template <class T>
using WriteTask = boost::asio::awaitable<zezuz::Result<T>>;

// `content` must stay alive until the write completes. `base_text` is the
// member text the caller read and edited, when it has one: a member that no
// longer holds it is refused (Conflict) and left as it is.
WriteTask<FileWriteOutcome> write_whole_file(qsys::CommandFileSessionPair pair, std::string path,
                                             std::span<const std::uint8_t> content, bool create, bool overwrite,
                                             std::optional<std::string> base_text = std::nullopt);

// The member branch of write_whole_file.
WriteTask<FileWriteOutcome> write_whole_member(qsys::CommandFileSessionPair pair, std::string path,
                                               qsys::QsysMemberPath member, std::span<const std::uint8_t> content,
                                               bool create, bool overwrite,
                                               std::optional<std::string> base_text = std::nullopt);

// The IFS branch of write_whole_file.
WriteTask<FileWriteOutcome> write_file_content(::rudiv::ifs::FileServiceSession& files, std::string path,
                                               std::span<const std::uint8_t> content, bool create, bool overwrite);

}  // namespace rudiv::filesystem
