// Command receipts: what proves an assertion command ran to its signal, and
// what the summary shows of any receipt.

#include "zoredidaruv/src/debugger/command_receipt.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace receipt_test {
namespace {

namespace cr = zoredidaruv::debugger::command_receipt;

// The value is 22 characters of capitals, digits and an underscore. The verification table accepts
// this form, and refuses 15 characters, a lower-case letter or a hyphen.
const std::string kNonce = "N0NCE_0123456789ABCDEF";

// The nonce sits inside a fixed sentence that has to match as a whole: the table refuses the same
// text with one trailing space, and the same text at severity 20.
cr::HostMessage signal(const std::string& nonce = kNonce) {
    return {"SQL0438", "Message " + nonce + " returned from SIGNAL, RESIGNAL, or RAISE_ERROR.", 30, 2};
}
// An accepted receipt holds exactly one of these, after the signal. With none, with two, or with
// one ahead of the signal, verification fails.
cr::HostMessage wrapper() { return {"SQL9010", "Object of type *SQLPKG ...", 30, 15}; }
// Both parameters exist for the refusals: CPC2206 and CZS0001 pass with type 1, while CPD0001, or
// CPC2206 with type 4, spoils an otherwise good receipt.
cr::HostMessage completion(const std::string& id = "CPC2206", std::uint16_t type = 1) {
    return {id, "Ownership of object changed.", 0, type};
}
// Tolerated ahead of the signal at severity 40. The same message at severity 30, or placed after
// the signal, makes the receipt fail.
cr::HostMessage file_exists(std::uint16_t severity = 40) {
    return {"CPF5813", "File QSQLSRC in library QTEMP already exists.", severity, 2};
}
cr::HostMessage member_exists() {
    return {"CPF5812", "Member QCMPD00001 already exists in file QSQLSRC in library QTEMP.", 40, 2};
}

// The default code 0x0400 appears as 1024 in the summary. Passing 0 makes verification fail even
// when the messages are right.
cr::CommandReceipt receipt(std::vector<cr::HostMessage> messages, std::uint16_t code = 0x0400) {
    return {code, std::move(messages)};
}

TEST(CommandReceipts, Verification) {
    struct Case {
        std::string name;
        cr::CommandReceipt receipt;
        bool verified;
        // Kept last with a default so that a row names a nonce only when it tests the nonce
        // itself. Such rows put the same value in the signal, so a mismatch can't be what refuses
        // them.
        std::string nonce = kNonce;
    };
    // 254 completions plus the signal and the wrapper make 256 messages, the largest count
    // accepted here. One more completion gives 257, which is refused.
    std::vector<cr::HostMessage> many(254, completion());
    many.insert(many.begin() + 100, signal());
    many.push_back(wrapper());
    std::vector<cr::HostMessage> too_many = many;
    too_many.push_back(completion());
    const std::string nonce96(96, 'A');
    const std::vector<Case> cases = {
        {"signal and wrapper", receipt({signal(), wrapper()}), true},
        {"with the companions in their places",
         receipt({completion("CZS0001"), file_exists(), member_exists(), signal(), completion(), wrapper()}), true},
        {"256 messages", receipt(many), true},
        {"257 messages", receipt(too_many), false},
        {"return code 0", receipt({signal(), wrapper()}, 0), false},
        {"no wrapper", receipt({signal()}), false},
        {"nonce of 15 characters", receipt({signal("ABCDEFGHIJKLMNO"), wrapper()}), false, "ABCDEFGHIJKLMNO"},
        {"nonce with a lower-case letter", receipt({signal("N0NCE_0123456789ABCDEf"), wrapper()}), false,
         "N0NCE_0123456789ABCDEf"},
        {"nonce with a hyphen", receipt({signal("N0NCE-0123456789ABCDEF"), wrapper()}), false,
         "N0NCE-0123456789ABCDEF"},
        {"nonce of 96 characters", receipt({signal(nonce96), wrapper()}), true, nonce96},
        {"another nonce", receipt({signal("OTHER_0123456789ABCDEF"), wrapper()}), false},
        {"two signals", receipt({signal(), signal(), wrapper()}), false},
        {"wrapper before the signal", receipt({wrapper(), signal()}), false},
        {"two wrappers", receipt({signal(), wrapper(), wrapper()}), false},
        {"file exists after the signal", receipt({signal(), file_exists(), wrapper()}), false},
        {"file exists of severity 30", receipt({file_exists(30), signal(), wrapper()}), false},
        {"a completion of type 4", receipt({completion("CPC2206", 4), signal(), wrapper()}), false},
        {"a CPD message", receipt({completion("CPD0001"), signal(), wrapper()}), false},
        {"signal of severity 20", receipt({{"SQL0438", signal().text, 20, 2}, wrapper()}), false},
        {"signal text with more after it", receipt({{"SQL0438", signal().text + " ", 30, 2}, wrapper()}), false},
        {"the nonce in a completion too", receipt({{"CPC2206", "object " + kNonce, 0, 1}, signal(), wrapper()}), false},
        {"no messages", receipt({}), false},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports each failing row by its name.
    for (const auto& c : cases) EXPECT_EQ(cr::verify_receipt(c.receipt, c.nonce), c.verified) << c.name;
}

TEST(CommandReceipts, Summary) {
    // Sorted keys give the JSON a fixed order, so the whole string can be compared.
    auto text = [](const cr::CommandReceipt& r, const std::string& nonce = kNonce) {
        return *base::json::write_sorted(cr::summarize_receipt(r, nonce));
    };
    // The nonce occurs three times, once in the completion and once in each signal, but
    // receiptCount is 2. The envelope still counts as matched with two signals, though
    // verify_receipt refuses that. The lower-case id and the eight-character id both come out as
    // INVALID.
    EXPECT_EQ(text(receipt({{"CPC2206", "object " + kNonce, 0, 1},
                            signal(),
                            signal(),
                            {"cpf1234", "x", 40, 2},
                            {"CPF12345", "y", 40, 2},
                            wrapper()})),
              R"({"messages":[{"id":"CPC2206","severity":0,"type":1},{"id":"SQL0438","severity":30,"type":2},)"
              R"({"id":"SQL0438","severity":30,"type":2},{"id":"INVALID","severity":40,"type":2},)"
              R"({"id":"INVALID","severity":40,"type":2},{"id":"SQL9010","severity":30,"type":15}],)"
              R"("messagesTruncated":false,"nonceEnvelopeMatched":true,"nonceOccurrenceCount":3,)"
              R"("receiptCount":2,"returnCode":1024,"wrapperCount":1})");
    // One message over the summary's limit: 64 are listed and the truncated flag is set.
    std::vector<cr::HostMessage> sixty_five(65, completion());
    auto summary = cr::summarize_receipt(receipt(sixty_five, 0), kNonce);
    EXPECT_EQ(summary["messages"].as_array().size(), 64u);
    EXPECT_TRUE(summary["messagesTruncated"].as_bool());
    EXPECT_FALSE(summary["nonceEnvelopeMatched"].as_bool());
    // An empty nonce counts every character boundary.
    EXPECT_EQ(cr::summarize_receipt(receipt({{"CPC2206", "abc", 0, 1}}), "")["nonceOccurrenceCount"].as_uint64(), 4u);
    // Message texts never enter the summary.
    EXPECT_EQ(text(receipt({signal()})).find("returned"), std::string::npos);
}

}  // namespace
}  // namespace receipt_test
