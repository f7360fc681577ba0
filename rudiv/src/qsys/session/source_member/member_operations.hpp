#pragma once
// Operations on one member of a source physical file through a command
// session: the source-file check, create (ADDPFM), delete (RMVM), rename
// (RNMM), source-type change (CHGPFM), the member's description (QUSRMBRD),
// and a drive rename that renames and retypes with the rename undone when the
// retype fails. Only names that pass the ZID i name rule reach a command.
// Each call awaits its exchanges in turn; nothing is retried.

#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace rudiv::qsys::session::source_member {

template <class T>
using Task = boost::asio::awaitable<zezuz::Result<T>>;

// The file must be a source physical file.
Task<void> require_source_file(CommandSession& session, std::string library, std::string file);
// ADDPFM FILE(<library>/<file>) MBR(<member>) SRCTYPE(<type>).
Task<void> create_member(CommandSession& session, std::string library, std::string file, std::string member,
                         std::string source_type);
// A new member of the path's source type holding `text`; removed again when
// its text cannot be written. Returns the text's byte length.
Task<std::uint64_t> create_member_with_text(CommandFileSessionPair pair, QsysMemberPath member, std::string text);
// RMVM FILE(<library>/<file>) MBR(<member>).
Task<void> delete_member(CommandSession& session, std::string library, std::string file, std::string member);
// RNMM ... NEWMBR(<new member>); a new name equal to the old one but for letter
// case is refused before any exchange.
Task<void> rename_member(CommandSession& session, std::string library, std::string file, std::string member,
                         std::string new_member);
// CHGPFM FILE(<library>/<file>) MBR(<member>) SRCTYPE(<type>).
Task<void> change_member_type(CommandSession& session, std::string library, std::string file, std::string member,
                              std::string source_type);
Task<MemberDescription> retrieve_member_description(CommandSession& session, std::string library, std::string file,
                                                    std::string member);

// The rename of a member file on the drive, `from` and `to` as the drive names
// them: renames the member when its name changes and retypes it when the
// destination's extension names another type; a failed retype after a rename
// undoes the rename. Returns the destination's source type.
Task<std::string> rename_or_retype_member(CommandSession& session, std::string from, std::string to,
                                          QsysMemberPath source, QsysMemberPath destination);

}  // namespace rudiv::qsys::session::source_member
