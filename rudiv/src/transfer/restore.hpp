#pragma once
// The restore of a save file into the destination library: the owners the
// host will give the restored objects (the saved owner when that profile
// exists, else QDFTOWN; an existing object keeps its own), the restore itself
// under a lock on the library, and the proof that the library holds exactly
// the saved selection beside what it held before.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/core.hpp"
#include "rudiv/src/transfer/endpoint.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/operation.hpp"
#include "rudiv/src/transfer/reports.hpp"
#include "rudiv/src/transfer/request.hpp"

#include <map>
#include <set>
#include <string>

namespace rudiv::transfer::restore {

struct ExpectedOwners {
    std::map<ObjectKey, std::string> owners;  // every saved object's expected owner
    std::set<ObjectKey> changed;              // those whose expected owner is not the saved one
};

base::async::Awaitable<zezuz::Result<ExpectedOwners>> verify_new_destination_library(
    NativeEndpoint& endpoint, const CopyRequest& request, const std::map<ObjectKey, std::string>& saved_owners,
    bool library_is_new, OperationRecord& record);

// The restore command of a request's selection into its destination library.
std::string restore_command(const CopyRequest& request, std::string_view save_file, std::string_view outfile);

// Whether some *LIB identity carries an attribute other than `attribute`.
bool saved_library_differs(const std::set<LibraryObject>& objects, std::string_view attribute);

struct SavedLibrary {
    std::set<LibraryObject> inventory;         // the save report's objects and members
    std::map<ObjectKey, std::string> owners;   // the save report's owners
    std::string text;                          // the saved library's text description
};

base::async::Awaitable<zezuz::Result<void>> restore_into_new_library(NativeEndpoint& endpoint,
                                                                    const CopyRequest& request,
                                                                    const SavedLibrary& saved,
                                                                    const CancelFlag& cancel, OperationRecord& record,
                                                                    ProgressSender* progress);

}  // namespace rudiv::transfer::restore
