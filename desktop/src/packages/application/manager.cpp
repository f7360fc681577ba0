/*
 * Lists the applications installed below a local root and removes one of them on request of the
 * host interface. Both start with the same checks, which accept a folder name only when it is a
 * real folder directly in the root with no link inside, and then read its manifest loosely. A
 * removal holds the manager's single slot from start to end. If the registry runs the application
 * from that folder, it first asks the host interface to stop it, waits for stopped() to deliver
 * the answer through the pending-stop map, and tears down what the application still has open.
 * Only then is the folder checked again and deleted, and the outcome announced.
 */
#include "desktop/src/packages/application/manager.hpp"

#include "desktop/src/packages/application/file_checks.hpp"
#include "desktop/src/packages/application/manifest.hpp"

#include "base/async/deadline.hpp"
#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace quovanta::application {

// Must run before the stop request is emitted, or a quick answer would find no sender. An id
// already present has its sender replaced, which drops the earlier one.
std::expected<void, std::string> ApplicationPackageManager::add_pending_stop(std::string request_id,
                                                                             base::async::OneshotSender<StopAnswer> reply) {
    std::lock_guard guard(pending_lock_);
    if (pending_poisoned_) return std::unexpected(std::string(kManagerUnavailable));
    try {
        pending_stops_.insert_or_assign(std::move(request_id), std::move(reply));
    } catch (...) {
        // An exception may have left the map half changed, so every later add or take is refused
        // instead of relying on it.
        pending_poisoned_ = true;
        throw;
    }
    return {};
}

std::expected<std::optional<base::async::OneshotSender<StopAnswer>>, std::string>
ApplicationPackageManager::take_pending_stop(std::string_view request_id) {
    // Taking removes the entry, so a request is answered at most once: stopped() and the cleanup
    // in stop_application both come here, and the later one finds nothing.
    std::lock_guard guard(pending_lock_);
    if (pending_poisoned_) return std::unexpected(std::string(kManagerUnavailable));
    auto it = pending_stops_.find(request_id);
    // An unknown id is an empty optional and not an error; the error is kept for the poisoned map.
    if (it == pending_stops_.end()) return std::optional<base::async::OneshotSender<StopAnswer>>();
    auto sender = std::move(it->second);
    pending_stops_.erase(it);
    return std::optional<base::async::OneshotSender<StopAnswer>>(std::move(sender));
}

}  // namespace quovanta::application

namespace quovanta::application::manager {

namespace fs = std::filesystem;
using json_document::Kind;
using json_document::Node;

namespace {

using Dir = std::unique_ptr<DIR, int (*)(DIR*)>;

// The last member of that name: a loosely read document keeps the value a
// plain JSON reader would.
const Node* last_member(const Node& object, std::string_view name) {
    // Accepts a node of another kind and answers null, so callers can chain lookups through a
    // document whose shape was not checked.
    if (object.kind != Kind::Object) return nullptr;
    const Node* found = nullptr;
    for (const auto& [key, value] : object.members)
        if (key == name) found = &value;
    return found;
}

// Uses the icon of the first view container and no later one. Anything missing or of the wrong
// kind leads to the fallback, so a bad icon never keeps an application out of the list.
Node entry_icon(const Node& manifest) {
    Node fallback;
    fallback.kind = Kind::String;
    fallback.text = "quovanta:extensions";
    const Node* contributes = last_member(manifest, "contributes");
    const Node* containers = contributes ? last_member(*contributes, "viewContainers") : nullptr;
    if (!containers || containers->kind != Kind::Array || containers->items.empty()) return fallback;
    const Node* icon = last_member(containers->items.front(), "icon");
    if (!icon) return fallback;
    if (icon->kind == Kind::String && icon->text.size() >= 9 && icon->text.starts_with("quovanta:")) return *icon;
    if (icon->kind == Kind::Object) {
        const Node* light = last_member(*icon, "light");
        const Node* dark = last_member(*icon, "dark");
        // An object counts only when both variants are strings; it is copied whole, with other
        // members it may have.
        if (light && dark && light->kind == Kind::String && dark->kind == Kind::String) return *icon;
    }
    return fallback;
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that bears the manifest's name; the type is
    // then checked on the descriptor itself, so it is the opened file that is judged.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_text(EISDIR));
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_text(errno));
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked while reading and not from st_size, so a file that grows meanwhile is still
        // bounded. The text exceeds the limit by at most one buffer before the read is given up.
        if (text.size() > manifest::kMaxManifestBytes)
            return std::unexpected("the file is larger than " + std::to_string(manifest::kMaxManifestBytes) + " bytes");
    }
}

