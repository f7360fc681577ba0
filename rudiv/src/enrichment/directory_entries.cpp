/*
 * Describes one remote path as a single directory listing item with attributes, display name and
 * warnings. describe_path finds out whether the path is a QSYS member, a QSYS object or an
 * ordinary IFS entry, reads its attributes and passes members and objects on for enrichment.
 * Metadata failures become warnings there, and Findings remembers the first one that was the
 * session's. describe_linked_entry turns such a remembered failure into an error, and
 * enrich_directory_entries reduces errors to their text.
 */
#include "rudiv/src/enrichment/directory_entries.hpp"

#include "rudiv/src/enrichment/friendly_names.hpp"
#include "rudiv/src/filesystem/member_target.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/paths.hpp"
#include "rudiv/src/ifs/verify.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/object_description.hpp"
#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/session/path_resolution/path_resolution.hpp"

#include <memory>

namespace rudiv::enrichment {

using boost::asio::awaitable;
using Outcome = std::expected<ListingResult, std::string>;

// These categories concern the connection and not the path, so later requests on the same session
// can be expected to fail as well. The callers use this to tell a warning from a failure of the
// whole description.
bool is_session_failure(const zezuz::ZezuzError& error) {
    return error.category() == zezuz::ErrorCategory::Connection || error.category() == zezuz::ErrorCategory::Protocol;
}

namespace {

zezuz::ZezuzError error_of(base::BoxedError error) {
    // A null box still gives an error object, so callers can pass on whatever they received.
    if (!error) return zezuz::error::from_message("unknown error");
    return zezuz::error::from_boxed_error(std::move(error));
}

// The warnings of one description, and the first metadata failure among them
// that was the session's rather than the path's.
struct Findings {
    // Refers to the warnings of the description being built, which must outlive this object.
    std::vector<std::string>& warnings;
    std::optional<zezuz::ZezuzError> session_failure;

