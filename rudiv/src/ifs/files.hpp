#pragma once
// What the file server knows about paths (attribute entries, directory
// listings, the CCSID of an open file) and its one-shot requests (delete,
// create, rename, close), with the removal of whole trees built on them.
// Errors are the session's I/O errors or texts (base::BoxedError).

#include "rudiv/src/ifs/session.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::ifs {

template <class T>
using Task = boost::asio::awaitable<base::Result<T>>;

// Entries matching `pattern` (sent as given), in listing order; `path` names the
// request in failure texts.
Task<std::vector<AttributeEntry>> list_attributes(FileServiceSession& session, std::string_view pattern,
                                                  std::string_view path);
// The entry of one path (normalised first).
Task<AttributeEntry> path_attributes(FileServiceSession& session, std::string_view path);
// The entries of a directory without ".", ".." and empty names.
Task<std::vector<AttributeEntry>> list_directory(FileServiceSession& session, std::string_view directory);
// The CCSID recorded for an open file, if any.
Task<std::optional<std::uint16_t>> object_ccsid(FileServiceSession& session, std::string_view path,
                                                std::uint32_t handle);
// Whether the file service still answers: asks for the attributes of "/" and
// drops them.
boost::asio::awaitable<zezuz::Result<void>> check_root_attributes(FileServiceSession& session);

// An unfollowed symbolic link at `path` shown as what the file server reaches
// through it: a folder when "<path>/." lists, else a file with the size and
// date an open of the path reports, or an empty file when the link leads
// nowhere. Other entries stay as they are. Fails only when the session fails.
Task<void> show_link_target(FileServiceSession& session, std::string_view path, AttributeEntry& entry);
// The same for every link among the entries of `directory`.
Task<void> show_link_targets(FileServiceSession& session, std::string_view directory,
                             std::vector<AttributeEntry>& entries);

// Sorts entries by their Unicode lower-case names (stable).
void sort_listing(std::vector<AttributeEntry>& entries);

// A request answered by one return-code reply (0 succeeds).
Task<void> simple_request(FileServiceSession& session, FileServerRequest request, std::string_view path);
Task<void> delete_file(FileServiceSession& session, std::string_view path);
Task<void> remove_directory(FileServiceSession& session, std::string_view path);
Task<void> create_directory(FileServiceSession& session, std::string_view path);
Task<void> rename(FileServiceSession& session, std::string_view source, std::string_view target, bool replace);
Task<void> close_file(FileServiceSession& session, std::string_view path, std::uint32_t handle);
// Stores dates and fixed attributes of an existing file or folder (the path is
// normalised first); what is absent stays as it is.
Task<void> change_attributes(FileServiceSession& session, std::string_view path,
                             std::optional<protocol::AttributeDate> modified,
                             std::optional<protocol::AttributeDate> accessed, std::optional<std::uint32_t> attributes);
// The entry point of handles kept by other owners; forwards to close_file.
Task<void> close_handle(FileServiceSession& session, std::string_view path, std::uint32_t handle);
// A file is deleted; a directory removed, with everything below it when
// `recursive` (files as found, then directories deepest first).
Task<void> remove_tree(FileServiceSession& session, std::string_view path, bool recursive);

// Error helpers shared by the file-service operations.
base::BoxedError text_failure(std::string message);
base::BoxedError io_failure(base::IoError error);
base::BoxedError zezuz_failure(zezuz::ZezuzError error);
// A reply that could not be used (request_failure's error when the host
// refused the request with a return code).
base::BoxedError reply_failure(const ReplyError& error);

// Whether a failure is the file server reporting the file (a member) in use,
// which callers wait out: decided on the host's return code 1 when the failure
// carries a return code; a failure that arrived only as text counts when it
// holds both "file is in use" and "return code 1".
bool is_file_in_use(const base::Error& error);

}  // namespace rudiv::ifs
