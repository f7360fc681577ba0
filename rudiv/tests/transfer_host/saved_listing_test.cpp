// A save made by host-sim read back through its save-file listing: the three
// levels page by page through the command gate, then the acceptance rules.

#include "endpoints.hpp"

#include "rudiv/src/transfer/import/inspection.hpp"
#include "rudiv/src/transfer/native/commands.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace rudiv::transfer;
using rudiv::testing::outcome;
using rudiv::testing::run;

// The source file has two members while the test saves only one, so a listing that showed the
// whole file instead of the saved part would be noticed.
class SavedListing : public rudiv::testing::SimSuite<SavedListing> {
public:
    static boost::json::object host_config() {
        return boost::json::parse(R"({
          "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
            {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
              {"name": "HELLO", "type": "RPGLE", "lines": ["**FREE", "dsply 'hello';", "return;"]},
              {"name": "BYE", "type": "RPGLE", "lines": ["**FREE", "return;"]}]}]}]
        })")
            .as_object();
    }
};

TEST_F(SavedListing, ASaveOfTheHostIsListedAndAccepted) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    OperationRecord record;
    ASSERT_EQ(outcome(run(native::run_copy_command(endpoint, "QSYS/CRTSAVF FILE(QTEMP/IRARCHIVE)", record))), "<ok>");
    // Selects HELLO alone from QRPGLESRC; BYE stays out of the save.
    const MemberItems members{"QRPGLESRC", "QRPGLESRC", {{"QRPGLESRC", "*FILE", "HELLO"}}, CreationPolicy::ExistingOnly};
    ASSERT_EQ(outcome(run(native::run_copy_command(
                  endpoint, native::savobj_select_command("SRCLIB", "*CURRENT", members, "IRARCHIVE", "SAVEOUT"),
                  record))),
              "<ok>");
    // The listing is given the endpoint but no file name, and QTEMP is visible only to its own
    // job. So the save file must be created, filled and listed through this one endpoint, with
    // IRARCHIVE spelled alike in both commands.
    const auto inspected = run(inspection::list_save_file(endpoint, new_cancel_flag()));
    ASSERT_TRUE(inspected) << inspected.error().display();
    EXPECT_EQ(inspected->library, "SRCLIB");
    EXPECT_EQ(inspected->save_command, "SAVOBJ");
    // The size is asserted before the first element is read, since a failed ASSERT ends the test
    // and an index into an empty list would be undefined.
    ASSERT_EQ(inspected->objects.size(), 1u);
    EXPECT_EQ(inspected->objects[0].identity.name, "QRPGLESRC");
    EXPECT_EQ(inspected->objects[0].identity.object_type, "*FILE");
    ASSERT_EQ(inspected->members.size(), 1u);
    EXPECT_EQ(inspected->members[0].member, "HELLO");
    EXPECT_TRUE(endpoint.command_transport_usable);
}

}  // namespace