    void warn(std::string text, const zezuz::ZezuzError& cause) {
        // Only the first session failure is kept; the warning is recorded in either case.
        if (!session_failure && is_session_failure(cause)) session_failure = cause;
        warnings.push_back(std::move(text));
    }
};

// The last component of a path as the caller spelled it: an IFS link into QSYS
// keeps the name it has in its IFS directory.
std::string last_component(std::string_view path) {
    // Backslashes count as separators and trailing ones are dropped: "/home/src/" gives "src",
    // while "/" gives an empty name.
    std::string p(path);
    for (auto& c : p)
        if (c == '\\') c = '/';
    while (!p.empty() && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Member name, source type, text, CCSID and record length of one member of a
// source physical file; the first failure ends the gathering.
awaitable<zezuz::Result<void>> describe_member(qsys::CommandFileSessionPair pair, qsys::QsysMemberPath member,
                                               qsys::SourceFileMetadata metadata, ifs::AttributeEntry& entry) {
    // `entry` is written in one step at the end, after the requests that can fail, so a failure
    // leaves it without partial enrichment. It is held by reference across suspensions, so the
    // caller must keep it alive until the coroutine has finished.
    auto description =
        co_await qsys::session::member_description(pair.command, member.library, member.file, member.member);
    if (!description) co_return std::unexpected(std::move(description.error()));
    std::uint16_t ccsid = 0;
    // The file's CCSID is taken when its metadata have one; the extra request for the member's
    // recorded CCSID is made only without it.
    if (metadata.ccsid) {
        ccsid = *metadata.ccsid;
    } else {
        auto recorded = co_await ifs::write::source_member_ccsid(pair.files, member.native_path);
        if (!recorded) co_return std::unexpected(error_of(std::move(recorded.error())));
        ccsid = *recorded;
    }
    ifs::set_entry_enrichment(entry, {member.library, member.file}, std::move(description->member),
                              std::move(description->source_type), std::move(description->text), ccsid,
                              metadata.record_length);
    co_return zezuz::Result<void>{};
}

// Member metadata; an error only when the path's extension does not match the
// member's source type (the friendly name then names no existing file).
awaitable<zezuz::Result<void>> enrich_member(qsys::CommandFileSessionPair pair, qsys::QsysMemberPath member,
                                             std::string path, ListingItem& item, Findings& findings) {
    // There are three outcomes: a failed request leaves a warning and the plain entry, an empty
    // result means the file is not a source file and ends quietly, and metadata lead on to the
    // member's description.
    auto metadata = co_await qsys::session::source_file_metadata(pair.command, member.library, member.file);
    if (!metadata) {
        findings.warn("ZID i source-file metadata is unavailable for " + member.library + "/" + member.file + ": " +
                          metadata.error().display(),
                      metadata.error());
        co_return zezuz::Result<void>{};
    }
    if (!*metadata) co_return zezuz::Result<void>{};
    // Set before the member is described, so the reference stays in the item even if the
    // description fails with a warning.
    item.member = MemberReference{member.library, member.file, member.member, std::nullopt};

    auto described = co_await describe_member(pair, member, **metadata, item.entry);
    if (!described) {
        findings.warn(
            "ZID i source metadata is unavailable for " + member.native_path + ": " + described.error().display(),
            described.error());
        co_return zezuz::Result<void>{};
    }
    // Reached only once the member's real source type was read; when that request failed, the item
    // is kept with a warning and the extension goes unchecked. A path that asks for type CLLE
    // while the member is RPGLE is reported as not found, and so is a member without a type.
    if (member.source_type) {
        const auto& type = item.entry.source_type;
        if (!type || !qsys::ascii_iequals(*type, *member.source_type))
            co_return std::unexpected(zezuz::error::with_category(zezuz::ErrorCategory::RemotePath,
                                                                  base::text_error("file not found: " + path)));
    }
    co_return zezuz::Result<void>{};
}

// Object description and whether the object is listed as a folder.
awaitable<void> enrich_object(qsys::CommandFileSessionPair pair, qsys::QsysObjectPath object,
                              ifs::AttributeEntry& entry, Findings& findings) {
    if (!qsys::ascii_iequals(object.object_type, "LIB")) entry.object_kind = qsys::kNonContainerKind;
    auto description =
        co_await qsys::session::object_description(pair.command, object.library, object.object, object.object_type);
    if (description) {
        // The text is copied before the description is moved into the entry; in the other order it
        // would be read from a moved-from object.
        entry.text = description->text;
        entry.object_description = std::make_unique<qsys::ObjectDescription>(std::move(*description));
    } else {
        findings.warn(
            "ZID i object metadata is unavailable for " + object.native_path + ": " + description.error().display(),
            description.error());
    }
    // A failed description does not end the classification, which goes on with the object type and
    // an empty attribute.
    const std::string attribute = entry.object_description ? entry.object_description->attribute : std::string();
    std::uint16_t kind = qsys::kNonContainerKind;
    switch (qsys::object_container_kind(object.object_type, attribute)) {
        case qsys::QsysContainerKind::Container:
            kind = qsys::kContainerKind;
            break;
        case qsys::QsysContainerKind::NotContainer:
            break;
        // Type and attribute do not settle it, so the host is asked: an object with source-file
        // metadata is listed as a folder. Without metadata, or when the request fails, it stays a
        // non-container, and a failure adds a warning.
        case qsys::QsysContainerKind::Undetermined: {
            auto metadata = co_await qsys::session::source_file_metadata(pair.command, object.library, object.object);
            if (!metadata)
                findings.warn("ZID i source-file metadata is unavailable for " + object.library + "/" + object.object +
                                  ": " + metadata.error().display(),
                              metadata.error());
            else if (*metadata) kind = qsys::kContainerKind;
            break;
        }
    }
    entry.object_kind = kind;
}

// One path described: the item with its warnings, and the first metadata
// failure that was the session's.
struct Description {
    ListingResult result;
    std::optional<zezuz::ZezuzError> session_failure;
};

// An entry of an ordinary IFS folder by its attributes alone; nothing when it
// is a link (described the long way).
awaitable<zezuz::Result<std::optional<Description>>> describe_ordinary(qsys::CommandFileSessionPair pair,
                                                                      const std::string& path, bool extended_names) {
    // One attribute request replaces the host resolution and the QSYS parsing that describe_path
    // does otherwise. `path` is a reference into the caller's coroutine frame, which stays alive
    // because the caller awaits this directly.
    auto attributes = co_await ifs::path_attributes(pair.files, qsys::native_path_for(path));
    if (!attributes) co_return std::unexpected(error_of(std::move(attributes.error())));
    // The empty result is no error: it sends describe_path on to its full resolution, which can
    // follow the link.
    if (attributes->is_link()) co_return std::nullopt;
    Description description;
    auto& item = description.result.first.emplace_back();
    item.entry = std::move(*attributes);
    item.display_name = friendly_entry_name(path, item.entry, extended_names);
    item.outside_qsys = true;
    co_return std::optional<Description>(std::move(description));
}

// Works in stages: resolve the path, choose member, object or plain entry, read the attributes,
// enrich, and name the item last. `ordinary_folder` tells that the parent is an ordinary IFS
// folder and permits the short way; a path that is itself in QSYS does not take it.
awaitable<zezuz::Result<Description>> describe_path(qsys::CommandFileSessionPair pair, std::string path,
                                                    bool extended_names, bool ordinary_folder = false) {
    if (ordinary_folder && !qsys::is_qsys_path(path)) {
        auto ordinary = co_await describe_ordinary(pair, path, extended_names);
        if (!ordinary) co_return std::unexpected(std::move(ordinary.error()));
        if (*ordinary) co_return std::move(**ordinary);
    }
    // An IFS path may lead into QSYS through a link; the host names the object.
    std::optional<std::string> resolved;
    // Becomes true only when the host resolved the path and named no QSYS object. It stays false
    // for a path already written as a QSYS path and for a link whose target could not be resolved.
    bool converted_outside_qsys = false;
    if (!qsys::is_qsys_path(path)) {
        const std::string normalized = ifs::normalize_remote_path(path);
        auto verified = co_await ifs::verify_directory_entry(pair.command.channel, pair.files, normalized);
        if (verified) {
            resolved = std::move(*verified);
            // Verification succeeds with an empty value when the path does not lead into QSYS, so
            // success alone does not mean that `resolved` is set.
            converted_outside_qsys = !resolved;
        } else {
            // A link whose target does not exist (the host cannot resolve the
            // path) is still an entry of its folder: it is shown as what it
            // reaches.
            if (!qsys::session::path_resolution::is_cpfa0a7(verified.error()))
                co_return std::unexpected(std::move(verified.error()));
            // The path must itself be a link to be kept as an entry. Otherwise the first
            // verification error is returned, not that of this attribute request, because it says
            // why the path could not be resolved.
            auto attributes = co_await ifs::path_attributes(pair.files, normalized);
            if (!attributes || !attributes->is_link()) co_return std::unexpected(std::move(verified.error()));
        }
    }

    // The name given by the host takes precedence over the caller's spelling. The reference stays
    // valid because both strings live in the coroutine frame.
    const std::string& subject = resolved ? *resolved : path;
    // The member form is tried first, then an object, then a library. At most one of `member` and
    // `object` is set, and the choices below rely on that.
    auto member = qsys::parse_native_path(subject);
    if (resolved && member) {
        // The same rule as for linked member targets: the name must read back unchanged.
        if (auto checked = filesystem::member_from_resolved_name(*resolved); !checked)
            co_return std::unexpected(std::move(checked.error()));
    }
    std::optional<qsys::QsysObjectPath> object;
    if (!member) {
        object = qsys::parse_object_path(subject);
        if (!object) object = qsys::library_object_identity(subject);
    }
    const std::string target = member   ? member->native_path
                               : object ? object->native_path
                                        : qsys::native_path_for(path);

    auto attributes = co_await ifs::path_attributes(pair.files, target);
    if (!attributes) co_return std::unexpected(error_of(std::move(attributes.error())));
    // A link that leads to a member or object does not come here: its target was already replaced
    // by the native QSYS path, and the attributes are those of what it reaches.
    if (!member && !object && attributes->is_link()) {
        if (auto shown = co_await ifs::show_link_target(pair.files, target, *attributes); !shown)
            co_return std::unexpected(error_of(std::move(shown.error())));
    }

    Description description;
    auto& item = description.result.first.emplace_back();
    item.entry = std::move(*attributes);
    // Evaluated on the moved entry after the link handling above. An entry that is still a link is
    // not marked as outside QSYS.
    item.outside_qsys = converted_outside_qsys && !item.entry.is_link();
    // Holds a reference to this description's warnings, so messages added during the enrichment
    // land directly in the result.
    Findings findings{description.result.second, std::nullopt};

    if (member) {
        // An error here means that the extension does not match the source type, so the path fails
        // as a whole. Failed metadata requests come back as success with a warning.
        auto checked = co_await enrich_member(pair, *member, path, item, findings);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
    } else if (object) {
        co_await enrich_object(pair, *object, item.entry, findings);
    }

    // Named after the enrichment, so that friendly_entry_name sees the finished entry. A path that
    // the host resolved into QSYS keeps its own last component: for a link /home/prod that reaches
    // a library, the name shown is "prod" and not the library's.
    item.display_name = resolved ? last_component(path) : friendly_entry_name(path, item.entry, extended_names);
    description.session_failure = std::move(findings.session_failure);
    co_return description;
}

}  // namespace

awaitable<zezuz::Result<ListingResult>> describe_linked_entry(qsys::CommandFileSessionPair pair, std::string path,
                                                              bool extended_names, bool ordinary_folder) {
    auto described = co_await describe_path(pair, std::move(path), extended_names, ordinary_folder);
    if (!described) co_return std::unexpected(std::move(described.error()));
    // A session failure discards the item and its warnings, although a listing entry was built. A
    // failure that belongs to the path alone, such as one of category RemotePath, leaves the item
    // in place with its warning.
    if (described->session_failure) co_return std::unexpected(std::move(*described->session_failure));
    co_return std::move(described->result);
}

awaitable<Outcome> enrich_directory_entries(qsys::CommandFileSessionPair pair, std::string path, bool extended_names,
                                            bool ordinary_folder) {
    auto described = co_await describe_linked_entry(pair, std::move(path), extended_names, ordinary_folder);
    // Only the display text of the error goes on. A caller that must tell session failures from
    // others needs describe_linked_entry, which keeps the category.
    if (!described) co_return std::unexpected(described.error().display());
    co_return std::move(*described);
}

}  // namespace rudiv::enrichment
