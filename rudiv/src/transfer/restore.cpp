/*
 * Restores a save file into a destination library and then proves, by asking the host again, that
 * the result is what was saved. The main coroutine creates or checks the library, locks it, lists
 * it and predicts the owner of each saved object before it runs the one restore command.
 * Afterwards it compares the native report, the library description, the full listing and the
 * owners with those earlier findings, so the steps before the restore cannot be moved behind it.
 * The operation record is updated along the way, so a failure at any step leaves behind how far
 * the work got and what may need recovery.
 */
#include "rudiv/src/transfer/restore.hpp"

#include "base/error.hpp"
#include "rudiv/src/transfer/destination_library.hpp"
#include "rudiv/src/transfer/export.hpp"
#include "rudiv/src/transfer/native.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/native/staging.hpp"
#include "rudiv/src/transfer/plans.hpp"
#include "rudiv/src/transfer/restore/logical.hpp"
#include "rudiv/src/qsys/paths.hpp"

#include <sstream>

namespace rudiv::transfer::restore {

namespace {

using base::async::Awaitable;


// Doubles each apostrophe, as a quoted CL string requires: Bob's becomes Bob''s. Without it the
// text would end the TEXT parameter early.
std::string quoted_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

std::string debug_of(const LibraryObject& o) {
    return "LibraryObject { name: " + base::debug_quote(o.name) + ", object_type: " + base::debug_quote(o.object_type) +
           ", member: " + base::debug_quote(o.member) + ", attribute: " + base::debug_quote(o.attribute) + " }";
}

// Lists, in set order, up to ten entries of `from` that `without` lacks. Shared entries are
// skipped before counting, so they do not use up the ten; no difference gives "[]", and a longer
// list is cut without a mark.
std::string first_ten(const std::set<LibraryObject>& from, const std::set<LibraryObject>& without) {
    std::string out = "[";
    std::size_t n = 0;
    for (const auto& o : from) {
        if (without.contains(o)) continue;
        if (n == 10) break;
        if (n++ != 0) out += ", ";
        out += debug_of(o);
    }
    return out + "]";
}

// The caller names T, since it cannot be deduced from the error: fail<void>(e) fits a step that
// yields no value.
template <class T>
zezuz::Result<T> fail(zezuz::error::ZezuzError e) {
    return std::unexpected(std::move(e));
}

}  // namespace

// A *LIB row with an empty attribute counts as no evidence and cannot differ. Without any *LIB row
// the answer is false.
bool saved_library_differs(const std::set<LibraryObject>& objects, std::string_view attribute) {
    return std::any_of(objects.begin(), objects.end(), [&](const LibraryObject& o) {
        return o.object_type == "*LIB" && !o.attribute.empty() && o.attribute != attribute;
    });
}

// The kind of selection picks the command: RSTLIB for a whole library, RSTOBJ otherwise. For
// members it names just the source file; neither the chosen members nor the destination file
// appear in it.
std::string restore_command(const CopyRequest& request, std::string_view save_file, std::string_view outfile) {
    std::string head;
    if (std::holds_alternative<LibrarySelection>(request.selection)) {
        head = "QSYS/RSTLIB SAVLIB(" + request.source_library + ")";
    } else if (const auto* members = std::get_if<MemberItems>(&request.selection)) {
        head = "QSYS/RSTOBJ OBJ(" + members->source_file + ") SAVLIB(" + request.source_library + ")";
    } else {
        head = "QSYS/RSTOBJ OBJ(*ALL) SAVLIB(" + request.source_library + ") SELECT(";
        bool first = true;
        for (const auto& item : selection_items_of(request.selection)) {
            if (!first) head += " ";
            // For program PAY of library APP this adds (*INCLUDE APP/PAY *PGM *ALL *ALL); an item
            // with a member puts its name in the last place.
            head += "(*INCLUDE " + request.source_library + "/" + item.name + " " + item.object_type + " *ALL " +
                    (item.member.empty() ? std::string("*ALL") : item.member) + ")";
            first = false;
        }
        head += ")";
    }
    // *NEW restores just what the library does not yet hold, *ALL also replaces what is there. The
    // output file holds the rows, down to members, that the later checks rely on.
    return head + " DEV(*SAVF) SAVF(QTEMP/" + std::string(save_file) + ") RSTLIB(" + request.destination_library +
           ") OPTION(" + (request.overwrite ? "*ALL" : "*NEW") +
           ") MBROPT(*ALL) ALWOBJDIF(*COMPATIBLE) PVTAUT(*NO) STRJRN(*NO) DFRID(*NONE) OUTPUT(*OUTFILE) OUTFILE(QTEMP/" +
           std::string(outfile) + ") INFTYPE(*MBR)";
}

// Predicts who will own each object after the restore. An object that already exists keeps its
// present owner; a new one gets its saved owner if that profile exists on this host, and QDFTOWN
// if not. Keys that end up with another owner than the saved one go into `changed` and produce a
// warning.
Awaitable<zezuz::Result<ExpectedOwners>> verify_new_destination_library(
    NativeEndpoint& endpoint, const CopyRequest& request, const std::map<ObjectKey, std::string>& saved_owners,
    bool library_is_new, OperationRecord& record) {
    ExpectedOwners expected;
    std::map<std::string, bool> profiles;
    for (const auto& [key, saved_owner] : saved_owners) {
        std::optional<std::string> owner;
        // A library created by this run holds nothing older whose owner could be kept, so the
        // lookups are skipped.
        if (!library_is_new) {
            // The library's key carries the source name, but on the host it is found in QSYS under
            // the destination name. The result stays filed under the source key, which is what
            // callers look up.
            const bool is_library = key.second == "*LIB";
            const std::string library = is_library ? std::string("QSYS") : request.destination_library;
            const std::string object = is_library ? request.destination_library : key.first;
            const std::string type(qsys::bare_object_type(key.second));
            auto existing = co_await object_exists(endpoint, library, object, type, record);
            if (!existing) {
                co_return std::unexpected(std::move(existing.error()));
            }
            if (*existing) {
                owner = (*existing)->owner;
            }
        }
        if (!owner) {
            // Each distinct owner is checked once: 200 objects saved under one profile cost one
            // CHKOBJ at most.
            auto known = profiles.find(saved_owner);
            if (known == profiles.end()) {
                auto checked = co_await native::run_copy_command(
                    endpoint, "QSYS/CHKOBJ OBJ(QSYS/" + saved_owner + ") OBJTYPE(*USRPRF)", record);
                // A RemotePath error is read as an absent profile. Any other error leaves the
                // question open and ends the prediction.
                if (!checked && checked.error().category() != zezuz::error::ErrorCategory::RemotePath) {
                    co_return std::unexpected(std::move(checked.error()));
                }
                known = profiles.emplace(saved_owner, checked.has_value()).first;
            }
            owner = known->second ? saved_owner : std::string("QDFTOWN");
        }
        if (*owner != saved_owner) {
            expected.changed.insert(key);
            record.restore_warnings.push_back(key.second + " " + key.first + " saved owner " + saved_owner +
                                              "; expected native restore owner " + *owner);
        }
        expected.owners[key] = *owner;
    }
    co_return expected;
}

// Also handles a library that already exists, despite its name. A whole-library restore needs
// either a missing library or overwrite; a restore of selected items needs the library to be
// there.
Awaitable<zezuz::Result<void>> restore_into_new_library(NativeEndpoint& endpoint, const CopyRequest& request,
                                                        const SavedLibrary& saved, const CancelFlag& cancel,
                                                        OperationRecord& record, ProgressSender* progress) {
    const std::string& library = request.destination_library;
    const std::string library_path = "/QSYS.LIB/" + library + ".LIB";
    const bool whole_library = std::holds_alternative<LibrarySelection>(request.selection);
    auto before = co_await object_exists(endpoint, "QSYS", library, "LIB", record);
    if (!before) {
        co_return fail<void>(std::move(before.error()));
    }
    bool library_is_new = false;
    std::string saved_attribute;
    for (const auto& object : saved.inventory) {
        if (object.object_type == "*LIB") saved_attribute = object.attribute;
    }
    if (!*before) {
        if (!whole_library) {
            co_return fail<void>(data_error("destination library does not exist"));
        }
        // State and recovery path are recorded before the command is sent, so a lost connection
        // still leaves a trace of a library that may exist.
        record.destination_state = DestinationState::CreateAttempted;
        add_recovery_path(record, library_path);
        // A save without a library attribute is created as PROD; the check after the restore
        // applies the same default.
        const std::string type = saved_attribute.empty() ? std::string("PROD") : saved_attribute;
        std::string create = "QSYS/CRTLIB LIB(" + library + ") TYPE(*" + type +
                             ") AUT(*EXCLUDE) CRTAUT(*EXCLUDE) TEXT('" + quoted_text(saved.text) + "')";
        auto created = co_await native::run_copy_command(endpoint, std::move(create), record);
        if (!created) {
            // With the transport gone nobody can tell whether the library was made, so the outcome
            // is recorded as unknown. A conflict takes the path off the recovery list; other
            // errors leave it there.
            if (!endpoint.command_transport_usable) {
                record_unknown_outcome(record, library_path);
            } else if (created.error().category() == zezuz::error::ErrorCategory::Conflict) {
                clear_recovery_path(record, library_path);
            }
            co_return fail<void>(std::move(created.error()));
        }
        // The library stays among the recovery paths until the whole copy
        // succeeds (its driver clears it then): every later failure leaves
        // it on the host, with or without a creation policy.
        record.created_destination_library = library_path;
        record.destination_state = DestinationState::Reserved;
        library_is_new = true;
    } else if (whole_library && !request.overwrite) {
        co_return fail<void>(data_error("destination library already exists"));
    }
    // WAIT(0) makes the lock fail at once if another job is in the way. It comes before the
    // listing, so that the listing describes a library already held against changes by others.
    if (auto locked = co_await native::run_copy_command(
            endpoint, "QSYS/ALCOBJ OBJ((" + library + " *LIB *EXCLRD)) WAIT(0)", record);
        !locked) {
        co_return fail<void>(std::move(locked.error()));
    }
    auto listed = co_await list_library_objects(endpoint, library);
    if (!listed) {
        co_return fail<void>(std::move(listed.error()));
    }
    // Anything found here was put in between the creation and the lock.
    if (library_is_new && !listed->empty()) {
        co_return fail<void>(data_error("new destination library acquired unexpected objects"));
    }
    // OPTION(*NEW) would pass over an existing object, so a clash is refused before anything is
    // restored.
    if (!whole_library && !request.overwrite) {
        for (const auto& pair : saved_object_pairs(saved.inventory)) {
            if (listed->contains(pair)) {
                co_return fail<void>(data_error("a selected destination object already exists"));
            }
        }
    }
    // Must run before the restore, while the lookups still show the original owners.
    auto owners = co_await verify_new_destination_library(endpoint, request, saved.owners, library_is_new, record);
    if (!owners) {
        co_return fail<void>(std::move(owners.error()));
    }
    if (library_is_new) {
        // A new library can get its final owner only if the save recorded one under the source
        // library's name.
        const auto library_owner = owners->owners.find(ObjectKey{request.source_library, "*LIB"});
        if (library_owner == owners->owners.end()) {
            co_return fail<void>(data_error("saved library owner is missing"));
        }
        auto now = co_await object_exists(endpoint, "QSYS", library, "LIB", record);
        if (!now) {
            co_return fail<void>(std::move(now.error()));
        }
        if (!*now) {
            co_return fail<void>(data_error("reserved library disappeared"));
        }
        // The new library belongs to the profile that created it, so ownership moves to the
        // predicted owner, and *REVOKE takes away the old owner's authority.
        if ((*now)->owner != library_owner->second) {
            if (auto changed = co_await native::run_copy_command(
                    endpoint,
                    "QSYS/CHGOBJOWN OBJ(QSYS/" + library + ") OBJTYPE(*LIB) NEWOWN(" + library_owner->second +
                        ") CUROWNAUT(*REVOKE)",
                    record);
                !changed) {
                co_return fail<void>(std::move(changed.error()));
            }
        }
    }
    // Last chance to cancel before objects are written; the next check follows the restore
    // command.
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return checked;
    }
    record.destination_state = DestinationState::RestoreAttempted;
    // Set before the command runs, so that items of a failed restore still count as attempted.
    for (auto& item : record.items) item.attempted = true;
    auto restored = co_await native::run_copy_command(
        endpoint, restore_command(request, endpoint.save_file_name, endpoint.outfile_name), record);
    // A restore that changes owners can end in an error although its objects arrived. That error
    // is passed over only if a change was predicted, the transport still works and the last
    // reply's messages count as complete. The test for an empty command list must stay ahead of
    // back().
    const bool tolerance = endpoint.command_transport_usable && !owners->changed.empty() && !record.commands.empty() &&
                           restore_messages_complete(record.commands.back().reply);
    if (tolerance) {
        for (const auto& message : record.commands.back().reply.messages) {
            if (message.severity != 0) record.restore_warnings.push_back(message.id + ": " + message.text);
        }
    } else if (!restored) {
        co_return fail<void>(std::move(restored.error()));
    }
    if (auto phase = report_phase(TransferPhase::Verifying, cancel, record, progress); !phase) {
        co_return phase;
    }
    auto report = co_await native::native_step(endpoint, request, owners->changed, record);
    if (!report) {
        co_return fail<void>(std::move(report.error()));
    }
    auto after = co_await object_exists(endpoint, "QSYS", library, "LIB", record);
    if (!after) {
        co_return fail<void>(std::move(after.error()));
    }
    if (!*after) {
        co_return fail<void>(data_error("destination library disappeared"));
    }
    const ObjectSnapshot& post = **after;
    if (whole_library) {
        const bool existed = !library_is_new;
        // An existing library must keep its attribute, text and creation time, since a restore
        // into it does not replace its description. A new one is compared with the saved values;
        // its creation time has no earlier value to match.
        const bool same = existed ? (post.attribute == (*before)->attribute && post.text == (*before)->text &&
                                     post.created == (*before)->created)
                                  : (post.attribute == (saved_attribute.empty() ? "PROD" : saved_attribute) &&
                                     post.text == saved.text);
        if (!same) {
            co_return fail<void>(data_error("restored library attributes differ from native existing/new-library rules"));
        }
        const auto owner = owners->owners.find(ObjectKey{request.source_library, "*LIB"});
        if (owner == owners->owners.end()) {
            co_return fail<void>(data_error("expected library owner missing"));
        }
        if (post.owner != owner->second) {
            co_return fail<void>(data_error("restored library owner differs from native ownership rules"));
        }
    } else {
        // Not null here: a missing library already ended a restore of selected items above.
        const ObjectSnapshot& pre = **before;
        if (post.created != pre.created || post.attribute != pre.attribute || post.text != pre.text ||
            post.owner != pre.owner) {
            co_return fail<void>(data_error("selected-object restore changed its destination library"));
        }
    }
    if (saved_library_differs(report->objects, post.attribute)) {
        co_return fail<void>(data_error("native library report attribute differs from the actual destination"));
    }
    // Takes the listing made before the restore, so `listed` must not be refreshed before this
    // call.
    if (auto logical = co_await logical::restore_logical_objects(endpoint, library, request.overwrite,
                                                                  saved.inventory, report->objects, *listed, cancel,
                                                                  record);
        !logical) {
        co_return logical;
    }
    // Equality covers name, type, member and attribute. An object that differs just in its
    // attribute therefore shows up in both lists of the message.
    if (report->objects != saved.inventory) {
        co_return fail<void>(data_error("saved and restored object/member inventories differ: missing (first 10) " +
                                        first_ten(saved.inventory, report->objects) + "; unexpected (first 10) " +
                                        first_ten(report->objects, saved.inventory)));
    }
    // The expected listing is the old one plus the saved objects: a library that held A and
    // receives B must now show A and B. An extra or vanished object fails, even one that was not
    // selected.
    std::map<ObjectKey, std::string> expected_listing = *listed;
    reports::object_attributes(saved.inventory, expected_listing);
    auto final_listing = co_await list_library_objects(endpoint, library);
    if (!final_listing) {
        co_return fail<void>(std::move(final_listing.error()));
    }
    if (*final_listing != expected_listing) {
        co_return fail<void>(data_error("destination inventory differs from the saved selection and original destination"));
    }
    // Each object's real owner must match the prediction. The library's own row is skipped, as it
    // does not lie inside the library.
    for (const auto& [key, owner] : owners->owners) {
        if (key.second == "*LIB") continue;
        const std::string type(qsys::bare_object_type(key.second));
        auto object = co_await object_exists(endpoint, library, key.first, type, record);
        if (!object) {
            co_return fail<void>(std::move(object.error()));
        }
        if (!*object) {
            co_return fail<void>(data_error("restored object is missing"));
        }
        if ((*object)->owner != owner) {
            co_return fail<void>(data_error("restored object owner differs from native ownership rules"));
        }
    }
    // A member restore returns success with its items unverified and the state still at
    // RestoreAttempted, so callers must not read this success as the end of a member copy.
    if (!std::holds_alternative<MemberItems>(request.selection)) {
        for (auto& item : record.items) item.verified = true;
        record.destination_state = DestinationState::Verified;
    }
    co_return zezuz::Result<void>{};
}

}  // namespace rudiv::transfer::restore
