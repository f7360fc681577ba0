/*
 * Checks that a secret taken from the environment is wiped there, that a process can be made
 * undumpable, and that a secret line is read with a bound. The environment test keeps the old
 * entry's address so that it can inspect the bytes after the take. The dump test works in a forked
 * child, which leaves the test runner's own setting as it was. The line test uses pipes, one for
 * the input and one for the prompt.
 */
#include "base/secret_input.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(SecretInput, AnEnvironmentSecretIsWipedInPlaceAndRemoved) {
    ASSERT_EQ(::setenv("QV_SECRET_INPUT_TEST", "s3cr3t value", 1), 0);
    // The entry itself, as /proc/PID/environ and a child would have seen it.
    const char* entry = std::getenv("QV_SECRET_INPUT_TEST");
    ASSERT_NE(entry, nullptr);
    auto taken = base::take_environment_secret("QV_SECRET_INPUT_TEST");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->view(), "s3cr3t value");
    EXPECT_EQ(std::getenv("QV_SECRET_INPUT_TEST"), nullptr);
    // glibc keeps the strings setenv made, so the old bytes can be looked at.
    EXPECT_EQ(std::string(entry - std::strlen("QV_SECRET_INPUT_TEST="), std::strlen("QV_SECRET_INPUT_TEST=s3cr3t value"))
                  .find_first_not_of('\0'),
              std::string::npos);
    EXPECT_FALSE(base::take_environment_secret("QV_SECRET_INPUT_TEST"));

    // Set and empty is an empty secret, not none.
    ASSERT_EQ(::setenv("QV_SECRET_INPUT_TEST", "", 1), 0);
    auto empty = base::take_environment_secret("QV_SECRET_INPUT_TEST");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(SecretInput, AProcessHoldingSecretsIsNotDumpable) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status alone, since a failed expectation in it would not
    // reach the parent; _exit skips the exit handlers and stream flushes inherited from the
    // runner.
    if (child == 0) ::_exit(base::keep_secrets_out_of_dumps() && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SecretInput, ALineIsReadUpToItsEndAndBounded) {
    const struct {
        std::string input;
        std::string secret;
    } cases[] = {
        {"pass word\nnext line\n", "pass word"},
        {"crlf\r\n", "crlf"},
        {"no line end", "no line end"},
        {std::string(40, 'x') + "\n", std::string(32, 'x')},
    };
    for (const auto& c : cases) {
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(in[1]);
        // The limit of 32 cuts a longer line instead of refusing it: 40 x's come back as 32. Input
        // without a line end is ended by the closed write side.
        auto secret = base::read_secret_line(in[0], out[1], "Password: ", 32);
        ASSERT_TRUE(secret) << c.input;
        EXPECT_EQ(secret->view(), c.secret);
        // Zero-filled so that the ten prompt bytes read into it form a C string.
        char prompt[32] = {};
        EXPECT_EQ(::read(out[0], prompt, sizeof prompt), 10);
        EXPECT_STREQ(prompt, "Password: ");
        // The next line is left unread: nothing was buffered past the line end.
        if (c.input.starts_with("pass word")) {
            char next = 0;
            EXPECT_EQ(::read(in[0], &next, 1), 1);
            EXPECT_EQ(next, 'n');
        }
        for (int fd : {in[0], out[0], out[1]}) ::close(fd);
    }
}

}  // namespace
