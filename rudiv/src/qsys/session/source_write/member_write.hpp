#pragma once
// Replacing the whole text of one QSYS source member so that every record that
// survives the edit keeps its sequence number (SRCSEQ) and date (SRCDAT):
// changed records get the host's date, inserted records numbers between their
// neighbours. Three ways, chosen by comparing the member's text with the new
// text: nothing to do; SQL updates of the changed records in place through a
// QTEMP alias (same line count, every line at its position); or a full
// rewrite: the new records go into a staging member of the same file, are
// numbered and dated there from a QTEMP snapshot of the old records, and are
// switched into the member.
//
// A member holds its old text or the new text, never a mix: the changes to the
// member itself (the in-place updates, the switch of a full rewrite) run as
// one unit of work under commitment control, which the host rolls back when
// it is not committed, also when the connection is lost. Only a COMMIT whose
// reply is lost leaves the writer unable to tell which of the two texts the
// member holds.
//
// Nor does a member end with a text the caller did not read: the write holds
// the member (other jobs may read it, not change it) while it reads the member
// again, compares it with the caller's base and writes. A member that changed
// since the caller read it is refused with a Conflict error and nothing is
// written.

#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/source_member/records.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include "base/async/clock.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::source_write {

struct MemberWriteOptions {
    // The member text the caller read and edited, as the member read returned
    // it (line ends and control characters are compared after the same
    // normalisation as the new text). When the member no longer holds this
    // text the write fails with a Conflict error (conflict kind Other) whose
    // text is "source member <LIB>/<FILE>(<MEMBER>) changed since it was
    // read; nothing was written", and the member is left as it is. Absent:
    // the caller has no base (a member it has just created, a blind
    // overwrite); the write then replaces whatever the member holds when it
    // takes hold of it, still without mixing texts.
    std::optional<std::string> expected_base;
    // Runs the waits between attempts while the member is in use by another
    // job; the process's steady clock when null.
    base::async::Clock* clock = nullptr;
};

// What a member holds after a write that failed.
enum class MemberContent : std::uint8_t {
    Old,      // its text before the write (nothing, or everything, was undone)
    New,      // the new text
    Unknown,  // either its old or its new text, whole (the reply to COMMIT was lost)
};

// Replaces the member's text with `text` (UTF-8; line ends LF, CR LF or CR).
// `path` is the member's native .MBR path for the file service. Returns the
// byte length of `text` as given. Every failure says in its text, and
// member_content_after tells, what the member holds afterwards.
boost::asio::awaitable<zezuz::Result<std::uint64_t>> run_member_write(qsys::CommandFileSessionPair pair,
                                                                      std::string library, std::string source_file,
                                                                      std::string member, std::string path,
                                                                      std::string text,
                                                                      MemberWriteOptions options = {});

// run_member_write after its check that the command session's metadata cache
// belongs to its channel.
boost::asio::awaitable<zezuz::Result<std::uint64_t>> rewrite_member(qsys::CommandFileSessionPair pair,
                                                                    std::string library, std::string source_file,
                                                                    std::string member, std::string path,
                                                                    std::string text, MemberWriteOptions options = {});

// Why a write was refused when the new text has a line the member's records
// cannot hold (a character outside its CCSID, a control character or tab, a
// line too long); absent for other errors. Such a write sends nothing that
// changes the host; its text names the member, the line and the reason.
std::optional<TextRefusal::Kind> text_refusal_after(const base::Error& error);

// `text` as a member's records keep it and a read of the member gives it
// back: each line ended by LF, without trailing blanks (a record is padded
// with blanks to its width, so they are no part of what it stores).
std::string stored_lines(std::string_view text);

// The staging member of a full rewrite of `member` in `source_file`: "Q" and
// nine characters (A-Z, 0-9) of a hash of the two names. One name per member,
// so a staging member left by an interrupted write is found and removed by the
// member's next full rewrite.
std::string staging_member_name(std::string_view source_file, std::string_view member);

// Removes the staging members a member list shows beside their members:
// leftovers of saves cut off, also in earlier processes. A leftover goes only
// while its member can be allocated at once (a save of the member that is
// running holds it, and its staging member stays); `members` are the names of
// the source file's members. Answers the staging members removed.
boost::asio::awaitable<std::vector<std::string>> remove_left_staging_members(qsys::CommandFileSessionPair pair,
                                                                             std::string library,
                                                                             std::string source_file,
                                                                             std::vector<std::string> members);

// What the member holds after a failed write: Old for failures before
// anything was written (a refused name, a conflict, an in-use member), the
// value the write recorded otherwise; absent for errors that did not come
// from a member write.
std::optional<MemberContent> member_content_after(const base::Error& error);

}  // namespace rudiv::source_write
