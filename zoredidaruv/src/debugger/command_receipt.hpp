#pragma once
// Receipts of the assertion commands run around a debug session on the
// remote-command server. Such a command ends with an SQL signal whose
// message carries a nonce of the caller's, so the signal's message proves
// that the check ran to its end. verify_receipt decides, strictly, whether
// a receipt is exactly that proof; summarize_receipt describes any receipt
// for diagnostics, without message texts.

#include "ZEZUZ/src/remote_command/protocol.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <span>

#include <string_view>

namespace zoredidaruv::debugger::command_receipt {

// The return code and the host messages of one command's reply.
using CommandReceipt = zezuz::remote_command::protocol::CommandResult;
using HostMessage = zezuz::remote_command::protocol::CommandMessage;

// The return code of a command ended by its signal.
inline constexpr std::uint16_t kSignalledReturnCode = 0x0400;
inline constexpr std::size_t kMaxMessages = 256;
inline constexpr std::size_t kSummaryMessages = 64;

// The SQL0438 message whose text is exactly "Message <nonce> returned from
// SIGNAL, RESIGNAL, or RAISE_ERROR.", with nothing but the expected
// companions around it and the nonce nowhere else. Never fails.
bool verify_receipt(const CommandReceipt& receipt, std::string_view nonce);

// {returnCode, receiptCount, nonceEnvelopeMatched, nonceOccurrenceCount,
// wrapperCount, messages (the first 64 as {id, severity, type}), messagesTruncated}.
boost::json::object summarize_receipt(const CommandReceipt& receipt, std::string_view nonce);

// Appends {id, severity, type} for each of the first `max_count` messages,
// in order; an id that is not exactly 7 upper-case letters and digits is
// given as "INVALID".
void receipt_message_entries(std::span<const HostMessage> messages, std::size_t max_count, boost::json::array& entries);

}  // namespace zoredidaruv::debugger::command_receipt
