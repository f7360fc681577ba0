#include "windows-shell-commands/nautilus/menu_core.hpp"

#include "windows-shell-common/pipe.hpp"

#include "base/json/writer.hpp"
#include "base/siphash.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace commands_menu {

namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto end = path.find_first_of("/\\", at);
        const auto part = path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!part.empty() && part != ".") out.push_back(part);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return out;
}

bool same_path(std::string_view a, std::string_view b) {
    // A leading separator counts: /a and a are different paths.
    const bool rooted_a = !a.empty() && (a[0] == '/' || a[0] == '\\');
    const bool rooted_b = !b.empty() && (b[0] == '/' || b[0] == '\\');
    return rooted_a == rooted_b && components(a) == components(b);
}

// The parent folder's text, or nothing for a path without one.
std::optional<std::string_view> parent_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size()) return std::nullopt;
    return path.substr(0, slash == 0 ? 1 : slash);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::uint8_t kind_code(actions::ActionKind kind) {
    switch (kind) {
    case actions::ActionKind::Command: return 0;
    case actions::ActionKind::CopyLibrary: return 1;
    case actions::ActionKind::CopyObjects: return 2;
    case actions::ActionKind::SaveToFile: return 3;
    }
    return 0;
}

}  // namespace

bool same_selection(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_path(a[i], b[i])) return false;
    return true;
}

Answer look_up(const std::vector<std::string>& paths, std::chrono::milliseconds time_limit) {
    if (paths.empty() || paths.size() > kMaxSelection) return {};
    if (paths.size() > 1) {
        const auto first = parent_of(paths[0]);
        for (const auto& path : paths) {
            const auto parent = parent_of(path);
            if (!first || !parent || !ascii_iequal(*first, *parent)) return {};
        }
    }
    auto list = actions::request_actions(paths[0], time_limit);
    if (!list) return {};
    Answer out{list->mount_id, std::move(list->actions)};
    if (paths.size() > 1) {
        std::erase_if(out.actions, [](const actions::Action& a) {
            return a.kind != actions::ActionKind::CopyObjects && a.kind != actions::ActionKind::SaveToFile;
        });
    }
    return out;
}

std::optional<Answer> Entry::answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

std::optional<Answer> Entry::shown() const {
    std::lock_guard lock(mutex_);
    return answer_ ? answer_ : previous_;
}

bool Entry::start() {
    std::lock_guard lock(mutex_);
    if (started_) return false;
    started_ = true;
    return true;
}

void Entry::store(Answer answer) {
    std::lock_guard lock(mutex_);
    if (!answer_) answer_ = std::move(answer);
}

std::shared_ptr<Entry> Registry::entry_for(const std::vector<std::string>& paths) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    const auto fresh = [&](const std::shared_ptr<Entry>& e) { return e && now - e->created() < kAnswerLifetime; };
    std::optional<Answer> previous;
    for (const auto& entry : entries_) {
        if (!same_selection(entry->paths(), paths)) continue;
        if (fresh(entry)) return entry;
        if (auto shown = entry->shown()) previous = std::move(shown);
    }
    std::erase_if(entries_, [&](const std::shared_ptr<Entry>& entry) { return !fresh(entry); });
    if (entries_.size() >= kMaxEntries) entries_.clear();
    auto entry = std::make_shared<Entry>(paths, now, std::move(previous));
    entries_.push_back(entry);
    return entry;
}

std::size_t Registry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string canonical_name(actions::ActionKind kind, std::string_view id) {
    std::string bytes(1, static_cast<char>(kind_code(kind)));
    bytes += id;
    bytes.push_back(static_cast<char>(0xFF));
    const auto h = base::siphash13({}, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    char text[40];
    std::snprintf(text, sizeof text, "{10D56EBE-A7B9-46B5-%04X-%012llX}", static_cast<unsigned>(h >> 48),
                  static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFULL));
    return text;
}

std::optional<RunnerCall> action_call(const actions::Action& action, std::uint32_t mount_id,
                                      const std::vector<std::string>& paths) {
    if (paths.empty() || paths.size() > kMaxSelection) return std::nullopt;
    const std::string mount = windows_shell_common::pipe::mount_identity(mount_id);
    auto with_input = [&](const char* option) {
        boost::json::array list;
        for (const auto& path : paths) list.emplace_back(path);
        auto text = base::json::write(boost::json::value(std::move(list)));
        return RunnerCall{{option, "--mount-id", mount, "--paths-stdin"}, text ? std::optional(*text) : std::nullopt};
    };
    switch (action.kind) {
    case actions::ActionKind::Command:
        if (paths.size() != 1) return std::nullopt;
        return RunnerCall{{"--action", action.id, "--revision", action.revision, "--mount-id", mount, "--path", paths[0]},
                          std::nullopt};
    case actions::ActionKind::CopyLibrary: {
        RunnerCall call{{"--copy-library", "--mount-id", mount}, std::nullopt};
        for (const auto& path : paths) {
            call.args.push_back("--path");
            call.args.push_back(path);
        }
        return call;
    }
    case actions::ActionKind::CopyObjects: return with_input("--copy-objects");
    case actions::ActionKind::SaveToFile: return with_input("--save-to-file");
    }
    return std::nullopt;
}

RunnerCall restore_call(const std::string& path) { return {{"--open-save-package", "--path", path}, std::nullopt}; }

}  // namespace commands_menu
