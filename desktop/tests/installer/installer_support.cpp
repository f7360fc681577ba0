/*
 * Runs real programs for the tests in a temporary folder and returns their exit code and output.
 * Starting and waiting are separate steps: start spawns a child whose output goes to files, and
 * finish waits for it and reads them back, which lets several children overlap. Sandbox owns the
 * folder, supplies the children's environment from its env map, and removes the folder when it is
 * destroyed.
 */
#include "installer_support.hpp"

#include "base/testing/build_path.hpp"
#include "base/testing/read_file.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quovanta::installer::testing {

namespace fs = std::filesystem;

namespace {

struct Started {
    pid_t pid = -1;
    fs::path out, err;
};

Started start(const std::vector<std::string>& argv_text, const std::map<std::string, std::string>& env, const fs::path& logs) {
    // Shared by the sandboxes of one process and advanced once per start, so the first child
    // writes out0 and err0 and the next out1 and err1.
    static int counter = 0;
    Started s;
    s.out = logs / ("out" + std::to_string(counter));
    s.err = logs / ("err" + std::to_string(counter++));
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // These pointers lead into args and env_text, so neither may change before the spawn.
    std::vector<char*> argv, envp;
    std::vector<std::string> args = argv_text;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Files rather than pipes: a child with much output cannot block while the parent waits for
    // another one.
    posix_spawn_file_actions_addopen(&actions, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv[0] must be a path, as PATH is not searched. The child sees just the entries of env.
    if (::posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    return s;
}

Run finish(const Started& s) {
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0) {
    }
    Run run;
    // Death by a signal is reported the shell's way: SIGABRT, 6, gives 134.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file(s.out);
    run.err = read_file(s.err);
    return run;
}

}  // namespace

Sandbox::Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "quovanta-installer-XXXXXX").string();
    // mkdtemp fills in the pattern in place, so root_ is set afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(home() / ".config");
    fs::create_directories(root_ / "logs");
    env = {{"HOME", home().string()},
           {"XDG_CONFIG_HOME", (home() / ".config").string()},
           {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
           {"PATH", "/usr/bin:/bin"},
           {"DISPLAY", ":77"},
           {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1"}};
}

Sandbox::~Sandbox() {
    std::error_code ignored;
    // Gives the owner access to the root again in case a test took it away; errors are dropped
    // because a destructor must not throw.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
}

Run Sandbox::quovanta(const std::vector<std::string>& args) const { return quovanta_at_once({args}).front(); }

std::vector<Run> Sandbox::quovanta_at_once(const std::vector<std::vector<std::string>>& runs) const {
    std::vector<Started> started;
    for (const auto& args : runs) {
        std::vector<std::string> argv{base::testing::build_path(QUOVANTA_BINARY)};
        argv.insert(argv.end(), args.begin(), args.end());
        started.push_back(start(argv, env, root_ / "logs"));
    }
    std::vector<Run> done;
    // Results follow the order of runs, not the order in which the children end.
    for (const auto& s : started) done.push_back(finish(s));
    return done;
}

Run Sandbox::python(const std::string& code, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", code};
    argv.insert(argv.end(), args.begin(), args.end());
    return finish(start(argv, env, root_ / "logs"));
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("could not write " + path.string());
}

std::string read_file(const fs::path& path) { return base::testing::read_file(path); }

}  // namespace quovanta::installer::testing
