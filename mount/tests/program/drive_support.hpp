#pragma once
// What the real-mount checks of the drive share: the host's library of
// source files, whole reads, shell runs and the check scripts.

#include "mount/tests/program/child_process.hpp"

#include "platform/src/fuse/mount.hpp"

#include "base/testing/build_path.hpp"
#include "base/testing/python.hpp"
#include "base/testing/read_file.hpp"

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace program_test {

// A host-sim configuration with an IFS root and `library`, whose source files
// `files` each hold HELLO and ORDERS.
inline boost::json::object source_library_config(const std::string& library, const std::string& text,
                                                 const std::vector<std::string>& files) {
    boost::json::array described;
    for (const auto& name : files) {
        described.push_back(
            {{"name", name},
             {"recordLength", 92},
             {"ccsid", 37},
             {"text", "RPG"},
             {"members",
              {{{"name", "HELLO"}, {"type", "RPGLE"}, {"text", "Say hello"}, {"lines", {"**FREE", "dsply 'hello';"}}},
               {{"name", "ORDERS"}, {"type", "RPGLE"}, {"text", "Orders"}, {"lines", {"**FREE"}}}}}});
    }
    return {{"ifsRoot", "ifs"},
            {"libraries", {{{"name", library}, {"text", text}, {"sourceFiles", std::move(described)}}}}};
}

// The whole file, through the drive or of a plain file.
inline std::string file_text(const std::filesystem::path& path) { return base::testing::read_file(path); }

// The command line that runs a check script of mount/tests/program/python
// with python3; none when python3 cannot import `module`.
inline std::optional<std::string> python_check(const std::string& module, const std::string& script) {
    const std::string python = base::testing::python3();
    if (std::system((python + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    const std::filesystem::path path =
        std::filesystem::path(base::testing::build_path(QV_SOURCE_DIR)) / "mount/tests/program/python" / script;
    return python + " '" + path.string() + "'";
}

struct ShellRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A folder of its own under /tmp, made from `pattern` (ending in XXXXXX),
// with the empty folders `inside` (a check's mount points and local
// folders); empty with `fuse_missing` set when FUSE cannot mount here, empty
// alone when no folder could be made.
inline std::filesystem::path drive_folder(std::string pattern, const std::vector<std::string>& inside,
                                          std::string& fuse_missing) {
    if (auto available = platform::fuse::check_driver(); !available) {
        fuse_missing = available.error()->display();
        return {};
    }
    if (!::mkdtemp(pattern.data())) return {};
    for (const auto& name : inside) std::filesystem::create_directory(std::filesystem::path(pattern) / name);
    return pattern;
}

// Ends a mount program with its "stop" line, if it is still there.
inline void stop_mount_program(std::unique_ptr<Child>& program) {
    if (!program) return;
    program->write_input("stop\n");
    program->wait_exit();
    program.reset();
}

// The mount program started with `options` (the password of host-sim's test
// user given), once it said it is mounted. Fails with what the program said;
// `fuse_missing` is set when it could not mount for want of FUSE.
inline std::expected<std::unique_ptr<Child>, std::string> start_mount_program(std::vector<std::string> options,
                                                                              std::string& fuse_missing) {
    auto program = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), std::move(options),
                                {{"ZEZUZ_PASSWORD", "Secret1"}});
    if (!program) return std::unexpected("the mount program did not start");
    if (program->wait_for_error_text("Press Ctrl+C or send 'stop' on stdin to stop the mount.\n")) return program;
    const std::string said = program->err();
    if (program->wait_exit() == 1 && said.find("FUSE") != std::string::npos) fuse_missing = said;
    return std::unexpected("the drive was not mounted: " + said);
}

// `script` run by /bin/sh with `variables`, in the C locale and UTC.
inline ShellRun run_script(const std::string& script, std::map<std::string, std::string> variables) {
    variables.insert({{"LC_ALL", "C"}, {"TZ", "UTC"}});
    auto child = Child::start("/bin/sh", {"-c", script}, variables);
    if (!child) return {};
    const int status = child->wait_exit();
    return {status, child->out(), child->err()};
}

// Writes `text` at offset 0 of `fd` and closes it: the errno of the write,
// 0 when it wrote the whole text.
inline int rewrite_and_close(int fd, std::string_view text) {
    errno = 0;
    const bool written = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    const int error = written ? 0 : errno;
    ::close(fd);
    return error;
}

// The lines of a member from host-sim's answer to "memberRecords", or one
// line "missing" when it had no such member.
template <class Answer>
std::vector<std::string> member_lines(const Answer& answer) {
    if (!answer) return {"missing"};
    std::vector<std::string> lines;
    for (const auto& record : answer->at("records").as_array())
        lines.emplace_back(record.as_object().at("text").as_string());
    return lines;
}

// A fixture whose setting (a host-sim and the drives on it) is made and
// started once for its whole group; each check skips when FUSE cannot mount
// and fails when the setting did not start.
template <class Setting>
class SharedSetting : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        setting_ = Setting::make();
        if (!setting_ || !setting_->fuse_missing.empty()) return;
        if (auto started = setting_->start(); !started) failure_ = started.error();
    }
    static void TearDownTestSuite() {
        setting_.reset();
        failure_.clear();
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(setting_) << "no temporary folder";
        if (!setting_->fuse_missing.empty()) GTEST_SKIP() << "FUSE cannot mount here: " << setting_->fuse_missing;
        ASSERT_EQ(failure_, "");
    }

    static inline std::unique_ptr<Setting> setting_;
    static inline std::string failure_;
};

}  // namespace program_test
