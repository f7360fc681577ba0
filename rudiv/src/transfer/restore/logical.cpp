/*
 * Closes one kind of gap between the expected and the restored inventory of an overwriting
 * restore: missing member rows of logical files that existed before it. The files are picked from
 * the sets in hand, then each one's members are listed on the host, one file at a time, and
 * compared with the expected rows. Only a match adds the member identities to the caller's
 * `restored` set, which must already hold the rows of the restore output.
 */
#include "rudiv/src/transfer/restore/logical.hpp"

#include "base/error.hpp"
#include "rudiv/src/qsys/session/logical_members/logical_members.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/plans.hpp"

#include <algorithm>

namespace rudiv::transfer::logical {

namespace {

bool is_logical_member_row(const LibraryObject& row) {
    return row.object_type == "*FILE" && !row.member.empty() && row.attribute == "LF";
}

// Names come in set order. With 12 names in `from` and none of them in `without`, ten are listed
// and nothing in the text marks the other two.
std::string first_ten(const std::set<std::string>& from, const std::set<std::string>& without) {
    std::string out = "[";
    std::size_t n = 0;
    for (const auto& name : from) {
        if (without.contains(name)) continue;
        if (n == 10) break;
        if (n++ != 0) out += ", ";
        out += base::debug_quote(name);
    }
    return out + "]";
}

}  // namespace

std::vector<std::string> collect_member_inventory(bool overwrite, const std::set<LibraryObject>& expected,
                                                  const std::set<LibraryObject>& restored,
                                                  const std::map<ObjectKey, std::string>& before) {
    // std::includes needs both ranges in the same sort order, which two sets of one type have. A
    // restored row that was not expected makes the answer empty.
    if (!overwrite || !std::includes(expected.begin(), expected.end(), restored.begin(), restored.end())) {
        return {};
    }
    std::set<std::string> files;
    for (const auto& row : expected) {
        if (restored.contains(row)) continue;
        const bool file_restored =
            std::any_of(restored.begin(), restored.end(), [&](const LibraryObject& r) {
                return r.name == row.name && r.object_type == "*FILE" && r.member.empty();
            });
        const auto existed = before.find(ObjectKey{row.name, "*FILE"});
        // One gap of another kind empties the whole answer, files already gathered included. If
        // logical file F came back without the row of its member M, F is gathered; a program row
        // missing as well returns nothing at all.
        if (!is_logical_member_row(row) || !file_restored || existed == before.end() || existed->second != "LF") {
            return {};
        }
        files.insert(row.name);
    }
    return {files.begin(), files.end()};
}

// Equality is needed both ways: expected A and B against listed B and C fails, with A missing and
// C unexpected.
zezuz::Result<void> check_member_inventory(const std::string& file, const std::set<LibraryObject>& expected,
                                           const std::set<std::string>& listed) {
    std::set<std::string> members;
    for (const auto& row : expected) {
        if (row.name == file && is_logical_member_row(row)) members.insert(row.member);
    }
    if (members == listed) {
        return {};
    }
    return std::unexpected(data_error("existing logical file " + file + " member inventory differs: missing (first 10) " +
                                      first_ten(members, listed) + "; unexpected (first 10) " +
                                      first_ten(listed, members)));
}

base::async::Awaitable<zezuz::Result<void>> restore_logical_objects(NativeEndpoint& endpoint,
                                                                   const std::string& library, bool overwrite,
                                                                   const std::set<LibraryObject>& expected,
                                                                   std::set<LibraryObject>& restored,
                                                                   const std::map<ObjectKey, std::string>& before,
                                                                   const CancelFlag& cancel, OperationRecord& record) {
    // The files are collected once, so growing `restored` in the loop does not change the walk.
    // When a later file fails, rows and warnings added for earlier ones stay.
    for (const auto& file : collect_member_inventory(overwrite, expected, restored, before)) {
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return checked;
        }
        auto list = native::run_native_command(endpoint, [&](qsys::CommandSession& session) {
            return qsys::session::logical_file_members(session, library, file);
        });
        auto listed = co_await std::move(list);
        if (!listed) {
            co_return std::unexpected(std::move(listed.error()));
        }
        // A cancel during the listing ends here, before `restored` or the record changes for this
        // file.
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return checked;
        }
        if (auto same = check_member_inventory(file, expected, *listed); !same) {
            co_return same;
        }
        add_logical_member_identities(restored, file, *listed);
        record.restore_warnings.push_back("Existing logical file " + file +
                                          ": restore output omitted member rows; complete destination member "
                                          "inventory independently verified");
    }
    co_return zezuz::Result<void>{};
}

}  // namespace rudiv::transfer::logical
