#include "rudiv/src/enrichment/friendly_names.hpp"

#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/records.hpp"

namespace rudiv::enrichment {

namespace {

// The object's name, type and attribute: from its full description when it was
// described, else from the object list.
struct ObjectNames {
    std::string_view name;
    std::string_view type;
    std::string_view attribute;
};

std::optional<ObjectNames> object_names(const ifs::AttributeEntry& entry) {
    if (const auto* d = entry.object_description.get()) return ObjectNames{d->name, d->object_type, d->attribute};
    if (const auto* d = entry.list_details.get()) return ObjectNames{d->name, d->object_type, d->attribute};
    return std::nullopt;
}

bool is_ifs_root(std::string_view directory) { return directory.find_first_not_of("/\\") == std::string_view::npos; }

std::string plain_name(std::string_view directory, const std::string& name) {
    if (is_ifs_root(directory) && qsys::ascii_iequals(name, "qsys.lib")) return "QSYS";
    if (!qsys::is_qsys_path(directory) || name.size() < 4) return name;
    const std::string_view view = name;
    if (qsys::ascii_iends_with(view, ".mbr")) return std::string(view.substr(0, view.size() - 4)) + ".mbr";
    if (qsys::ascii_iends_with(view, ".lib")) return std::string(view.substr(0, view.size() - 4));
    if (view.size() >= 5 && qsys::ascii_iends_with(view, ".file")) return std::string(view.substr(0, view.size() - 5));
    return name;
}

std::string base_name(std::string_view directory, const ifs::AttributeEntry& entry) {
    std::optional<std::string_view> member;
    if (entry.member_name) member = *entry.member_name;
    else if (std::string_view(entry.name).ends_with(".MBR"))
        member = std::string_view(entry.name).substr(0, entry.name.size() - 4);
    if (member && entry.source_type) {
        if (entry.source_type->empty()) return std::string(*member);
        return std::string(*member) + "." + qsys::ascii_lower(*entry.source_type);
    }

    if (!entry.is_directory()) {
        if (auto object = object_names(entry)) {
            std::string out(object->name);
            if (!object->attribute.empty()) out += "." + qsys::ascii_lower(object->attribute);
            return out + "." + qsys::ascii_lower(object->type);
        }
    }
    return plain_name(directory, entry.name);
}

}  // namespace

std::string friendly_entry_name(std::string_view directory, const ifs::AttributeEntry& entry, bool extended_names) {
    auto base = base_name(directory, entry);
    if (!extended_names || !entry.text) return base;
    const auto title = qsys::slugify_title(*entry.text);
    if (!title) return base;

    if (const auto* member = entry.member_details.get()) {
        auto out = member->member + "-" + *title;
        if (!member->source_type.empty()) out += "." + qsys::ascii_lower(member->source_type);
        return out;
    }
    if (auto object = object_names(entry)) {
        auto out = std::string(object->name) + "-" + *title;
        if (!object->attribute.empty()) out += "-" + qsys::ascii_lower(object->attribute);
        if (!object->type.empty()) out += "." + qsys::ascii_lower(object->type);
        return out;
    }
    return base;
}

}  // namespace rudiv::enrichment
