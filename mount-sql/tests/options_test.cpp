// plovern's command line: the command line wins over the environment,
// usage errors end with status 2, help and version with 0.

#include "mount-sql/src/bin/subsystem/options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace sub = mount_sql::bin::subsystem;

// Sets one environment variable for the life of a scope and then puts the earlier state back, so
// the rows see the same values whatever environment the test program was started with. A null
// value unsets the variable.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        // The old value is read before the change and copied into a string, since setenv may
        // invalidate the pointer that getenv returned. An unset variable leaves old_ without a
        // value, which the destructor turns into unsetenv rather than an empty setting.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Held as a pointer and not copied, so the name must outlive the guard; the literals passed
    // below do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PlovernOptions, CommandLineThenEnvironment) {
    EnvGuard runtime("QUOVANTA_MOUNT_SQL_RUNTIME_DIR", "/env/runtime");
    EnvGuard mounts("QUOVANTA_MOUNT_SQL_DISCOVERY_DIR", "/env/mounts");
    const struct {
        const char* name;
        std::vector<const char*> argv;
        const char* runtime_dir;
        const char* mount_directory;
        int exit_status;  // -1: runs
    } cases[] = {
        {"environment only", {"plovern"}, "/env/runtime", "/env/mounts", -1},
        {"command line wins", {"plovern", "--runtime-dir", "/cli"}, "/cli", "/env/mounts", -1},
        {"equals form", {"plovern", "--mount-directory=/m"}, "/env/runtime", "/m", -1},
        {"unknown option", {"plovern", "--verbose"}, nullptr, nullptr, 2},
        {"positional argument", {"plovern", "stop"}, nullptr, nullptr, 2},
        {"missing value", {"plovern", "--runtime-dir"}, nullptr, nullptr, 2},
        {"given twice", {"plovern", "--runtime-dir", "a", "--runtime-dir", "b"}, nullptr, nullptr, 2},
        {"help", {"plovern", "--help"}, nullptr, nullptr, 0},
        {"version", {"plovern", "--version"}, nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // argc is the vector's size and the array has no closing null pointer: in "missing value"
        // argc is 2 and there is no argv[2] to look at.
        auto parsed = sub::parse_options(static_cast<int>(c.argv.size()), c.argv.data());
        if (c.exit_status < 0) {
            auto* options = std::get_if<sub::Options>(&parsed);
            // ASSERT ends the test here because the next lines dereference the pointer. Rows that
            // exit early hold null directories, which this branch does not reach.
            ASSERT_NE(options, nullptr);
            EXPECT_EQ(options->runtime_dir.value_or(""), c.runtime_dir);
            EXPECT_EQ(options->mount_directory.value_or(""), c.mount_directory);
        } else {
            auto* early = std::get_if<sub::EarlyExit>(&parsed);
            ASSERT_NE(early, nullptr);
            EXPECT_EQ(early->status, c.exit_status);
        }
    }
    const char* version[] = {"plovern", "--version"};
    EXPECT_EQ(std::get<sub::EarlyExit>(sub::parse_options(2, version)).text, "quovanta-mount-mcp 0.1.2\n");
    // Help and usage errors name the program.
    const char* help[] = {"plovern", "--help"};
    EXPECT_NE(std::get<sub::EarlyExit>(sub::parse_options(2, help)).text.find("\n\nUsage: plovern [OPTIONS]\n"),
              std::string::npos);
    const char* wrong[] = {"plovern", "--verbose"};
    EXPECT_NE(std::get<sub::EarlyExit>(sub::parse_options(2, wrong)).text.find("\n\nUsage: plovern [OPTIONS]\n"),
              std::string::npos);
}

}  // namespace
