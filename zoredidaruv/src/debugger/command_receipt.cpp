#include "zoredidaruv/src/debugger/command_receipt.hpp"

#include <algorithm>
#include <string>

namespace zoredidaruv::debugger::command_receipt {

namespace {

constexpr std::string_view kSignalId = "SQL0438";
constexpr std::string_view kWrapperId = "SQL9010";
constexpr std::string_view kPrefix = "Message ";
constexpr std::string_view kSuffix = " returned from SIGNAL, RESIGNAL, or RAISE_ERROR.";
constexpr std::uint16_t kSignalSeverity = 30;
constexpr std::uint16_t kSignalType = 2;

bool is_nonce(std::string_view nonce) {
    if (nonce.size() < 16 || nonce.size() > 96) return false;
    return std::all_of(nonce.begin(), nonce.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Non-overlapping occurrences; an empty needle counts every boundary.
std::size_t occurrences(std::string_view text, std::string_view needle) {
    if (needle.empty()) return text.size() + 1;
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

bool is_envelope(const HostMessage& m, std::string_view nonce) {
    return m.id == kSignalId && m.severity == kSignalSeverity && m.message_type == kSignalType &&
           m.text.size() == kPrefix.size() + nonce.size() + kSuffix.size() && m.text.starts_with(kPrefix) &&
           m.text.ends_with(kSuffix) && std::string_view(m.text).substr(kPrefix.size(), nonce.size()) == nonce;
}

bool is_message_id(std::string_view id) {
    return id.size() == 7 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// A message that may stand beside the signal message, at its place (before or after it).
bool is_companion(const HostMessage& m, bool after_signal, bool& wrapper_seen) {
    if (m.id == kWrapperId && after_signal && m.severity == 30 && m.message_type == 15 && !wrapper_seen) {
        wrapper_seen = true;
        return true;
    }
    if (m.id == "CPF5813" && !after_signal && m.severity == 40 && m.message_type == 2 &&
        m.text == "File QSQLSRC in library QTEMP already exists.")
        return true;
    if (m.id == "CPF5812" && !after_signal && m.severity == 40 && m.message_type == 2 &&
        m.text == "Member QCMPD00001 already exists in file QSQLSRC in library QTEMP.")
        return true;
    return m.severity == 0 && m.message_type == 1 && m.id.size() >= 3 &&
           (m.id.starts_with("CPC") || m.id.starts_with("CZS"));
}

}  // namespace

bool verify_receipt(const CommandReceipt& receipt, std::string_view nonce) {
    if (!is_nonce(nonce)) return false;
    if (receipt.return_code != kSignalledReturnCode) return false;
    if (receipt.messages.empty() || receipt.messages.size() > kMaxMessages) return false;
    const auto is_signal = [](const HostMessage& m) { return m.id == kSignalId; };
    const auto signal = std::find_if(receipt.messages.begin(), receipt.messages.end(), is_signal);
    if (signal == receipt.messages.end() ||
        std::find_if(signal + 1, receipt.messages.end(), is_signal) != receipt.messages.end())
        return false;
    if (signal->severity != kSignalSeverity || signal->message_type != kSignalType ||
        signal->text.size() < kPrefix.size() + kSuffix.size() || !signal->text.starts_with(kPrefix) ||
        !signal->text.ends_with(kSuffix))
        return false;
    bool wrapper_seen = false;
    bool after_signal = false;
    for (auto it = receipt.messages.begin(); it != receipt.messages.end(); ++it) {
        if (it == signal) {
            after_signal = true;
            continue;
        }
        if (!is_companion(*it, after_signal, wrapper_seen)) return false;
    }
    if (!wrapper_seen) return false;
    if (!is_envelope(*signal, nonce)) return false;
    std::size_t total = 0;
    for (const auto& m : receipt.messages) total += occurrences(m.text, nonce);
    return total == 1;
}

void receipt_message_entries(std::span<const HostMessage> messages, std::size_t max_count, boost::json::array& entries) {
    for (std::size_t i = 0; i < messages.size() && i < max_count; ++i) {
        const auto& m = messages[i];
        boost::json::object entry;
        entry["id"] = is_message_id(m.id) ? m.id : std::string("INVALID");
        entry["severity"] = m.severity;
        entry["type"] = m.message_type;
        entries.push_back(std::move(entry));
    }
}

boost::json::object summarize_receipt(const CommandReceipt& receipt, std::string_view nonce) {
    std::size_t signals = 0, wrappers = 0, nonce_count = 0;
    bool matched = false;
    boost::json::array messages;
    for (std::size_t i = 0; i < receipt.messages.size(); ++i) {
        const auto& m = receipt.messages[i];
        if (m.id == kSignalId) ++signals;
        if (m.id == kWrapperId) ++wrappers;
        matched = matched || is_envelope(m, nonce);
        nonce_count += occurrences(m.text, nonce);
    }
    receipt_message_entries(receipt.messages, kSummaryMessages, messages);
    boost::json::object summary;
    summary["returnCode"] = receipt.return_code;
    summary["receiptCount"] = signals;
    summary["nonceEnvelopeMatched"] = matched;
    summary["nonceOccurrenceCount"] = nonce_count;
    summary["wrapperCount"] = wrappers;
    summary["messages"] = std::move(messages);
    summary["messagesTruncated"] = receipt.messages.size() > kSummaryMessages;
    return summary;
}

}  // namespace zoredidaruv::debugger::command_receipt
