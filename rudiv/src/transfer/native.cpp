/*
 * Builds the save command of a transfer and judges what the host answers: command replies, restore
 * messages and the partition identity text. The functions work on the values passed in and send
 * nothing; run_copy_command does the sending and hands each reply to check_command_return_code. A
 * reply can get two separate verdicts: the return code check accepts only zero, while
 * restore_messages_complete weighs the messages one by one and can also accept code 1024.
 */
#include "rudiv/src/transfer/native.hpp"

#include "base/error.hpp"
#include "base/json/writer.hpp"
#include "rudiv/src/transfer/mod.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace rudiv::transfer::native {

namespace {

using zezuz::error::ErrorCategory;

struct MessageCategory {
    std::string_view id;
    ErrorCategory category;
};

// Message ids that decide the error category; they are distinct, so the order of rows does not
// matter. The array size must grow with the rows, or the table does not compile. A size set too
// large would leave rows with empty ids, which the length test in category_of_message keeps from
// matching.
constexpr std::array<MessageCategory, 19> kMessageCategories = {{
    {"CPF2110", ErrorCategory::RemotePath}, {"CPF9801", ErrorCategory::RemotePath},
    {"CPF9810", ErrorCategory::RemotePath}, {"CPF2111", ErrorCategory::Conflict},
    {"CPF2112", ErrorCategory::Conflict},   {"CPF2132", ErrorCategory::Conflict},
    {"CPF7010", ErrorCategory::Conflict},   {"CPF3201", ErrorCategory::Conflict},
    {"CPF3202", ErrorCategory::Conflict},   {"CPF3203", ErrorCategory::Conflict},
    {"CPF1002", ErrorCategory::Conflict},   {"CPF1085", ErrorCategory::Conflict},
    {"CPF5729", ErrorCategory::Conflict},   {"CPF2182", ErrorCategory::Permission},
    {"CPF2189", ErrorCategory::Permission}, {"CPF9820", ErrorCategory::Permission},
    {"CPF9802", ErrorCategory::Permission}, {"CPF3730", ErrorCategory::Permission},
    {"CPF3757", ErrorCategory::Permission},
}};

std::optional<ErrorCategory> category_of_message(std::string_view id) {
    if (id.size() != 7) {
        return std::nullopt;
    }
    for (const auto& entry : kMessageCategories) {
        if (entry.id == id) {
            return entry.category;
        }
    }
    return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string savobj_select_command(std::string_view source_library, std::string_view target_release,
                                  const TransferSelection& selection, std::string_view save_file,
                                  std::string_view output_file) {
    std::string command;
    if (std::holds_alternative<LibrarySelection>(selection)) {
        command = "QSYS/SAVLIB LIB(" + std::string(source_library) + ")";
    } else {
        command = "QSYS/SAVOBJ OBJ(*ALL) LIB(*SELECT) SELECT(";
        bool first = true;
        // For library MYLIB and an item PGM1 of type *PGM without a member, the group reads
        // (*INCLUDE MYLIB/PGM1 *PGM *ALL *ALL). Names are inserted unchanged and unquoted, so they
        // must already be valid CL names.
        for (const auto& item : selection_items_of(selection)) {
            if (!first) {
                command += ' ';
            }
            first = false;
            command += "(*INCLUDE " + std::string(source_library) + "/" + item.name + " " + item.object_type +
                       " *ALL " + (item.member.empty() ? std::string("*ALL") : item.member) + ")";
        }
        command += ")";
    }
    // Both forms share this tail. QTEMP belongs to one job, so the command has to run on the
    // session whose staging step created the save file. UPDHST(*NO) leaves the save history of the
    // source objects as it was, and SAVACTWAIT(30) limits the wait for objects in use to 30
    // seconds.
    command += " DEV(*SAVF) SAVF(QTEMP/" + std::string(save_file) + ") TGTRLS(" + std::string(target_release) +
               ") DTACPR(*YES) UPDHST(*NO) STG(*KEEP) SAVACT(*LIB) SAVACTWAIT(30) PRECHK(*YES) PVTAUT(*NO) "
               "OUTPUT(*OUTFILE) OUTFILE(QTEMP/" +
               std::string(output_file) + ") INFTYPE(*MBR)";
    return command;
}

std::string savobj_select_command(const CopyRequest& request, std::string_view save_file,
                                  std::string_view output_file) {
    return savobj_select_command(request.source_library, request.target_release, request.selection, save_file,
                                 output_file);
}

zezuz::Result<void> check_command_return_code(const CommandReply& reply) {
    if (reply.return_code == 0) {
        return {};
    }
    ErrorCategory category = ErrorCategory::Unknown;
    // The first known id decides, so the host's message order counts: an id outside the table
    // followed by CPF9802 gives Permission. Without a match the category stays Unknown.
    for (const auto& message : reply.messages) {
        if (const auto found = category_of_message(message.id)) {
            category = *found;
            break;
        }
    }
    std::string text = "native library-copy command failed with return code " + std::to_string(reply.return_code) +
                       ": ";
    // Every message goes into the text, also those that had no say in the category. With an empty
    // list the text ends after the colon and blank.
    for (std::size_t i = 0; i < reply.messages.size(); ++i) {
        if (i > 0) {
            text += "; ";
        }
        text += reply.messages[i].id + ": " + reply.messages[i].text;
    }
    return std::unexpected(
        zezuz::error::with_category(category, base::IoError(base::IoErrorKind::Other, std::move(text))));
}

zezuz::Result<PartitionIdentity> endpoint_partition_identity(std::string_view bytes) {
    if (!base::json::is_valid_utf8(bytes)) {
        return std::unexpected(data_error("invalid copy endpoint partition identity"));
    }
    while (!bytes.empty() && is_blank(bytes.front())) {
        bytes.remove_prefix(1);
    }
    while (!bytes.empty() && is_blank(bytes.back())) {
        bytes.remove_suffix(1);
    }
    // The split is at the first slash: 78ABCDE/3 gives serial 78ABCDE and partition 3. In A/B/3
    // the second slash falls into the partition part and fails the digit test.
    const auto slash = bytes.find('/');
    const auto unavailable = [] {
        return std::unexpected(data_error("copy endpoint partition identity is unavailable"));
    };
    // An empty serial has to be refused here, because all_of below is true for an empty range.
    if (slash == std::string_view::npos || slash == 0) {
        return unavailable();
    }
    const std::string_view serial = bytes.substr(0, slash);
    const std::string_view partition = bytes.substr(slash + 1);
    const bool serial_ok = std::all_of(serial.begin(), serial.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    const bool partition_digits =
        !partition.empty() && std::all_of(partition.begin(), partition.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!serial_ok || !partition_digits) {
        return unavailable();
    }
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(partition.data(), partition.data() + partition.size(), number);
    // Only digits reach this point, so a failure means a number above 4294967295, which gets its
    // own error text.
    if (ec != std::errc() || end != partition.data() + partition.size()) {
        return std::unexpected(data_error("invalid copy endpoint partition number"));
    }
    return PartitionIdentity{std::string(serial), number};
}

}  // namespace rudiv::transfer::native

namespace rudiv::transfer {

namespace {
constexpr std::uint16_t kEscapeMessage = 15;
constexpr std::uint16_t kInformationalMessage = 4;
}  // namespace

bool restore_messages_complete(const native::CommandReply& reply) {
    const auto& messages = reply.messages;
    const auto has = [&](auto predicate) { return std::any_of(messages.begin(), messages.end(), predicate); };
    // Codes other than 0 and 1024 fail whatever the messages say. For 1024 the message type counts
    // as well as the id: CPF3773 sent as anything but an escape does not excuse the code.
    const bool code_ok =
        (reply.return_code == 0 && !messages.empty()) ||
        (reply.return_code == 1024 &&
         has([](const auto& m) { return m.message_type == kEscapeMessage && m.id == "CPF3773"; }));
    if (!code_ok) {
        return false;
    }
    if (!has([](const auto& m) { return m.id == "CPF3723" || m.id == "CPF370B"; })) {
        return false;
    }
    // One message that fits no rule makes the whole reply incomplete. Severity 0 passes with any
    // id unless the message is an escape; the ids listed next pass at any severity. CPF3281 as an
    // informational message passes at severity 10 and fails at 20.
    return std::all_of(messages.begin(), messages.end(), [](const auto& m) {
        if (m.severity == 0 && m.message_type != kEscapeMessage) {
            return true;
        }
        if (m.id.size() != 7) {
            return false;
        }
        if (m.id == "CPF3848" || m.id == "CPF3773" || m.id == "CPF370B" || m.id == "CPF3723" || m.id == "CPF3292" ||
            m.id == "CPF3851") {
            return true;
        }
        return (m.id == "CPF3281" || m.id == "CPF3291") && m.severity <= 10 &&
               m.message_type == kInformationalMessage;
    });
}

}  // namespace rudiv::transfer
