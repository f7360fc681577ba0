#pragma once
// The file manager's menu entries for items on a running drive, without a
// toolkit: which actions the mount offers for a selection (asked once per
// selection and five seconds, shared by every menu request of an equal
// selection, never on the caller's thread), the restore entry for one save
// package, the runner's command line for each entry, and the stable name of
// each entry.

#include "windows-shell-common/actions.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands_menu {

inline constexpr std::size_t kMaxSelection = 300;
// How long a lookup's answer is shared, and how many live entries the
// registry keeps before it starts afresh.
inline constexpr std::chrono::seconds kAnswerLifetime{5};
inline constexpr std::size_t kMaxEntries = 64;

inline constexpr std::string_view kRootTitle = "ZID i by Quovanta";
inline constexpr std::string_view kRestoreTitle = "Restore with Quovanta\u2026";
inline constexpr std::string_view kRestoreTip = "Open this save package and review where to restore it";
inline constexpr std::string_view kRootName = "{10D56EBE-A7B9-46B5-B3CE-69E36C106177}";
inline constexpr std::string_view kRestoreName = "{0F63A859-B2C4-4A62-89D7-C0477D9EEA58}";

// What the mount offers for a selection: mount id 0 and no actions when the
// lookup failed or the selection has none.
struct Answer {
    std::uint32_t mount_id = 0;
    std::vector<actions::Action> actions;
};

// Two selections are equal when their paths are pairwise equal component by
// component ("/" and "\" both separators, repeated ones and "." not
// counting).
bool same_selection(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The answer for `paths` as the menu shows it: items of several folders get
// nothing; the mount of the first path is asked (within `time_limit`); for
// several items only the copy-objects and save-to-file entries stay.
Answer look_up(const std::vector<std::string>& paths, std::chrono::milliseconds time_limit);

// One selection's shared lookup: its answer once stored never changes.
class Entry {
public:
    Entry(std::vector<std::string> paths, std::chrono::steady_clock::time_point created,
          std::optional<Answer> previous)
        : paths_(std::move(paths)), created_(created), previous_(std::move(previous)) {}
    const std::vector<std::string>& paths() const { return paths_; }
    std::chrono::steady_clock::time_point created() const { return created_; }
    // The stored answer, if any.
    std::optional<Answer> answer() const;
    // The answer to show now: the stored one, else the earlier entry's for
    // an equal selection while this one is being asked.
    std::optional<Answer> shown() const;
    // Marks the lookup started; false when it already was.
    bool start();
    void store(Answer answer);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::chrono::steady_clock::time_point created_;
    std::optional<Answer> previous_;
    std::optional<Answer> answer_;
    bool started_ = false;
};

// The process's registry of entries. It holds them for their five seconds:
// the file manager keeps no menu object between two requests that could
// hold them. The caller's clock decides their age.
class Registry {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit Registry(Clock now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}
    // The entry of an equal selection younger than five seconds, else a new
    // one (older entries purged; all of them once 64 remain).
    std::shared_ptr<Entry> entry_for(const std::vector<std::string>& paths);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    Clock now_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

// {10D56EBE-A7B9-46B5-XXXX-XXXXXXXXXXXX}: the last eight bytes are the
// SipHash-1-3 (zero key) of the kind code, the id and 0xFF.
std::string canonical_name(actions::ActionKind kind, std::string_view id);

// What the runner is started with for an entry: its arguments and, for
// "--paths-stdin", the selected paths as one compact JSON array.
struct RunnerCall {
    std::vector<std::string> args;
    std::optional<std::string> input;
    friend bool operator==(const RunnerCall&, const RunnerCall&) = default;
};
std::optional<RunnerCall> action_call(const actions::Action& action, std::uint32_t mount_id,
                                      const std::vector<std::string>& paths);
RunnerCall restore_call(const std::string& path);

}  // namespace commands_menu