// Removes `name` in the folder `parent` and everything below it, each
// folder opened without following a link: a link is removed itself, never
// what it leads to.
std::expected<void, int> remove_tree_at(int parent, const char* name) {
    base::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // These two errors mean that the name is no folder or is a link, and unlinkat then removes
        // the entry itself. Other errors, such as missing permission, end the removal.
        if (errno != ENOTDIR && errno != ELOOP) return std::unexpected(errno);
        if (::unlinkat(parent, name, 0) != 0) return std::unexpected(errno);
        return {};
    }
    // closedir closes the descriptor that fdopendir was given, so the listing gets a duplicate and
    // fd stays usable for the children.
    const int dup = ::dup(fd.get());
    if (dup < 0) return std::unexpected(errno);
    Dir dir(::fdopendir(dup), ::closedir);
    if (!dir) {
        // Saved first, because close may change errno. A failed fdopendir has not taken over the
        // descriptor, so it is closed by hand.
        const int error = errno;
        ::close(dup);
        return std::unexpected(error);
    }
    // The names are collected before anything is deleted, since it is unspecified whether readdir
    // still returns entries that change during the listing.
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) return std::unexpected(errno);
    // The first failure ends the whole removal; children deleted before it stay deleted.
    for (const auto& child : names)
        if (auto removed = remove_tree_at(fd.get(), child.c_str()); !removed) return removed;
    // Only an empty folder can be removed this way, so it has to come after the children.
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return std::unexpected(errno);
    return {};
}

std::string changed_payload(std::string_view id, bool removed) {
    std::string out = "{\"applicationId\":";
    base::json::append_string(out, id, base::json::InvalidUtf8::Replace);
    out += removed ? ",\"removed\":true}" : ",\"removed\":false}";
    return out;
}

// Releases the removal slot however the removal ends.
struct RemovalSlot {
    // Create it only after try_begin_removal succeeded: its destructor would otherwise free a slot
    // that another call holds.
    ApplicationPackageManager& manager;
    ~RemovalSlot() { manager.end_removal(); }
};

}  // namespace

// lstat looks at the last component alone, so links further up in the path are not noticed here. A
// missing path is an error too.
std::expected<void, std::string> check_not_linked(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(kLinkedFolder));
    return {};
}

namespace {

// Everything below the open folder `folder`, depth first in listing order:
// the entry's type from the listing where it gives one, each folder opened
// from its parent without following a link.
std::expected<void, std::string> check_below(int folder) {
    // The caller keeps `folder`, which is still needed for fstatat and openat; the duplicate
    // belongs to the listing.
    const int listing = ::dup(folder);
    if (listing < 0) return std::unexpected(errno_text(errno));
    Dir dir(::fdopendir(listing), ::closedir);
    if (!dir) {
        const int error = errno;
        ::close(listing);
        return std::unexpected(errno_text(error));
    }
    while (true) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is reset on every round because the calls below may set it.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return std::unexpected(errno_text(errno));
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        // Some file systems give no type in the listing. Whatever is neither link nor folder is
        // filed as DT_REG, since the code below only asks about those two.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_text(errno));
            type = S_ISLNK(st.st_mode) ? DT_LNK : (S_ISDIR(st.st_mode) ? DT_DIR : DT_REG);
        }
        if (type == DT_LNK) return std::unexpected(std::string(kLinkedFolder));
        if (type != DT_DIR) continue;
        base::UniqueFd child(::openat(folder, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0) {
            // The listing called this a folder, so failing in this way means the entry was
            // exchanged since; it is treated like a link.
            if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(std::string(kLinkedFolder));
            return std::unexpected(errno_text(errno));
        }
        if (auto ok = check_below(child.get()); !ok) return ok;
    }
}

}  // namespace

// The root of the tree is tested first, then everything below it. The first link found ends the
// walk, so a success means that the whole tree was listed.
std::expected<void, std::string> check_tree_not_linked(const fs::path& path) {
    if (auto ok = check_not_linked(path); !ok) return ok;
    base::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        // A path that is no folder has nothing below it and passes here; validate_folder refuses
        // it afterwards with is_directory.
        if (errno == ENOTDIR) return {};
        if (errno == ELOOP) return std::unexpected(std::string(kLinkedFolder));
        return std::unexpected(errno_text(errno));
    }
    return check_below(folder.get());
}

