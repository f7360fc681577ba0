// Shipped skill archives: any bytes as a template's skills/fuzz.zip,
// unpacked into a session folder. Whatever the archive says, nothing is
// made outside the skill's folder and no link is made.

#include "desktop/src/subsystems/ai/agent/session/files/skills.hpp"
#include "fuzz/support/check.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Everything below `dir`, without following links.
std::size_t count_entries(const fs::path& dir, bool& link_seen) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        ++n;
        if (it->is_symlink(ec)) link_seen = true;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace files = quovanta::subsystems::ai::agent::session::files;
    char pattern[] = "/tmp/fuzz-skills-XXXXXX";
    if (!::mkdtemp(pattern)) return 0;
    const fs::path root(pattern);
    const fs::path templates = root / "templates";
    const fs::path session = root / "session";
    fs::create_directories(templates / "skills");
    fs::create_directories(session / ".codex");
    std::ofstream(templates / "skills" / "fuzz.zip", std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    files::SkillLimits limits;
    limits.max_entries = 256;
    limits.max_bytes = 8 << 20;
    (void)files::unpack_shipped_skills(templates, session, limits);
    bool link_seen = false;
    // The root holds templates/, session/ and what they hold; the session
    // folder holds .codex/skills/fuzz and what is below it.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) FUZZ_CHECK(entry.path() == templates || entry.path() == session, "made outside the session folder");
    for (const auto& entry : fs::directory_iterator(session, ec)) FUZZ_CHECK(entry.path() == session / ".codex", "made beside .codex");
    for (const auto& entry : fs::directory_iterator(session / ".codex", ec)) FUZZ_CHECK(entry.path() == session / ".codex/skills", "made beside skills");
    (void)count_entries(session, link_seen);
    FUZZ_CHECK(!link_seen, "a link was made");
    fs::remove_all(root, ec);
    return 0;
}
