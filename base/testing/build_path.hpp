// Paths the build hands to tests (programs to start, folders of test data) are
// relative to the folder of the running test program: absolute paths in compile
// definitions would make every compile depend on where the tree was cloned, and
// a compiler cache could not serve a fresh clone in another folder.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace base::testing {

// `relative` made whole against the folder of the running program. Call it
// before a fork: it allocates.
inline std::string build_path(const char* relative) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return relative;
    return (self.parent_path() / relative).lexically_normal().string();
}

}  // namespace base::testing
