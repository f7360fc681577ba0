#include "desktop/src/tray/commands.hpp"

#include <boost/json.hpp>

#include <array>
#include <utility>

namespace tray::commands {

namespace {

using manager::ApplicationTrayItem;
using manager::TrayItemStatus;
using Failure = std::unexpected<std::string>;

constexpr std::array<std::pair<std::string_view, TrayItemStatus>, 4> kStatuses{{
    {"negative", TrayItemStatus::Negative},
    {"neutral", TrayItemStatus::Neutral},
    {"positive", TrayItemStatus::Positive},
    {"progress", TrayItemStatus::Progress},
}};

std::expected<std::string, std::string> text(const boost::json::value& value, std::string_view field) {
    if (!value.is_string()) return Failure("invalid type for field `" + std::string(field) + "`: expected a string");
    return std::string(value.as_string());
}

std::expected<std::optional<TrayItemStatus>, std::string> status(const boost::json::value& value) {
    if (value.is_null()) return std::optional<TrayItemStatus>{};
    if (!value.is_string()) return Failure(std::string("invalid type for field `status`: expected a string or null"));
    for (const auto& [name, known] : kStatuses)
        if (value.as_string() == name) return std::optional<TrayItemStatus>(known);
    return Failure("unknown variant `" + std::string(value.as_string()) +
                   "`, expected one of `negative`, `neutral`, `positive`, `progress`");
}

std::expected<ApplicationTrayItem, std::string> item(const boost::json::value& value) {
    const boost::json::value *id = nullptr, *label = nullptr, *enabled = nullptr, *state = nullptr;
    if (value.is_array()) {
        const auto& values = value.as_array();
        if (values.size() != 4)
            return Failure("invalid length " + std::to_string(values.size()) +
                           ", expected struct ApplicationTrayItem with 4 elements");
        id = &values[0], label = &values[1], enabled = &values[2], state = &values[3];
    } else if (value.is_object()) {
        const auto& fields = value.as_object();
        id = fields.if_contains("id");
        label = fields.if_contains("label");
        enabled = fields.if_contains("enabled");
        state = fields.if_contains("status");
        if (!id) return Failure(std::string("missing field `id`"));
        if (!label) return Failure(std::string("missing field `label`"));
    } else {
        return Failure(std::string("invalid type: expected struct ApplicationTrayItem"));
    }
    ApplicationTrayItem out;
    auto read_id = text(*id, "id");
    if (!read_id) return Failure(read_id.error());
    auto read_label = text(*label, "label");
    if (!read_label) return Failure(read_label.error());
    out.id = std::move(*read_id);
    out.label = std::move(*read_label);
    if (enabled) {
        if (!enabled->is_bool()) return Failure(std::string("invalid type for field `enabled`: expected a boolean"));
        out.enabled = enabled->as_bool();
    }
    if (state) {
        auto read_status = status(*state);
        if (!read_status) return Failure(read_status.error());
        out.status = *read_status;
    }
    return out;
}

}  // namespace

std::expected<std::vector<ApplicationTrayItem>, std::string> read_tray_items(const boost::json::value& request) {
    const boost::json::value* items = nullptr;
    if (request.is_array()) {
        if (request.as_array().size() != 1)
            return Failure("invalid length " + std::to_string(request.as_array().size()) +
                           ", expected struct SetApplicationTrayItemsRequest with 1 element");
        items = &request.as_array()[0];
    } else if (request.is_object()) {
        items = request.as_object().if_contains("items");
        if (!items) return Failure(std::string("missing field `items`"));
    } else {
        return Failure(std::string("invalid type: expected struct SetApplicationTrayItemsRequest"));
    }
    if (!items->is_array()) return Failure(std::string("invalid type for field `items`: expected a sequence"));
    std::vector<ApplicationTrayItem> out;
    out.reserve(items->as_array().size());
    for (const auto& value : items->as_array()) {
        auto read = item(value);
        if (!read) return Failure(read.error());
        out.push_back(std::move(*read));
    }
    return out;
}

}  // namespace tray::commands
