/*
 * Runs the file service's path operations as exchanges over one session: a request is built, sent
 * with send_packet, and its reply read and judged before the next exchange begins. Attribute
 * requests can be answered by a chain of replies, so their loops read until the chain indicator
 * says no more follow; the remaining requests take a single reply. Host return codes become errors
 * through request_failure, and replies that cannot be read become text failures. Showing links and
 * removing trees are sequences of these smaller operations, so a failure part way leaves the
 * earlier steps done.
 */
#include "rudiv/src/ifs/files.hpp"

#include "rudiv/src/filesystem/directory.hpp"
#include "rudiv/src/ifs/paths.hpp"
#include "rudiv/src/source_member/records.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <algorithm>

namespace rudiv::ifs {

using boost::asio::awaitable;

base::BoxedError text_failure(std::string message) { return base::text_error(std::move(message)); }
base::BoxedError io_failure(base::IoError error) { return base::box<base::IoError>(std::move(error)); }
base::BoxedError zezuz_failure(zezuz::ZezuzError error) { return base::box<zezuz::ZezuzError>(std::move(error)); }
// Going through reply_error keeps a host return code inside the boxed error, where is_file_in_use
// can still find it.
base::BoxedError reply_failure(const ReplyError& error) { return zezuz_failure(reply_error(error)); }

bool is_file_in_use(const base::Error& error) {
    constexpr std::uint16_t kFileInUse = 1;
    if (const auto* code = zezuz::error::find_host_code(error)) {
        const auto* rc = std::get_if<zezuz::error::HostReturnCode>(code);
        // Once a host code is found it decides alone: code 1 from another server id, or code 32
        // from this one, gives false without a look at the text.
        return rc && rc->server_id == protocol::kServerId && rc->value == kFileInUse;
    }
    return source_write::is_file_in_use_failure(error.display());
}

namespace {

// The root locale keeps the key independent of the machine's language settings: "I" becomes "i"
// even where Turkish rules would give a dotless letter.
std::string lower_key(const std::string& name) {
    std::string out;
    icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// The chain indicator and reply id of a reply, in this order.
base::Result<std::pair<std::uint16_t, std::uint16_t>> chain_and_id(base::ByteSpan frame) {
    // The word at 20 ends at byte 22, so a frame too short to hold the id at 18 already fails on
    // this read.
    auto chain = protocol::read_u16_at(frame, 20);
    if (!chain) return std::unexpected(text_failure(chain.error()));
    auto id = protocol::read_u16_at(frame, 18);
    if (!id) return std::unexpected(text_failure(id.error()));
    return std::pair{*chain, *id};
}

}  // namespace

// Builds each lower-case key once, sorts the keys with their original positions, then rearranges
// the entries. For the names b, C, a the sorted keys are (a,2), (b,0), (c,1), which makes from =
// {2, 0, 1}.
void sort_listing(std::vector<AttributeEntry>& entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lower_key(entries[i].name), i);
    // Comparing the key alone, with a stable sort, keeps names that differ just in case, such as
    // "Readme" and "README", in the order the host sent them.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Position i takes the entry at from[i]. The entries are moved into their
    // places along the cycles of that permutation, without a second vector of
    // entries (a large listing's entries fill megabytes).
    std::vector<std::size_t> from(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) from[i] = keys[i].second;
    keys.clear();
    // With from = {2, 0, 1}, start 0 holds b, moves a from 2 to 0, moves C from 1 to 2, and puts b
    // into 1. The later starts then find their positions settled.
    for (std::size_t start = 0; start < from.size(); ++start) {
        // A settled position names itself, whether its entry was in place from the beginning or
        // was put there by an earlier cycle.
        if (from[start] == start) continue;
        // The first move of the cycle overwrites this position, so its entry is held aside until
        // the position that wants it has been emptied.
        AttributeEntry held = std::move(entries[start]);
        std::size_t at = start;
        while (from[at] != start) {
            const std::size_t next = from[at];
            entries[at] = std::move(entries[next]);
            // Marking the position as settled is what stops the outer loop from walking the same
            // cycle again and undoing it.
            from[at] = at;
            at = next;
        }
        entries[at] = std::move(held);
        from[at] = at;
    }
}

// Sends one list request and adds an entry for every attribute reply until the chain ends. A
// failure anywhere in the chain discards what was gathered. A listing without entries is a success
// here; path_attributes is the one that turns it into a failure.
awaitable<base::Result<std::vector<AttributeEntry>>> list_attributes(FileServiceSession& session,
                                                                     std::string_view pattern, std::string_view path) {
    // Checked before anything is sent, so a refusal leaves no reply waiting on the session. The
    // request below states 1200 and its name is encoded as UTF-16 to match.
    if (session.preferred_ccsid != 1200)
        co_return std::unexpected(text_failure(fmt::format(
            "file-service selected CCSID {}; only UTF-16 CCSID 1200 is implemented", session.preferred_ccsid)));
    FileServerRequest request_1 = protocol::ListAttributes{std::string(pattern), 1200};
    if (auto sent = co_await send_packet(session, std::move(request_1)); !sent)
        co_return std::unexpected(io_failure(sent.error()));
    std::vector<AttributeEntry> entries;
    // Every entry's reply is read into the storage of the one before.
    Frame& frame = session.reply_buffer;
    for (;;) {
        if (auto received = co_await receive_packet_into(session, frame); !received)
            co_return std::unexpected(io_failure(received.error()));
        auto head = chain_and_id(frame);
        if (!head) co_return std::unexpected(head.error());
        const auto [chain, id] = *head;
        if (id == protocol::kReplyAttributes) {
            auto entry = protocol::parse_attribute_entry(frame, session.datastream_level);
            if (!entry) co_return std::unexpected(text_failure(entry.error()));
            // The entry's name was decoded into a string of its own, so the next receive may
            // overwrite the frame.
            entries.push_back(std::move(*entry));
        } else if (id == protocol::kReplyReturnCode) {
            auto rc = protocol::read_u16_at(frame, 22);
            if (!rc) co_return std::unexpected(text_failure(rc.error()));
            // Codes 0 and 18 are both accepted and the entries gathered so far stand. Another
            // code, such as 2, fails with a text naming `path`, which reads better than the
            // wildcard pattern that was sent.
            if (*rc != 0 && *rc != 18) co_return std::unexpected(zezuz_failure(request_failure(*rc, path)));
        } else {
            co_return std::unexpected(text_failure(fmt::format("unexpected file-service reply 0x{:04X}", id)));
        }
        // Bit 0 of the indicator announces a further reply. It is tested after the reply has been
        // handled, so the entry in the last reply counts too.
        if ((chain & 1) == 0) break;
    }
    sort_listing(entries);
    co_return entries;
}

// Uses the path itself as the pattern, so the listing answers for that one object, and takes the
// first entry.
awaitable<base::Result<AttributeEntry>> path_attributes(FileServiceSession& session, std::string_view path) {
    const auto normalized = normalize_remote_path(path);
    auto entries = co_await list_attributes(session, normalized, normalized);
    if (!entries) co_return std::unexpected(entries.error());
    if (entries->empty())
        co_return std::unexpected(text_failure("path returned no file-service attributes: " + normalized));
    AttributeEntry entry = std::move(entries->front());
    // An entry that came back with an empty name takes the normalised path, so callers have
    // something to show or address.
    if (entry.name.empty()) entry.name = normalized;
    co_return entry;
}

// Tries the path as a folder first and as a file second. A session failure during the folder
// listing leaves `entry` untouched; a failure during the open or close returns after the entry has
// already been rewritten.
awaitable<base::Result<void>> show_link_target(FileServiceSession& session, std::string_view path,
                                               AttributeEntry& entry) {
    if (!entry.is_link()) co_return base::Result<void>{};
    const auto normalized = normalize_remote_path(path);
    // What the host refused is an answer about the link; a failed exchange is
    // the session's and ends the caller's work.
    auto session_failed = [](const base::Error& error) { return base::find_io_error(error) != nullptr; };
    // For a link /a/l this lists "/a/l/.", which has entries when the link leads to a folder.
    // Failure texts still name /a/l.
    auto folder = co_await list_attributes(session, normalized + "/.", normalized);
    // A refusal by the host is not returned: it means the target is no folder, and the open below
    // is tried next.
    if (!folder && session_failed(*folder.error())) co_return std::unexpected(std::move(folder.error()));
    // Set ahead of the branches so that every outcome below, a refused open included, leaves the
    // entry shown as its target.
    entry.symbolic_link = false;
    entry.link_shown_as_target = true;
    // Type, size and dates come from the target, but the name is left alone, since the listed one
    // belongs to "<path>/." and not to the link.
    if (folder && !folder->empty() && folder->front().is_directory()) {
        const auto& target = folder->front();
        entry.object_type = target.object_type;
        entry.object_kind = target.object_kind;
        entry.size = target.size;
        entry.modified_seconds = target.modified_seconds;
        entry.modified_nanos = target.modified_nanos;
        entry.accessed_seconds = target.accessed_seconds;
        entry.accessed_nanos = target.accessed_nanos;
        entry.read_only = false;
        co_return base::Result<void>{};
    }
    // These are the values of an empty file and the result when the open is refused. Type 1 with
    // kind 0 is the same pairing parse_attribute_entry makes.
    entry.object_type = 1;
    entry.object_kind = 0;
    entry.size = 0;
    FileServerRequest open = protocol::OpenFile{normalized, session.preferred_ccsid, session.datastream_level};
    if (auto sent = co_await send_packet(session, std::move(open)); !sent)
        co_return std::unexpected(io_failure(sent.error()));
    auto frame = co_await receive_packet(session);
    if (!frame) co_return std::unexpected(io_failure(frame.error()));
    auto reply = protocol::parse_open_reply(*frame, session.datastream_level, normalized);
    // A link that leads nowhere (or to nothing that opens) is an empty file.
    if (!reply) co_return base::Result<void>{};
    entry.size = reply->size;
    // Zero seconds means the open reply gave no date, so the link's own date stays. The
    // microseconds were capped at 999999 by parse_open_reply, so the product is at most 999999000
    // and fits 32 bits.
    if (reply->modified_seconds != 0) {
        entry.modified_seconds = reply->modified_seconds;
        entry.modified_nanos = reply->modified_micros * 1000;
    }
    // The file was opened just to learn its size and date, so the handle goes back to the host at
    // once. A failed close is the result even though the entry is already filled in.
    co_return co_await close_file(session, normalized, reply->handle);
}

awaitable<base::Result<void>> show_link_targets(FileServiceSession& session, std::string_view directory,
                                                std::vector<AttributeEntry>& entries) {
    const auto folder = normalize_remote_path(directory);
    for (auto& entry : entries) {
        if (!entry.is_link()) continue;
        // The root already ends in a slash: "/" and "x" must give "/x", not "//x".
        const std::string path = folder == "/" ? "/" + entry.name : folder + "/" + entry.name;
        // The first failure ends the loop; links handled before it keep their new values.
        if (auto shown = co_await show_link_target(session, path, entry); !shown) co_return shown;
    }
    co_return base::Result<void>{};
}

// Chooses the pattern for the directory, lists it and filters the result. The entries arrive
// sorted by list_attributes, and removing some keeps that order.
awaitable<base::Result<std::vector<AttributeEntry>>> list_directory(FileServiceSession& session,
                                                                    std::string_view directory) {
    const auto normalized = normalize_remote_path(directory);
    std::string pattern;
    // Matches exactly the nine characters of "/QSYS.LIB" in any ASCII case. A library below it,
    // such as "/QSYS.LIB/A.LIB", does not match and takes the ordinary pattern.
    auto is_qsys_lib = [&] {
        if (normalized.size() != 9) return false;
        for (std::size_t i = 0; i < 9; ++i) {
            char c = normalized[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (c != "/QSYS.LIB"[i]) return false;
        }
        return true;
    };
    if (is_qsys_lib()) pattern = normalized + "/?*";
    else if (normalized == "/") pattern = "/*";
    else pattern = normalized + "/*";
    auto entries = co_await list_attributes(session, pattern, normalized);
    if (!entries) co_return std::unexpected(entries.error());
    // Without this filter remove_tree would follow "." back into the same directory without end,
    // and ".." up into the parent.
    std::erase_if(*entries, [](const AttributeEntry& e) { return e.name.empty() || e.name == "." || e.name == ".."; });
    co_return std::move(*entries);
}

// Asks by open handle instead of by name; `path` serves the failure texts alone. No CCSID in the
// replies is a success with an empty optional.
awaitable<base::Result<std::optional<std::uint16_t>>> object_ccsid(FileServiceSession& session, std::string_view path,
                                                                   std::uint32_t handle) {
    FileServerRequest request_2 = protocol::ListObjectAttributes{handle};
    if (auto sent = co_await send_packet(session, std::move(request_2)); !sent)
        co_return std::unexpected(io_failure(sent.error()));
    std::optional<std::uint16_t> result;
    for (;;) {
        auto frame = co_await receive_packet(session);
        if (!frame) co_return std::unexpected(io_failure(frame.error()));
        auto head = chain_and_id(*frame);
        if (!head) co_return std::unexpected(head.error());
        const auto [chain, id] = *head;
        if (id == protocol::kReplyAttributes) {
            auto ccsid = protocol::parse_object_attribute_reply(*frame);
            if (!ccsid) co_return std::unexpected(text_failure(ccsid.error()));
            // Reading goes on after a CCSID is found, because replies left in the chain would be
            // taken for the answer to the session's next request. The last attribute reply decides
            // the result.
            result = *ccsid;
        } else if (id == protocol::kReplyReturnCode) {
            auto rc = protocol::read_u16_at(*frame, 22);
            if (!rc) co_return std::unexpected(text_failure(rc.error()));
            if (*rc != 0 && *rc != 18) co_return std::unexpected(zezuz_failure(request_failure(*rc, path)));
        } else {
            co_return std::unexpected(text_failure(fmt::format("unexpected object-attribute reply 0x{:04X}", id)));
        }
        if ((chain & 1) == 0) break;
    }
    co_return result;
}

// A full exchange through path_attributes, with its boxed error converted to the other error type.
// A session whose preferred CCSID is not 1200 fails here as well, before anything is sent.
awaitable<zezuz::Result<void>> check_root_attributes(FileServiceSession& session) {
    auto entry = co_await path_attributes(session, "/");
    if (!entry) co_return std::unexpected(zezuz::error::from_boxed_error(entry.error()));
    co_return zezuz::Result<void>{};
}

awaitable<base::Result<void>> simple_request(FileServiceSession& session, FileServerRequest request,
                                             std::string_view path) {
    if (auto sent = co_await send_packet(session, std::move(request)); !sent)
        co_return std::unexpected(io_failure(sent.error()));
    auto frame = co_await receive_packet(session);
    if (!frame) co_return std::unexpected(io_failure(frame.error()));
    // The minimum of 24 bytes is what allows the return code to be read without a check below: it
    // sits at 22 and ends at 24.
    if (auto ok = protocol::check_reply_header(*frame, protocol::kReplyReturnCode, 24); !ok)
        co_return std::unexpected(text_failure(ok.error()));
    const auto rc = *protocol::read_u16_at(*frame, 22);
    // Unlike in the attribute chains, 18 is a failure here; 0 alone succeeds.
    if (rc != 0) co_return std::unexpected(zezuz_failure(request_failure(rc, path)));
    co_return base::Result<void>{};
}

// Sends the path as given. Normalising it and refusing the root are up to the caller, as
// remove_tree does before it calls this.
awaitable<base::Result<void>> delete_file(FileServiceSession& session, std::string_view path) {
    FileServerRequest request_3 = protocol::DeleteFile{std::string(path), session.preferred_ccsid};
    co_return co_await simple_request(session, std::move(request_3), path);
}

// The same precondition as delete_file: the path must already be normalised and must not be the
// root. The host is asked to remove this one directory, so remove_tree empties it first.
awaitable<base::Result<void>> remove_directory(FileServiceSession& session, std::string_view path) {
    FileServerRequest request_4 = protocol::DeleteDirectory{std::string(path), session.preferred_ccsid};
    co_return co_await simple_request(session, std::move(request_4), path);
}

awaitable<base::Result<void>> change_attributes(FileServiceSession& session, std::string_view path,
                                                std::optional<protocol::AttributeDate> modified,
                                                std::optional<protocol::AttributeDate> accessed,
                                                std::optional<std::uint32_t> attributes) {
    const auto normalized = normalize_remote_path(path);
    // The datastream level is carried along because the encoder picks the template length by it.
    // An absent optional leaves zeros in its fields.
    FileServerRequest request = protocol::ChangeAttributes{.name = normalized,
                                                           .name_ccsid = session.preferred_ccsid,
                                                           .datastream_level = session.datastream_level,
                                                           .modified = modified,
                                                           .accessed = accessed,
                                                           .attributes = attributes};
    co_return co_await simple_request(session, std::move(request), normalized);
}

awaitable<base::Result<void>> create_directory(FileServiceSession& session, std::string_view path) {
    const auto normalized = normalize_remote_path(path);
    // Tested after normalisation, because an empty path, blanks or a lone backslash have all
    // become "/" by then.
    if (auto ok = refuse_root_modification(normalized); !ok) co_return std::unexpected(text_failure(ok.error()));
    FileServerRequest request_5 = protocol::CreateDirectory{normalized, session.preferred_ccsid};
    co_return co_await simple_request(session, std::move(request_5), normalized);
}

awaitable<base::Result<void>> rename(FileServiceSession& session, std::string_view source, std::string_view target,
                                     bool replace) {
    const auto from = normalize_remote_path(source);
    const auto to = normalize_remote_path(target);
    // Both ends are checked before anything is sent, so a refusal costs no exchange. Failures
    // reported by the host name the source path.
    if (auto ok = refuse_root_modification(from); !ok) co_return std::unexpected(text_failure(ok.error()));
    if (auto ok = refuse_root_modification(to); !ok) co_return std::unexpected(text_failure(ok.error()));
    FileServerRequest request_6 = protocol::Rename{from, to, session.preferred_ccsid, replace};
    co_return co_await simple_request(session, std::move(request_6), from);
}

awaitable<base::Result<void>> close_file(FileServiceSession& session, std::string_view path, std::uint32_t handle) {
    FileServerRequest request_7 = protocol::CloseFile{handle};
    if (auto sent = co_await send_packet(session, std::move(request_7)); !sent)
        co_return std::unexpected(io_failure(sent.error()));
    auto frame = co_await receive_packet(session);
    if (!frame) co_return std::unexpected(io_failure(frame.error()));
    auto id = protocol::read_u16_at(*frame, 18);
    if (!id) co_return std::unexpected(text_failure(id.error()));
    // The host may answer a close with either reply, and both are read for a return code at 22.
    // simple_request does not fit here because it accepts a single reply id.
    if (*id != protocol::kReplyClose && *id != protocol::kReplyReturnCode)
        co_return std::unexpected(text_failure(fmt::format("unexpected file close reply 0x{:04X}", *id)));
    auto rc = protocol::read_u16_at(*frame, 22);
    if (!rc) co_return std::unexpected(text_failure(rc.error()));
    if (*rc != 0) co_return std::unexpected(zezuz_failure(request_failure(*rc, path)));
    co_return base::Result<void>{};
}

awaitable<base::Result<void>> close_handle(FileServiceSession& session, std::string_view path, std::uint32_t handle) {
    co_return co_await close_file(session, path, handle);
}

// Works in two passes: files are deleted while the directories are being discovered, then the
// emptied directories are removed. For /a holding f and b, with g in b, the order is /a/f, /a/b/g,
// /a/b, /a.
awaitable<base::Result<void>> remove_tree(FileServiceSession& session, std::string_view path, bool recursive) {
    const auto normalized = normalize_remote_path(path);
    // Comes before the first request, so a path that normalises to the root never reaches the
    // host.
    if (auto ok = refuse_root_modification(normalized); !ok) co_return std::unexpected(text_failure(ok.error()));
    auto entry = co_await path_attributes(session, normalized);
    if (!entry) co_return std::unexpected(entry.error());
    if (!entry->is_directory()) co_return co_await delete_file(session, normalized);
    if (!recursive) co_return co_await remove_directory(session, normalized);
    std::vector<std::string> stack{normalized};
    std::vector<std::string> visited;
    while (!stack.empty()) {
        std::string dir = std::move(stack.back());
        stack.pop_back();
        // A directory is recorded before its children are discovered, so a parent stands ahead of
        // everything below it in `visited`.
        visited.push_back(dir);
        auto entries = co_await list_directory(session, dir);
        if (!entries) co_return std::unexpected(entries.error());
        // The listing was read to its end above, so the session is free for the delete exchanges
        // made in this loop.
        for (const auto& child : *entries) {
            auto child_path = filesystem::directory::join_child_path(dir, child.name);
            if (child.is_directory()) {
                stack.push_back(std::move(child_path));
            } else if (auto ok = co_await delete_file(session, child_path); !ok) {
                // The first refusal stops the removal. Files already deleted stay deleted, and no
                // directory has been removed yet.
                co_return std::unexpected(ok.error());
            }
        }
    }
    // Going backwards reaches every child before its parent, so a directory is empty by the time
    // its removal is requested.
    for (auto it = visited.rbegin(); it != visited.rend(); ++it)
        if (auto ok = co_await remove_directory(session, *it); !ok) co_return std::unexpected(ok.error());
    co_return base::Result<void>{};
}

}  // namespace rudiv::ifs
