// How the FUSE adapter tells its callers apart (platform): the /proc texts it
// reads (a thread's status, a process's stat) and the identities it gives
// processes, over a /proc of the target's own that a script of the input's
// bytes changes (threads and processes start, end, take an ended one's id).
// Checked: the whole input read as a status or a stat text gives a thread
// group that is a "Tgid:" line's number, a start time that is the twentieth
// field after the last ")"; a stat text made of a command name of the input's
// bytes gives back the start time it was made with; an identity is 0 exactly
// when the caller cannot be told, a process's first identity is its id when
// no process had that id before, and no identity is ever given to two
// processes (an id and a start time).

#include "fuzz/support/check.hpp"
#include "platform/src/fuse/caller.hpp"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace fuse = platform::fuse;

namespace {

// The fake /proc, made once and removed at exit; in memory where /dev/shm is
// there (on a disk file system the rewrites of the same files flush each time,
// five times slower). The path is never destroyed: the exit handler, set
// while the path is made, would run after its destructor.
const std::filesystem::path& proc_root() {
    static const std::filesystem::path* const root = [] {
        std::error_code error;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "fuzz-proc-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        auto* made = new std::filesystem::path(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(proc_root(), ignored);
        });
        return made;
    }();
    return *root;
}

// The first field after the last ")" is field 3.
std::optional<std::uint64_t> start_field(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == stat.npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int field = 3; field <= 22; ++field) {
        while (rest.starts_with(' ')) rest.remove_prefix(1);
        const auto end = std::min(rest.find(' '), rest.size());
        if (end == 0) return std::nullopt;
        if (field == 22) {
            const std::string_view text = rest.substr(0, end);
            if (text.find_first_not_of("0123456789") != text.npos) return std::nullopt;
            // A number past 64 bits is no start time.
            const std::string_view max = "18446744073709551615";
            const auto digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
            if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) return std::nullopt;
            return std::stoull(std::string(text));
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::string stat_text(std::uint32_t id, std::string_view command, std::uint64_t started) {
    return std::to_string(id) + " (" + std::string(command) + ") S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 " +
           std::to_string(started) + " 4096 0\n";
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    // The input as the texts themselves.
    if (const auto group = fuse::parse_thread_group(text)) {
        FUZZ_CHECK(*group != 0, "a thread group of 0");
        FUZZ_CHECK(text.starts_with("Tgid:") || text.find("\nTgid:") != text.npos, "a thread group without its line");
    }
    const auto started = fuse::parse_start_time(text);
    FUZZ_CHECK(started == start_field(text), "a start time other than the twentieth field after the command name");

    // A stat text whose command name is the input's first bytes (up to a NUL,
    // as the kernel's names hold none).
    const std::string_view command = text.substr(0, std::min<std::size_t>(text.find('\0'), 64));
    const std::uint64_t made = size >= 8 ? (std::uint64_t{data[size - 1]} << 40) | data[size - 2] : size;
    FUZZ_CHECK(fuse::parse_start_time(stat_text(7, command, made)) == made,
               "a start time lost to the command name: " + std::string(command));

    // A script over the fake /proc: each step two bytes, an operation and an
    // id; the stat and status files are the kernel's form.
    const auto& root = proc_root();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    fuse::ProcessIdentities identities(root.string(), 1 + data[0] % 4);
    std::map<std::uint32_t, std::uint64_t> started_at;                       // live processes by id
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> given;  // identity by process
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> owner;  // process by identity
    std::set<std::uint32_t> ids_used;
    std::uint64_t clock = 1;
    for (std::size_t at = 1; at + 1 < size && at < 129; at += 2) {
        const std::uint8_t op = data[at];
        const std::uint32_t id = 1 + data[at + 1] % 8;
        const std::uint32_t other = 1 + (data[at + 1] >> 3) % 8;
        switch (op % 5) {
            case 0:  // process `id` starts (taking an ended one's id)
                started_at[id] = ++clock;
                write_file(root / std::to_string(id) / "stat", stat_text(id, "sh", clock));
                write_file(root / std::to_string(id) / "status", "Name:\tsh\nTgid:\t" + std::to_string(id) + "\n");
                break;
            case 1:  // process `id` ends
                started_at.erase(id);
                std::filesystem::remove_all(root / std::to_string(id));
                break;
            case 2:  // thread `id + 8` of process `other`
                write_file(root / std::to_string(id + 8) / "status",
                           "Name:\tsh\nTgid:\t" + std::to_string(other) + "\n");
                break;
            default: {  // a request of thread `id` (a process's own id or a thread above 8)
                const std::uint32_t thread = op % 5 == 3 ? id : id + 8;
                const std::uint32_t identity = identities.of_thread(thread);
                std::optional<std::uint32_t> process;
                if (thread <= 8) {
                    if (started_at.contains(thread)) process = thread;
                } else if (std::ifstream status(root / std::to_string(thread) / "status"); status) {
                    std::string line;
                    while (std::getline(status, line))
                        if (line.starts_with("Tgid:\t"))
                            process = static_cast<std::uint32_t>(std::stoul(line.substr(6)));
                    if (process && !started_at.contains(*process)) process.reset();
                }
                FUZZ_CHECK((identity == 0) == !process, "an identity for a caller that cannot be told, or none");
                if (!process) break;
                const std::pair key{*process, started_at[*process]};
                if (!given.contains(key) && !ids_used.contains(*process))
                    FUZZ_CHECK(identity == *process, "a process's first identity is not its id");
                const auto [it, fresh] = owner.try_emplace(identity, key);
                FUZZ_CHECK(it->second == key, "one identity for two processes: " + std::to_string(identity));
                given[key] = identity;
                ids_used.insert(*process);
                break;
            }
        }
    }
    return 0;
}
