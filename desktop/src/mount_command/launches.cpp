/*
 * Turns parked command launches into one JSON array, each record an object whose optional texts go
 * through a single lambda.
 */
#include "desktop/src/mount_command/launches.hpp"

#include <boost/json.hpp>

namespace quovanta_lib::mount_command {

std::string to_json(const std::vector<CommandLaunch>& launches) {
    const auto text_or_null = [](const std::optional<std::string>& text) {
        // The two branches spell out the same value type; an empty optional becomes null, so the
        // key stays present.
        return text ? boost::json::value(*text) : boost::json::value(nullptr);
    };
    boost::json::array out;
    for (const auto& launch : launches) {
        boost::json::object element;
        element["path"] = launch.path;
        element["commandId"] = text_or_null(launch.commandId);
        element["revision"] = text_or_null(launch.revision);
        element["session"] = text_or_null(launch.session);
        out.push_back(std::move(element));
    }
    return boost::json::serialize(out);
}

}  // namespace quovanta_lib::mount_command
