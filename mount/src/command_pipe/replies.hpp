#pragma once
// The command pipe's replies that only describe the mount: the debug and SQL
// connection descriptions, the catalogue reply with the drive's mount paths,
// and the request-level failure. Every reply is a JSON object; the server
// writes it with its keys (nested ones too) in ascending byte order.

#include "mount/src/mount_layout/mount_paths.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::command_pipe {

inline constexpr std::string_view kNoDebugger = "Restart the mount with a debugger-capable VODUZO build.";
inline constexpr std::string_view kNoSqlService = "Restart the mount with a SQL-capable VODUZO build.";

// A reply object and at most one member written ahead as JSON text (keys in
// ascending byte order): the catalogue, written once, and the offered
// actions, written straight from their records, instead of as objects the
// line's writer builds and sorts again. `object` holds that member as null
// until the line is written.
struct Reply {
    Reply() = default;
    Reply(boost::json::object reply) : object(std::move(reply)) {}
    boost::json::object object;
    std::string written_key;                          // empty: none
    // The member's value; none when it could not be written (a text that is
    // not UTF-8), which fails the reply as a failing writer would.
    std::shared_ptr<const std::string> written_text;
};

// The failure of a request that was not served: the capture reply's failure
// form ({"type":"captureResult","ok":false,"output":"","error":...}).
boost::json::object capture_failure_reply(std::string_view message);

// "getDebugInfo": the debug connection description (as the debug pipe writes
// it) with the greeting versions, or the "unavailable" form without it.
boost::json::object debug_info_reply(const std::optional<boost::json::object>& debug);

// What "getSqlInfo" describes: the SQL pipe's settings and its cleanup log
// (each call gives the log's current reports, oldest first; empty function:
// the service keeps none).
struct SqlDescription {
    boost::json::object sql;
    std::function<std::vector<boost::json::value>()> cleanup_log;
};
boost::json::object sql_info_reply(const std::optional<SqlDescription>& sql);

// The remote path behind the drive's root: the first mount path's, when it is
// mounted at "/".
std::optional<std::string> remote_root(const mount_layout::MountLayout& layout);
// [{"mountAt":..,"path":..,"readOnly":..}, ...] in layout order.
boost::json::array write_mount_paths(const mount_layout::MountLayout& layout);

// Where a remote target lies on the drive: one match per mount path that
// contains it.
struct MountPathMatch {
    std::string native_root;    // the mount path's native form, upper case, no trailing "/"
    std::string drive_prefix;   // "\" and the folder, or empty at the drive's root
    std::string relative_rest;  // below the native root, no leading "/"
    bool operator==(const MountPathMatch&) const = default;
};
// `target`: the native IFS form in upper case.
std::vector<MountPathMatch> mount_paths_containing(const mount_layout::MountLayout& layout, std::string_view target);

// "getCommandsConfig": the catalogue (as it serializes itself, or null), the
// remote root, the built-in features, the mount paths and the layout version.
boost::json::object commands_config_reply(std::optional<boost::json::object> catalogue,
                                          const mount_layout::MountLayout& layout, bool native_debugger);

}  // namespace voduzo::command_pipe
