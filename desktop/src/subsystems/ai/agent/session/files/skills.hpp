#pragma once
// The shipped skills: every ZIP archive `<skill>.zip` in the template
// folder's `skills` folder is unpacked, at every session preparation, into
// `.codex/skills/<skill>` of the session folder, replacing what an earlier
// preparation unpacked there. An archive whose entries sit in a top folder
// named like the skill gives the same folder as one that holds them directly.
//
// The skills folder lies where the agent can write, so the unpacking trusts
// nothing it finds there: every folder is opened without following links,
// the old skill folder is removed without following them, entries are made
// only below the skill folder, link entries of an archive are skipped, and
// an archive may hold at most `max_entries` entries and unpack to at most
// `max_bytes`.
//
// The ZIP reading is the distribution's libarchive: stored, deflate, bzip2,
// LZMA, xz and zstd entries; Deflate64 (method 9) entries, which it does not
// decode, are decoded by deflate64.hpp. Encrypted entries are refused.

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>

namespace quovanta::subsystems::ai::agent::session::files {

struct SkillLimits {
    std::uint64_t max_entries = 10000;
    std::uint64_t max_bytes = std::uint64_t(256) << 20;
};

// `template_dir` holds `skills`; `session_dir` gets `.codex/skills`.
base::Result<void> unpack_shipped_skills(const std::filesystem::path& template_dir, const std::filesystem::path& session_dir,
                                         const SkillLimits& limits = {});

// Unpacks one archive into `target` (which must exist), `skill_name` being
// the top folder that is dropped. For the tests and the fuzz target.
base::Result<void> unpack_skill_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                        const std::string& skill_name, const SkillLimits& limits = {});

}  // namespace quovanta::subsystems::ai::agent::session::files
