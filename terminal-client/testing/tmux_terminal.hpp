#pragma once
// vostrel in a private tmux server of its own (132x27 unless asked), as tests and
// benchmarks run it: keys sent with send-keys, the screen read with
// capture-pane, the terminal's modes with display, the raw output kept for
// another emulator, the exit status and the stty modes before and after.

#include "base/testing/read_file.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace brenvik::testing {

namespace fs = std::filesystem;

inline std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

inline std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// A private tmux server whose one pane runs vostrel; torn down with the test.
class Terminal {
public:
    // `environment` is put before the program; `arguments` follow it.
    Terminal(const std::string& program, const fs::path& dir, const std::string& environment, const std::string& arguments,
             int columns = 132, int rows = 27)
        : dir_(dir) {
        static std::atomic<int> counter{0};
        socket_ = "vostrel-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // The pane waits for the raw-output pipe before vostrel starts, keeps
        // the terminal's modes before and after, and stays after the end.
        const std::string script = "cd " + shell_quote(dir.string()) + " && while [ ! -e go ]; do sleep 0.02; done; " +
                                   "stty -g > modes-before; " + environment + " " + shell_quote(program) + " " +
                                   arguments + " 2> stderr.txt; echo $? > status; stty -g > modes-after; exec sleep 600";
        run(tmux() + " -f /dev/null new -d -s s -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " " +
            shell_quote("sh -c " + shell_quote(script)));
        run(tmux() + " pipe-pane -t s -o " + shell_quote("cat >> " + (dir / "raw.bin").string()));
        std::ofstream(dir / "go").put('\n');
    }
    ~Terminal() { run(tmux() + " kill-server"); }

    std::string tmux() const { return "tmux -L " + socket_; }
    // The pane's terminal device.
    std::string tty() const {
        std::string name = run(tmux() + " display -p -t s '#{pane_tty}'");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }
    std::string screen() const { return run(tmux() + " capture-pane -p -t s"); }
    std::string coloured() const { return run(tmux() + " capture-pane -p -e -t s"); }
    std::string modes() const {
        return run(tmux() + " display -p -t s '#{alternate_on} #{cursor_flag} #{mouse_any_flag} #{mouse_button_flag} #{mouse_sgr_flag}'");
    }
    void keys(const std::string& tmux_keys) const { run(tmux() + " send-keys -t s " + tmux_keys); }
    void type(const std::string& text) const { run(tmux() + " send-keys -t s -l " + shell_quote(text)); }
    void resize(int columns, int rows) const {
        run(tmux() + " resize-window -t s -x " + std::to_string(columns) + " -y " + std::to_string(rows));
    }

    // The process id of vostrel in the pane, 0 when it is not running.
    pid_t program_pid() const {
        const std::string pane = run(tmux() + " display -p -t s '#{pane_pid}'");
        const std::string children = base::testing::read_file("/proc/" + std::to_string(std::atoi(pane.c_str())) + "/task/" +
                                               std::to_string(std::atoi(pane.c_str())) + "/children");
        std::istringstream ids(children);
        for (pid_t id; ids >> id;)
            if (base::testing::read_file("/proc/" + std::to_string(id) + "/comm") == "vostrel\n") return id;
        return 0;
    }

    // Waits, a bounded number of looks, until the screen holds `text`.
    bool shows(const std::string& text) const { return eventually([&] { return screen().find(text) != std::string::npos; }); }
    // The shell writes the status and the modes after the end; a file is
    // there before its line is.
    bool ended() const {
        return eventually([&] {
            for (const char* name : {"status", "modes-after"})
                if (base::testing::read_file(dir_ / name).find('\n') == std::string::npos) return false;
            return true;
        });
    }
    int status() const { return std::stoi(base::testing::read_file(dir_ / "status")); }
    std::string stderr_text() const { return base::testing::read_file(dir_ / "stderr.txt"); }
    bool modes_restored() const { return base::testing::read_file(dir_ / "modes-before") == base::testing::read_file(dir_ / "modes-after"); }

    // Looks until `ready`, a bounded number of times `pause` apart (10 s in all by default).
    static bool eventually(const std::function<bool()>& ready,
                           std::chrono::microseconds pause = std::chrono::milliseconds(25)) {
        const auto looks = std::chrono::seconds(10) / pause;
        for (long long look = 0; look < looks; ++look) {
            if (ready()) return true;
            std::this_thread::sleep_for(pause);
        }
        return false;
    }
    // The same look at the screen, as often as tmux answers (benchmarks).
    bool shows_soon(const std::string& text) const {
        return eventually([&] { return screen().find(text) != std::string::npos; }, std::chrono::microseconds(200));
    }

private:
    fs::path dir_;
    std::string socket_;
};

}  // namespace brenvik::testing
