/*
 * Turns the thread id of a request into a number that stands for one particular process, even
 * after its id is used again. Two small parsers take the thread group from a status text and the
 * start time from a stat text, and their wrappers read those texts below proc_root.
 * ProcessIdentities::of_thread combines both answers and looks them up in a table shared by all
 * callers under mutex_. A process that ends between the reads counts as unknown.
 */
#include "platform/src/fuse/caller.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>

namespace platform::fuse {

namespace {

// The status file holds the thread group within its first few lines, the stat
// file its start time in one short line; a text longer than this is not read
// further.
constexpr std::size_t kStatusReadLimit = 4096;

// The start of `<proc_root>/<id>/<name>`; none when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& proc_root, std::uint32_t id, const char* name) {
    std::ifstream file(proc_root + "/" + std::to_string(id) + "/" + name, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text(kStatusReadLimit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the limit ends the read with the stream in a failed state, but gcount
    // still tells how much arrived; the rest of the buffer is cut off.
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

}  // namespace

std::optional<std::uint32_t> parse_thread_group(std::string_view status) {
    constexpr std::string_view kKey = "Tgid:";
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == status.npos) end = status.size();
        std::string_view line = status.substr(at, end - at);
        // Moved on before the key is tested, so that the continue below cannot loop on the same
        // line. After a last line without a newline it lies past the end, which stops the loop.
        at = end + 1;
        if (!line.starts_with(kKey)) continue;
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint32_t value = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        // 0 is refused too, because process_of_thread uses it for an unknown process.
        if (error != std::errc() || rest == line.data() || value == 0) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::uint32_t process_of_thread(std::uint32_t thread_id, const std::string& proc_root) {
    if (thread_id == 0) return 0;
    const auto text = read_proc_file(proc_root, thread_id, "status");
    return text ? parse_thread_group(*text).value_or(0) : 0;
}

std::optional<std::uint64_t> parse_start_time(std::string_view stat) {
    // The command name (field 2) is in parentheses and may hold spaces and
    // parentheses itself: the fields after it start after its last ")".
    const auto close = stat.rfind(')');
    if (close == stat.npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    constexpr int kStartTimeField = 22;
    // Counting starts at 3, as the text after the parenthesis begins with the third field. For "7
    // (a) b) S 1 ..." the last parenthesis is the one before S, so S is field 3 and 1 is field 4.
    for (int field = 3;; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = std::min(rest.find(' '), rest.size());
        // An empty field means that the text ran out before field 22.
        if (end == 0) return std::nullopt;
        if (field == kStartTimeField) {
            std::uint64_t value = 0;
            const auto [at, error] = std::from_chars(rest.data(), rest.data() + end, value);
            // The whole field must be digits; a number with anything behind it is not accepted.
            if (error != std::errc() || at != rest.data() + end) return std::nullopt;
            return value;
        }
        rest.remove_prefix(end);
    }
}

std::optional<std::uint64_t> process_start_time(std::uint32_t process_id, const std::string& proc_root) {
    if (process_id == 0) return std::nullopt;
    const auto text = read_proc_file(proc_root, process_id, "stat");
    return text ? parse_start_time(*text) : std::nullopt;
}

std::uint32_t ProcessIdentities::of_thread(std::uint32_t thread_id) {
    const std::uint32_t process = process_of_thread(thread_id, proc_root_);
    // Ids from kIssuedFrom up are reserved for issued numbers, so an id can never equal one of
    // those.
    if (process == 0 || process >= kIssuedFrom) return 0;
    const auto started = process_start_time(process, proc_root_);
    if (!started) return 0;
    // Taken only after /proc was read, so known processes do not wait for each other's file reads.
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(process); it != known_.end() && it->second.started == *started)
        return it->second.identity;
    // A process not seen before, or a later one with an ended one's id.
    if (!known_.contains(process) && known_.size() >= bound_) make_room();
    std::uint32_t identity = process;
    if (id_given_.size() <= process) id_given_.resize(std::max<std::size_t>(process + 1, id_given_.size() * 2));
    // If process 700 ended and another one starts as 700, the first keeps identity 700 and the
    // second gets 4194304, the first issued number. make_room leaves id_given_ alone, so a process
    // dropped from known_ does not get its plain id a second time.
    if (id_given_[process]) {
        last_issued_ = last_issued_ == std::numeric_limits<std::uint32_t>::max() ? kIssuedFrom : last_issued_ + 1;
        identity = last_issued_;
    }
    id_given_[process] = true;
    known_.insert_or_assign(process, Known{*started, identity});
    return identity;
}

void ProcessIdentities::make_room() {
    std::erase_if(known_, [this](const auto& entry) {
        // An ended process gives no start time and a reused id gives a different one; both compare
        // unequal and are erased.
        return process_start_time(entry.first, proc_root_) != entry.second.started;
    });
    if (known_.size() >= bound_) known_.clear();
}

}  // namespace platform::fuse
