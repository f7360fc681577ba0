#include "mount/src/command_pipe/replies.hpp"

#include "rudiv/src/qsys/paths.hpp"

namespace voduzo::command_pipe {

namespace json = boost::json;

json::object capture_failure_reply(std::string_view message) {
    json::object reply;
    reply["type"] = "captureResult";
    reply["ok"] = false;
    reply["output"] = "";
    reply["error"] = message;
    return reply;
}

json::object debug_info_reply(const std::optional<json::object>& debug) {
    json::object reply;
    reply["type"] = "debugInfoResult";
    if (!debug) {
        reply["ok"] = false;
        reply["code"] = "unavailable";
        reply["error"] = kNoDebugger;
        return reply;
    }
    reply["ok"] = true;
    reply["debug"] = *debug;
    reply["helloVersions"] = json::array{1, 2};
    return reply;
}

json::object sql_info_reply(const std::optional<SqlDescription>& sql) {
    json::object reply;
    reply["type"] = "sqlInfoResult";
    if (!sql) {
        reply["ok"] = false;
        reply["code"] = "unavailable";
        reply["error"] = kNoSqlService;
        return reply;
    }
    reply["ok"] = true;
    reply["sql"] = sql->sql;
    if (sql->cleanup_log) {
        // The log's lock is held only while it is copied.
        auto reports = sql->cleanup_log();
        json::array list;
        list.reserve(reports.size());
        for (auto& report : reports) list.push_back(std::move(report));
        reply["recentCleanup"] = std::move(list);
    } else {
        reply["recentCleanup"] = nullptr;
    }
    return reply;
}

std::optional<std::string> remote_root(const mount_layout::MountLayout& layout) {
    if (!layout.empty() && layout.front().mount_at == "/") return layout.front().path;
    return std::nullopt;
}

json::array write_mount_paths(const mount_layout::MountLayout& layout) {
    json::array paths;
    for (const auto& entry : layout) {
        json::object item;
        item["path"] = entry.path;
        item["mountAt"] = entry.mount_at;
        item["readOnly"] = entry.read_only;
        paths.push_back(std::move(item));
    }
    return paths;
}

std::vector<MountPathMatch> mount_paths_containing(const mount_layout::MountLayout& layout, std::string_view target) {
    std::vector<MountPathMatch> matches;
    for (const auto& entry : layout) {
        std::string root = rudiv::qsys::native_path_for(entry.path);
        while (!root.empty() && root.back() == '/') root.pop_back();
        for (char& c : root)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        std::string rest;
        if (target == root) {
            rest.clear();
        } else if (target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/') {
            rest = std::string(target.substr(root.size() + 1));
        } else {
            continue;
        }
        std::string_view folder = entry.mount_at;
        while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
        while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
        matches.push_back({.native_root = std::move(root),
                           .drive_prefix = folder.empty() ? std::string() : "\\" + std::string(folder),
                           .relative_rest = std::move(rest)});
    }
    return matches;
}

json::object commands_config_reply(std::optional<json::object> catalogue, const mount_layout::MountLayout& layout,
                                   bool native_debugger) {
    json::object reply;
    reply["type"] = "commandsConfigResult";
    reply["ok"] = true;
    if (catalogue) reply["config"] = std::move(*catalogue);
    else reply["config"] = nullptr;
    if (auto root = remote_root(layout)) reply["remoteRoot"] = *root;
    else reply["remoteRoot"] = nullptr;
    reply["libraryCopy"] = true;
    reply["objectCopy"] = true;
    reply["saveToFile"] = true;
    reply["nativeDebugger"] = native_debugger;
    reply["mountPaths"] = write_mount_paths(layout);
    reply["mountLayoutVersion"] = 1;
    return reply;
}

}  // namespace voduzo::command_pipe
