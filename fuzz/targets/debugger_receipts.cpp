// Command receipts as the debugger judges them. The input is text: the
// nonce on the first line, the return code on the second, then one message
// a line as id, severity, type and text separated by tabs. Checked: a
// verified receipt is summarised as one matching signal message, one wrapper
// and one occurrence of the nonce; the summary lists at most 64 messages.

#include "fuzz/support/check.hpp"
#include "zoredidaruv/src/debugger/command_receipt.hpp"

#include <charconv>
#include <string>

namespace {

namespace cr = zoredidaruv::debugger::command_receipt;

std::uint16_t number(std::string_view text) {
    unsigned value = 0;
    (void)std::from_chars(text.data(), text.data() + text.size(), value);
    return static_cast<std::uint16_t>(value);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0;;) {
        const auto end = text.find(separator, at);
        out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return out;
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto lines = split(fuzz::as_text(data, size), '\n');
    if (lines.size() < 2) return 0;
    const std::string nonce(lines[0]);
    cr::CommandReceipt receipt;
    receipt.return_code = number(lines[1]);
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const auto fields = split(lines[i], '\t');
        if (fields.size() < 4) continue;
        receipt.messages.push_back(
            cr::HostMessage{std::string(fields[0]), std::string(fields[3]), number(fields[1]), number(fields[2])});
    }
    const bool verified = cr::verify_receipt(receipt, nonce);
    auto summary = cr::summarize_receipt(receipt, nonce);
    FUZZ_CHECK(summary["messages"].as_array().size() <= cr::kSummaryMessages, "more than 64 messages summarised");
    if (verified) {
        FUZZ_CHECK(summary["nonceEnvelopeMatched"].as_bool(), "verified without the envelope");
        FUZZ_CHECK(summary["receiptCount"].as_uint64() == 1, "verified with another count of signals");
        FUZZ_CHECK(summary["wrapperCount"].as_uint64() == 1, "verified with another count of wrappers");
        FUZZ_CHECK(summary["nonceOccurrenceCount"].as_uint64() == 1, "verified with the nonce elsewhere");
        FUZZ_CHECK(summary["returnCode"].as_uint64() == cr::kSignalledReturnCode, "verified with another return code");
    }
    return 0;
}
