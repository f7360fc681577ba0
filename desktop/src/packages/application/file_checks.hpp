#pragma once
// The path checks that keep an application inside its own package, shared
// by the manifest's checks, the asset resolver, discovery and the manager:
// the parts of a package-relative path, containment compared component by
// component, and the file type read without following a link.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quovanta::application {

// "<reason> (os error N)".
std::string system_text(const std::error_code& ec);
std::string errno_text(int error);

// The plain names of "./a/b" or ".\a\b" (either separator; empty and "."
// parts skipped); none when the path does not begin so, holds ".." or a
// NUL byte.
std::optional<std::vector<std::string>> package_relative_parts(std::string_view path);

// `inner` is `outer` or lies below it, compared component by component
// (both absolute and canonical).
bool is_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

// The same path, component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A regular file itself, not a link to one.
bool is_plain_file(const std::filesystem::path& path);

}  // namespace quovanta::application
