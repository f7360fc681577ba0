// The mount program with a driver that mounts nothing: everything up to the
// kernel binding and after it (sign-on, start-up plan, banner, standard-input
// control, stop reasons, exit status) runs for real, so tests start it as its
// own process against host-sim where no kernel mount can be made.
//
// FAKE_DRIVER_LOAD_ERROR set: loading fails with its text.
// VODUZO_TEST_MOUNT_TABLE set: the drive's line, as the kernel would show
// it, is added to the mount-table file it names while the drive is
// "mounted", so that the programs that look for running drives find it.

#include "mount/src/main/driver.hpp"
#include "mount/src/main/entry.hpp"

#include "windows-shell-common/library_copy.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A mount-table field with blanks, tabs, line feeds and backslashes escaped.
std::string escape_field(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ') out += "\\040";
        else if (c == '\t') out += "\\011";
        else if (c == '\n') out += "\\012";
        else if (c == '\\') out += "\\134";
        else out.push_back(c);
    }
    return out;
}

class NoMount final : public voduzo::main::MountedDrive {
public:
    NoMount(std::string table, std::string line) : table_(std::move(table)), line_(std::move(line)) {}
    void stop() override {
        if (table_.empty() || line_.empty()) return;
        std::ifstream in(table_);
        std::ostringstream kept;
        for (std::string l; std::getline(in, l);)
            if (l != line_) kept << l << '\n';
        in.close();
        std::ofstream(table_, std::ios::trunc) << kept.str();
        line_.clear();
    }

private:
    std::string table_, line_;
};

class FakeDriver final : public voduzo::main::DriveDriver {
public:
    base::Result<void> load() override {
        if (const char* error = std::getenv("FAKE_DRIVER_LOAD_ERROR"))
            return std::unexpected(base::box<base::TextError>(error));
        return {};
    }
    base::Result<std::unique_ptr<voduzo::main::MountedDrive>> start(
        platform::volume::FileSystem&, const voduzo::main::DriveParameters& parameters) override {
        const char* table = std::getenv("VODUZO_TEST_MOUNT_TABLE");
        if (table == nullptr || *table == '\0') return std::make_unique<NoMount>("", "");
        const auto pid = std::to_string(::getpid());
        const std::string line = pid + " 1 0:" + pid + " / " + escape_field(parameters.mount_point.string()) +
                                 " rw,nosuid,nodev - fuse.voduzo " +
                                 windows_shell_common::library_copy::drive_source_name(parameters.serial,
                                                                                        parameters.label) +
                                 " rw,user_id=" + std::to_string(::geteuid()) +
                                 ",group_id=" + std::to_string(::getegid());
        std::ofstream(table, std::ios::app) << line << '\n';
        return std::make_unique<NoMount>(table, line);
    }
};

}  // namespace

int main(int argc, char** argv) {
    FakeDriver driver;
    return voduzo::main::run_mount_program(argc, argv, driver);
}
