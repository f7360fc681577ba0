#pragma once
// Logical files on restore: a restore that replaces an existing logical file
// leaves that file's member rows out of its output. Those rows are verified
// independently by listing the file's members, added to the restored
// inventory and reported as a warning; any other gap is left to the
// inventory comparison of the restore.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/reports.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace rudiv::transfer::logical {

// The existing logical files whose member rows the restore output left out.
std::vector<std::string> collect_member_inventory(bool overwrite, const std::set<LibraryObject>& expected,
                                                  const std::set<LibraryObject>& restored,
                                                  const std::map<ObjectKey, std::string>& before);

// The listed members of `file` against the expected members of its rows.
zezuz::Result<void> check_member_inventory(const std::string& file, const std::set<LibraryObject>& expected,
                                           const std::set<std::string>& listed);

base::async::Awaitable<zezuz::Result<void>> restore_logical_objects(NativeEndpoint& endpoint,
                                                                   const std::string& library, bool overwrite,
                                                                   const std::set<LibraryObject>& expected,
                                                                   std::set<LibraryObject>& restored,
                                                                   const std::map<ObjectKey, std::string>& before,
                                                                   const CancelFlag& cancel, OperationRecord& record);

}  // namespace rudiv::transfer::logical
