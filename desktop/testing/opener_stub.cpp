// A stand-in for the desktop's opener (xdg-open) in the tests: it appends
// each path it is asked to open as one line to $OPENER_STUB_LOG and exits
// with $OPENER_STUB_EXIT (0). With $OPENER_STUB_SAVE set it then saves the
// file like an editor would, from a process of its own after
// $OPENER_STUB_DELAY_MS (50): the text of $OPENER_STUB_SAVE written in place
// ($OPENER_STUB_SAVE_MODE "write"), or to a temporary file renamed over it
// ("rename"), or the file left as it is ("none").
// $OPENER_STUB_SETTINGS names a file of NAME=VALUE lines read at each start
// that come before the environment: a test changes them while a server that
// starts the stub runs, without changing its own environment under the
// server's threads.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string env(const char* name, const char* fallback = "") {
    if (const char* settings = std::getenv("OPENER_STUB_SETTINGS")) {
        std::ifstream in(settings);
        const std::string prefix = std::string(name) + "=";
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

void write_file(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "";
    if (const std::string log = env("OPENER_STUB_LOG"); !log.empty()) {
        if (FILE* f = std::fopen(log.c_str(), "a")) {
            std::fprintf(f, "%s\n", path.c_str());
            std::fclose(f);
        }
    }
    const int code = std::atoi(env("OPENER_STUB_EXIT", "0").c_str());
    const std::string save = env("OPENER_STUB_SAVE");
    const std::string mode = env("OPENER_STUB_SAVE_MODE", "write");
    if (!save.empty() && mode != "none" && ::fork() == 0) {
        ::setsid();
        ::usleep(static_cast<useconds_t>(std::atoi(env("OPENER_STUB_DELAY_MS", "50").c_str())) * 1000);
        if (mode == "rename") {
            write_file(path + ".stub-tmp", save);
            ::rename((path + ".stub-tmp").c_str(), path.c_str());
        } else {
            write_file(path, save);
        }
        ::_exit(0);
    }
    return code;
}