// Returns the canonical path of `name` in `root`. The root's own link check comes first, because
// canonical() would resolve such a link and hide it.
std::expected<fs::path, std::string> validate_folder(const fs::path& root, std::string_view name) {
    if (auto ok = check_not_linked(root); !ok) return std::unexpected(ok.error());
    // The explicit length 4 makes the NUL part of the set; a plain literal would end before it.
    // With separators refused, "a/b" and "../a" cannot reach the join below.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos)
        return std::unexpected(std::string(kInvalidFolder));
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(system_text(ec));
    const fs::path candidate = root / name;
    if (auto ok = check_tree_not_linked(candidate); !ok) return std::unexpected(ok.error());
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec) return std::unexpected(system_text(ec));
    // The canonical parent must be the root itself, so neither a deeper folder nor one elsewhere
    // is accepted. An error from is_directory counts as "no folder".
    if (!canonical.has_parent_path() || !same_path(canonical.parent_path(), canonical_root) ||
        !fs::is_directory(canonical, ec))
        return std::unexpected(std::string(kOutsideFolder));
    return canonical;
}

// Asks for much less than a valid manifest: JSON within the size and nesting limits, and a
// non-empty string "id". That way a package with other mistakes can still be listed and removed.
std::expected<InstalledApplicationEntry, std::string> read_folder_manifest(const fs::path& folder, std::string_view name) {
    auto text = read_whole(folder / kManifestFileName);
    if (!text) return std::unexpected(text.error());
    auto document = json_document::read(*text, manifest::kMaxNesting);
    if (!document) return std::unexpected(document.error());
    const Node* id = last_member(*document, "id");
    if (!id || id->kind != Kind::String || id->text.empty()) return std::unexpected(std::string(kNoManifestId));
    InstalledApplicationEntry entry;
    entry.folder = std::string(name);
    entry.id = id->text;
    const Node* n = last_member(*document, "name");
    // A missing or wrongly typed name shows the id instead; an unusable version just leaves the
    // field as it was initialized.
    entry.name = n && n->kind == Kind::String ? n->text : id->text;
    const Node* version = last_member(*document, "version");
    if (version && version->kind == Kind::String) entry.version = version->text;
    entry.icon = entry_icon(*document);
    return entry;
}

// Folders that fail a check are left out without a message; only trouble with reading the root
// itself is an error.
std::expected<std::vector<InstalledApplicationEntry>, std::string> list_folder(const fs::path& root) {
    std::vector<InstalledApplicationEntry> entries;
    struct stat st {};
    // A root that cannot be examined, for instance because it does not exist yet, gives an empty
    // list.
    if (::stat(root.c_str(), &st) != 0) return entries;
    Dir dir(::opendir(root.c_str()), ::closedir);
    if (!dir) return std::unexpected(errno_text(errno));
    while (true) {
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (!item) {
            if (errno != 0) return std::unexpected(errno_text(errno));
            break;
        }
        const std::string_view raw = item->d_name;
        if (raw == "." || raw == "..") continue;
        // The lookup below uses this converted name, so the name reported to the caller is the one
        // that was checked and can be sent back for a removal.
        const std::string name = base::json::to_valid_utf8(raw);
        auto canonical = validate_folder(root, name);
        if (!canonical) continue;
        auto entry = read_folder_manifest(*canonical, name);
        if (!entry) continue;
        entries.push_back(std::move(*entry));
    }
    // Compares bytes, so "Zeta" comes before "alpha". Equal names keep the order of the directory
    // listing, which the system does not define.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const InstalledApplicationEntry& a, const InstalledApplicationEntry& b) { return a.name < b.name; });
    return entries;
}

std::string write_entries(const std::vector<InstalledApplicationEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (i) out += ',';
        out += "{\"folder\":";
        base::json::append_string(out, e.folder, base::json::InvalidUtf8::Replace);
        out += ",\"id\":";
        base::json::append_string(out, e.id);
        out += ",\"name\":";
        base::json::append_string(out, e.name);
        out += ",\"version\":";
        base::json::append_string(out, e.version);
        out += ",\"icon\":";
        // Written as a JSON value and not as a string, since the icon may be an object with two
        // variants.
        json_document::write(out, e.icon);
        out += '}';
    }
    out += ']';
    return out;
}

