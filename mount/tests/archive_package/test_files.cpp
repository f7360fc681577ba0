/*
 * Gives the package tests scratch directories, whole-file reads and writes, and shell commands
 * whose results they can judge. have_program quotes the name with shell_quote and goes through
 * run_command; seven_zip_findings judges a result the caller already got from run_command. A
 * failed set-up or write throws, while a command that cannot be started keeps status -1.
 */
#include "test_files.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>

namespace package_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "savfx-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer and the path is taken only
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Takes the error so that a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

bool have_program(const std::string& name) {
    return run_command("command -v " + shell_quote(name) + " >/dev/null 2>&1").status == 0;
}

CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string seven_zip_findings(const CommandResult& tested) {
    if (tested.status != 0) return "exit status " + std::to_string(tested.status);
    std::string lowered = tested.output;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view word : {"error", "warning", "unsupported", "unexpected", "can not", "cannot"})
        if (lowered.find(word) != std::string::npos) return "\"" + std::string(word) + "\" in the report";
    const auto block = tested.output.find("\n--\n");
    const auto block_end = block == std::string::npos ? block : tested.output.find("\n\n", block + 4);
    if (block_end == std::string::npos) return "no block of the archive";
    std::string_view lines(tested.output.data() + block + 4, block_end - block - 4);
    std::string keys;
    while (!lines.empty()) {
        const auto line = lines.substr(0, lines.find('\n'));
        // Keeps the name before " = ": "Type = zip" adds "Type;".
        keys.append(line.substr(0, line.find(" = "))).append(";");
        // The extra 1 skips the line feed, which the last line lacks; hence the min.
        lines.remove_prefix(std::min(lines.size(), line.size() + 1));
    }
    if (keys != "Path;Type;Physical Size;") return "the archive's block names " + keys;
    if (tested.output.find("\nEverything is Ok\n") == std::string::npos) return "no \"Everything is Ok\"";
    return "";
}

}  // namespace package_test
