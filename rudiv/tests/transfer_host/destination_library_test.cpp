// The destination library of a transfer against host-sim as its own process:
// a plan must be confirmed, a missing library is created, locked and proven
// to be exactly as created and empty, a reused one proven unchanged since the
// preview.

#include "endpoints.hpp"

#include "rudiv/src/transfer/destination_library.hpp"
#include "rudiv/src/transfer/native/commands.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>


namespace {

using namespace rudiv::transfer;
using rudiv::testing::outcome;
using rudiv::testing::run;

// Prepares the destination library of a transfer on a simulated host whose configuration names one
// library, KEEPLIB. Each test builds a request that allows creation, stores what a preview saw in
// it, and passes it to prepare_selected_library, which returns the library's snapshot or an error.
// One OperationRecord per test gathers the commands of every call, so a test notes its length
// before a call to tell what that call sent. The host is shared by the suite, so the tests use
// different library names.
class DestinationLibrary : public rudiv::testing::SimSuite<DestinationLibrary> {
public:
    // The text is part of what the reuse test compares, so the library has one to differ from.
    // NEWLIB must stay out of this list, since the creation test needs it missing.
    static boost::json::object host_config() {
        return boost::json::parse(R"({"libraries": [{"name": "KEEPLIB", "text": "kept"}]})").as_object();
    }
};

// Returns a new request with no preview recorded, which is the state the first refusal depends on.
// EXPECT_TRUE does not stop the function, so the library name must pass validation or the lines
// after it dereference an empty result.
CopyRequest request_to(const std::string& library) {
    auto request = validate_copy_request("SRCLIB", library, 1 << 20);
    EXPECT_TRUE(request);
    request->library_creation_policy = CreationPolicy::CreateIfMissing;
    return *request;
}

// An unexpected success becomes "<ok>", which matches no error text, so a comparison fails with a
// readable message instead of reading an error that is not there.
std::string text(const zezuz::Result<ObjectSnapshot>& r) { return r ? std::string("<ok>") : r.error().display(); }

TEST_F(DestinationLibrary, AMissingLibraryIsCreatedLockedAndProvenEmpty) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    OperationRecord record;
    // QTEMP belongs to a single host job, so this save file has to be created through the same
    // endpoint that prepares the library later.
    ASSERT_EQ(outcome(run(native::run_copy_command(endpoint, "QSYS/CRTSAVF FILE(QTEMP/IRARCHIVE)", record))), "<ok>");
    CopyRequest request = request_to("NEWLIB");

    // Not confirmed: refused before any command.
    const std::size_t before = record.commands.size();
    // The creation policy alone does not confirm the plan: no preview was recorded in the request,
    // and that is enough to refuse it.
    auto refused = run(native::prepare_selected_library(endpoint, request, new_cancel_flag(), record,
                                                                      nullptr));
    EXPECT_EQ(text(refused), "selected-library creation requires a confirmed selected plan");
    // The record already holds the CRTSAVF command, so the count is compared with the earlier one
    // and not with zero.
    EXPECT_EQ(record.commands.size(), before);