// `caller` is checked before `local_root`, so other views do not learn why the root is
// unavailable.
base::async::Awaitable<std::expected<std::string, std::string>> list_applications(
    CallingView caller, std::expected<fs::path, std::string> local_root) {
    if (!caller.is_host_interface()) co_return std::unexpected(std::string(kShellOnly));
    if (!local_root) co_return std::unexpected(local_root.error());
    const fs::path root = *local_root;
    std::expected<std::vector<InstalledApplicationEntry>, std::string> listed;
    try {
        // The job reads `root` by reference from the coroutine's frame, so that local has to
        // outlive the job. An exception thrown in the job comes out of the await and becomes the
        // message.
        listed = co_await base::async::spawn_blocking([&root] { return list_folder(root); });
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
    if (!listed) co_return std::unexpected(listed.error());
    co_return write_entries(*listed);
}

// Only sends a change event without an application id; nothing is read again here.
std::expected<void, std::string> refresh(CallingView caller, ApplicationPackageManager& manager, ManagerPeers& peers) {
    if (!caller.is_host_interface()) return std::unexpected(std::string(kShellOnly));
    // Borrows the removal slot for the length of the call, so a refresh is refused while a removal
    // runs, and a removal cannot start during the refresh.
    if (!manager.try_begin_removal()) return std::unexpected(std::string(kRefreshDuringRemoval));
    RemovalSlot slot{manager};
    return peers.emit_changed("{\"removed\":false}");
}

// Repeats the full validation, because the stop request may have taken long enough for the folder
// to change since the first check.
std::expected<void, std::string> removal_task(const fs::path& root, std::string_view folder, const fs::path& expected) {
    auto canonical = validate_folder(root, folder);
    if (!canonical) return std::unexpected(canonical.error());
    // The folder has to resolve to the path whose manifest was read; otherwise something other
    // than the confirmed application would be deleted.
    if (!same_path(*canonical, expected)) return std::unexpected(std::string(kLocationChanged));
    base::UniqueFd parent(::open(canonical->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return std::unexpected("Could not remove application: " + errno_text(errno));
    const std::string name = canonical->filename().string();
    // Deletes by name relative to the open parent, so renaming a folder further up does not
    // redirect the deletion. A failure midway leaves the remaining files in place.
    if (auto removed = remove_tree_at(parent.get(), name.c_str()); !removed)
        return std::unexpected("Could not remove application: " + errno_text(removed.error()));
    return {};
}

namespace {

// Steps 7.1 to 7.10: the stop request, its answer, then the application's
// windows, terminals, processes and tray items. The failure text, if any;
// `announce` false when nothing may be emitted afterwards.
struct StopOutcome {
    std::optional<std::string> failure;
    bool announce = true;
    // The host interface confirmed the stop (later failures are the
    // application's windows, terminals, processes or tray).
    bool acknowledged = false;
};

// Runs in two phases: up to the answer nothing of the application is touched, and from then on
// each step ends something for good. `acknowledged` tells the caller which phase failed.
base::async::Awaitable<StopOutcome> stop_application(RemovalContext& context, const InstalledApplicationEntry& entry) {
    auto uuid = base::uuid::new_v4();
    if (!uuid) co_return StopOutcome{std::string("could not make a stop request id"), true};
    const std::string request_id = uuid->hyphenated();
    auto [sender, receiver] = base::async::oneshot<StopAnswer>();
    // Without a usable map no answer could ever arrive, so nothing is emitted and `announce` is
    // false.
    if (auto added = context.manager.add_pending_stop(request_id, std::move(sender)); !added)
        co_return StopOutcome{added.error(), false};
    std::optional<std::string> failure;
    std::string payload = "{\"applicationId\":";
    base::json::append_string(payload, entry.id);
    payload += ",\"requestId\":";
    base::json::append_string(payload, request_id);
    payload += '}';
    if (auto emitted = context.peers.emit_stopping(std::move(payload)); !emitted) {
        failure = emitted.error();
    } else {
        // The result has three layers: empty when the budget ran out, then empty when the sender
        // was dropped, then the StopAnswer, whose text is a reason for failure and whose absence
        // means success.
        auto answer = co_await base::async::timeout(context.clock, context.acknowledge_budget, receiver.recv());
        if (!answer || !*answer) failure = std::string(kNotAcknowledged);
        else if (**answer) failure = ***answer;
    }
    // Needed after a timeout or a failed emit, where the sender is still in the map. After a
    // normal answer stopped() has taken it already, and an empty result is fine.
    if (auto taken = context.manager.take_pending_stop(request_id); !taken) co_return StopOutcome{taken.error(), false};
    if (failure) co_return StopOutcome{failure, true, false};
    // The steps run one after the other and the first failure skips the rest, so what was ended
    // before it stays ended.
    if (auto done = co_await context.peers.destroy_windows(entry.id); !done) co_return StopOutcome{done.error(), true, true};
    if (auto done = co_await context.peers.stop_terminals(entry.id); !done) co_return StopOutcome{done.error(), true, true};
    if (auto done = co_await context.peers.stop_processes(entry.id); !done) co_return StopOutcome{done.error(), true, true};
    if (auto done = co_await context.peers.clear_tray_items(entry.id, entry.name); !done)
        co_return StopOutcome{done.error(), true, true};
    co_return StopOutcome{std::nullopt, true, true};
}

// Whether the registry runs the application from this very folder.
std::expected<bool, std::string> registered_here(const ApplicationPackageRegistry& registry, const std::string& id,
                                                 const fs::path& canonical) {
    // Stays false when the id is not registered, is registered from another folder, or its root
    // cannot be resolved. An application running from elsewhere is therefore not stopped when this
    // copy is removed.
    bool here = false;
    auto locked = registry.with_read_lock(id, [&](const RegisteredApplicationPackage* entry) {
        if (!entry) return;
        std::error_code ec;
        const fs::path root = fs::canonical(entry->root, ec);
        here = !ec && same_path(root, canonical);
    });
    if (!locked) return std::unexpected(std::string(kRegistryUnavailable));
    return here;
}

}  // namespace

// Once the registry lookup has succeeded, each way out announces the result, except when the
// pending-stop map is unusable. Earlier refusals have changed nothing and emit no event.
base::async::Awaitable<std::expected<void, std::string>> remove_application(
    CallingView caller, RemovalContext context, std::expected<fs::path, std::string> local_root, std::string folder) {
    if (!caller.is_host_interface()) co_return std::unexpected(std::string(kShellOnly));
    if (!context.manager.try_begin_removal()) co_return std::unexpected(std::string(kRemovalInProgress));
    // Lives in the coroutine's frame, so the slot stays taken across every await and is released
    // on each return.
    RemovalSlot slot{context.manager};
    if (!local_root) co_return std::unexpected(local_root.error());
    const fs::path root = *local_root;

    struct Checked {
        fs::path canonical;
        InstalledApplicationEntry entry;
    };
    std::expected<Checked, std::string> checked;
    try {
        // Path and manifest come from one job, so the id used for stopping belongs to the folder
        // that is deleted later.
        checked = co_await base::async::spawn_blocking([&root, &folder]() -> std::expected<Checked, std::string> {
            auto canonical = validate_folder(root, folder);
            if (!canonical) return std::unexpected(canonical.error());
            auto entry = read_folder_manifest(*canonical, folder);
            if (!entry) return std::unexpected(entry.error());
            return Checked{std::move(*canonical), std::move(*entry)};
        });
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
    if (!checked) co_return std::unexpected(checked.error());
    const auto& entry = checked->entry;

    // The registry is asked with the id from the manifest just read, and the folder comparison
    // keeps an equal id in another root from matching.
    auto here = registered_here(context.registry, entry.id, checked->canonical);
    if (!here) co_return std::unexpected(here.error());

    std::optional<std::string> failure;
    if (*here) {
        auto stop = co_await stop_application(context, entry);
        if (!stop.announce) co_return std::unexpected(*stop.failure);
        if (stop.failure && !stop.acknowledged) {
            // Nothing was stopped or deleted: the announcement's own failure
            // does not hide why.
            (void)context.peers.emit_changed(changed_payload(entry.id, false));
            co_return std::unexpected(*stop.failure);
        }
        // Empty after a complete stop. Otherwise the application was acknowledged but not fully
        // torn down, and its files are kept because something may still be using them.
        failure = std::move(stop.failure);
    }
    if (!failure) {
        // Handed to removal_task as the path that the second validation must arrive at.
        const fs::path expected = checked->canonical;
        try {
            auto removed = co_await base::async::spawn_blocking(
                [&root, &folder, &expected] { return removal_task(root, folder, expected); });
            if (!removed) failure = removed.error();
        } catch (const std::exception& e) {
            failure = std::string(e.what());
        }
    }
    // "removed" is true only when the stop, if one was needed, and the deletion both succeeded. If
    // the event cannot be sent, that error is returned in place of an earlier one.
    if (auto emitted = context.peers.emit_changed(changed_payload(entry.id, !failure)); !emitted)
        co_return std::unexpected(emitted.error());
    if (failure) co_return std::unexpected(*failure);
    co_return std::expected<void, std::string>{};
}

// Completes the wait in stop_application. An empty `error` confirms the stop, a text refuses it,
// and the removal then fails with that text.
std::expected<void, std::string> stopped(CallingView caller, ApplicationPackageManager& manager,
                                         std::string_view request_id, StopAnswer error) {
    if (!caller.is_host_interface()) return std::unexpected(std::string(kShellOnly));
    auto taken = manager.take_pending_stop(request_id);
    if (!taken) return std::unexpected(taken.error());
    // An answer that comes after the timeout, or a second one for the same request, finds no
    // sender and is ignored with success.
    if (*taken) (*taken)->send(std::move(error));
    return {};
}

}  // namespace quovanta::application::manager
