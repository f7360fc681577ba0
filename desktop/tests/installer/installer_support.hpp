#pragma once
// What the installer tests share: a throw-away user (home, data and
// configuration folders) and the real `quovanta` program run in it, with
// its exit code and both streams.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quovanta::installer::testing {

struct Run {
    int code = -1;
    std::string out;
    std::string err;
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    // The environment the program gets: HOME, XDG folders, PATH, DISPLAY.
    std::map<std::string, std::string> env;

    // Runs quovanta with `args`; `unset` names variables left out.
    Run quovanta(const std::vector<std::string>& args) const;
    // Starts several runs at once and waits for all of them.
    std::vector<Run> quovanta_at_once(const std::vector<std::vector<std::string>>& runs) const;
    // python3 -c `code` with `args`; its standard output.
    Run python(const std::string& code, const std::vector<std::string>& args = {}) const;

private:
    std::filesystem::path root_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace quovanta::installer::testing
