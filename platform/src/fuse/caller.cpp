#include "platform/src/fuse/caller.hpp"

#include <charconv>
#include <fstream>

namespace platform::fuse {

namespace {

// The status file holds the thread group within its first few lines; a text
// longer than this is not read further.
constexpr std::size_t kStatusReadLimit = 4096;

}  // namespace

std::optional<std::uint32_t> parse_thread_group(std::string_view status) {
    constexpr std::string_view kKey = "Tgid:";
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t end = status.find('\n', at);
        if (end == status.npos) end = status.size();
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(kKey)) continue;
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint32_t value = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (error != std::errc() || rest == line.data() || value == 0) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::uint32_t process_of_thread(std::uint32_t thread_id, const std::string& proc_root) {
    if (thread_id == 0) return 0;
    std::ifstream file(proc_root + "/" + std::to_string(thread_id) + "/status", std::ios::binary);
    if (!file) return 0;
    std::string text(kStatusReadLimit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return parse_thread_group(text).value_or(0);
}

}  // namespace platform::fuse