    // An empty snapshot means that the preview looked and found no library, which is different
    // from having no preview. The request refused above is accepted once this is stored.
    destination_library::record_preview_snapshot(request, std::nullopt);
    auto [sender, receiver] = base::async::watch(ProgressSnapshot{});
    const auto reserved =
        run(native::prepare_selected_library(endpoint, request, new_cancel_flag(), record, &sender));
    ASSERT_TRUE(reserved) << reserved.error().display();
    EXPECT_EQ(reserved->name, "NEWLIB");
    EXPECT_EQ(reserved->attribute, "PROD");
    // Reserved means created but not yet filled. The library's path is therefore kept in
    // recovery_paths, in contrast to a reused library, which leaves that list empty.
    EXPECT_EQ(record.destination_state, DestinationState::Reserved);
    EXPECT_EQ(record.created_destination_library, "/QSYS.LIB/NEWLIB.LIB");
    EXPECT_EQ(record.recovery_paths, std::vector<std::string>{"/QSYS.LIB/NEWLIB.LIB"});
    EXPECT_FALSE(record.remote_outcome_unknown);
    EXPECT_EQ(receiver.borrow().phase, TransferPhase::Restoring);
    bool created = false;
    bool locked = false;
    for (const auto& command : record.commands) {
        // The whole command is compared, so a change to the authority, the ASP or the text
        // parameter fails the test as surely as a missing command.
        created = created || command.command ==
                                 "QSYS/CRTLIB LIB(NEWLIB) TYPE(*PROD) TEXT(*BLANK) ASP(1) AUT(*EXCLUDE) CRTAUT(*EXCLUDE)";
        // WAIT(0) makes the lock fail at once if another job holds the library, instead of waiting
        // for it.
        locked = locked || command.command == "QSYS/ALCOBJ OBJ((NEWLIB *LIB *EXCLRD)) WAIT(0)";
    }
    EXPECT_TRUE(created && locked);
}

TEST_F(DestinationLibrary, AReusedLibraryMustBeAsThePreviewSawIt) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    OperationRecord record;
    CopyRequest request = request_to("KEEPLIB");
    auto seen = run(restore::object_exists(endpoint, "QSYS", "KEEPLIB", "LIB", record));
    // The result has two layers: the outer one is empty when the lookup failed, the inner one when
    // the library is absent. Both must hold before the snapshot is dereferenced.
    ASSERT_TRUE(seen && *seen) << (seen ? "absent" : seen.error().display());
    destination_library::record_preview_snapshot(request, *seen);
    const auto reserved =
        run(native::prepare_selected_library(endpoint, request, new_cancel_flag(), record, nullptr));
    ASSERT_TRUE(reserved) << reserved.error().display();
    EXPECT_EQ(*reserved, **seen);
    EXPECT_EQ(record.destination_state, DestinationState::NotCreated);
    EXPECT_TRUE(record.recovery_paths.empty());

    // A library that appeared after a preview that saw none: no CRTLIB is sent.
    CopyRequest stale = request_to("KEEPLIB");
    destination_library::record_preview_snapshot(stale, std::nullopt);
    const std::size_t before = record.commands.size();
    EXPECT_EQ(text(run(native::prepare_selected_library(endpoint, stale, new_cancel_flag(), record,
                                                                      nullptr))),
              "destination library changed after preview; make a new plan");
    // Starting at the earlier count leaves out the commands of the first preparation. Commands
    // that look the library up are allowed here; creating it is not.
    for (std::size_t i = before; i < record.commands.size(); ++i) {
        EXPECT_FALSE(record.commands[i].command.starts_with("QSYS/CRTLIB")) << record.commands[i].command;
    }
    // A snapshot that differs from the library now.
    CopyRequest changed = request_to("KEEPLIB");
    // The copy keeps the name and every other field, so the refusal shows that the text is
    // compared too and not just that the library exists.
    auto other = **seen;
    other.text = "something else";
    destination_library::record_preview_snapshot(changed, other);
    EXPECT_EQ(text(run(native::prepare_selected_library(endpoint, changed, new_cancel_flag(), record,
                                                                      nullptr))),
              "destination library changed after preview; make a new plan");
    // The parser returns the complete creation command, not the bare name.
    EXPECT_EQ(*destination_library::parse_destination_library("NEWLIB"),
              "QSYS/CRTLIB LIB(NEWLIB) TYPE(*PROD) TEXT(*BLANK) ASP(1) AUT(*EXCLUDE) CRTAUT(*EXCLUDE)");
    // QGPL is well formed but is a library of the system, newlib is in lower case, and 1LIB begins
    // with a digit.
    for (const auto* bad : {"QGPL", "newlib", "1LIB"}) {
        EXPECT_EQ(destination_library::parse_destination_library(bad).error().display(), "invalid destination library");
    }
}

}  // namespace
