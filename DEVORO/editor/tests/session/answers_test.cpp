// The shared answers: the error answer as written, and the server job text
// from the 26-byte job identity.

#include "DEVORO/editor/src/editor/session/answers.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace devoro::editor::session {
namespace {

TEST(SharedAnswers, ErrorAnswerAndServerJobText) {
    EXPECT_EQ(base::json::write_sorted(error_answer("busy")).value(), R"({"code":"busy","ok":false})");

    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"QZDASOINIT" "QUSER     " "012345", "012345/QUSER/QZDASOINIT"},
        {"job1      " "USER1     " "000001", "000001/USER1/job1"},
        {"A#$@_     " "U         " "999999", "999999/U/A#$@_"},
        {"          " "USER1     " "012345", std::nullopt},
        {"JOB1      " "          " "012345", std::nullopt},
        {"JOB1      " "USER1     " "0123 5", std::nullopt},
        {"JOB 1     " "USER1     " "012345", std::nullopt},
        {"JOB1      " "USER1     " "01234", std::nullopt},
        {"JOB1      " "USER1     " "0123456", std::nullopt},
        {"JOB\xC3\xA9     " "USER1     " "012345", std::nullopt},  // 26 bytes, not ASCII
    };
    for (const auto& [identity, expected] : cases) EXPECT_EQ(server_job_text(identity), expected) << identity;
}

}  // namespace
}  // namespace devoro::editor::session
