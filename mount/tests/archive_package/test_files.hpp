#pragma once
// Private temporary directories and small file helpers for the package tests.

#include <filesystem>
#include <string>

namespace package_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// Whether a program is on PATH.
bool have_program(const std::string& name);
// Runs a shell command; its exit status and its combined output.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run_command(const std::string& command);
std::string shell_quote(const std::string& text);

// What is wrong in the whole report of `7z t` on one archive ("" when
// nothing): a status other than 0, an error or warning anywhere (7-Zip says
// "Everything is Ok" beside "WARNINGS: Headers Error"), the archive's block
// naming more than its path, type and size, or no "Everything is Ok".
std::string seven_zip_findings(const CommandResult& tested);

}  // namespace package_test
