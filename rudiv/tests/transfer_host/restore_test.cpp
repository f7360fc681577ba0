// The restore of a save file into an existing destination library against
// host-sim as its own process: the save is host-sim's own, the restore report
// is read through the report SQL, and the library must then hold exactly the
// saved objects beside what it held before, with the expected owners.

#include "endpoints.hpp"

#include "rudiv/src/transfer/destination_library.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/native/staging.hpp"
#include "rudiv/src/transfer/restore.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace rudiv::transfer;
using rudiv::testing::outcome;
using rudiv::testing::run;

// DESTLIB holds QCLSRC but no QRPGLESRC, so the first restore meets no object of the saved name,
// and QCLSRC serves as the object that must still be there afterwards.
class Restore : public rudiv::testing::SimSuite<Restore> {
public:
    static boost::json::object host_config() {
        return boost::json::parse(R"({
          "ifsRoot": "ifs",
          "libraries": [
            {"name": "SRCLIB", "text": "sources", "sourceFiles": [
              {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
                {"name": "HELLO", "type": "RPGLE", "lines": ["**FREE", "dsply 'hello';", "return;"]}]}]},
            {"name": "DESTLIB", "text": "destination", "sourceFiles": [
              {"name": "QCLSRC", "recordLength": 92, "ccsid": 37, "members": [
                {"name": "KEEP", "type": "CLP", "lines": ["PGM", "ENDPGM"]}]}]}]
        })")
            .as_object();
    }
};

TEST_F(Restore, SavedObjectsArriveBesideWhatTheLibraryHeld) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    OperationRecord record;
    auto request = object_copy_request({"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE"}, "DESTLIB", 1 << 24);
    ASSERT_TRUE(request);
    // The staging is set up by hand, and in this order: the save file must exist before SAVOBJ can
    // write to it. RSTOUT is an empty copy of the system's model file for restore output, with
    // DATA(*NO) leaving out any rows. The name of the save file comes from the endpoint both
    // times, so creation and save cannot drift apart.
    for (const std::string& command : std::vector<std::string>{
             std::string("QSYS/CRTSAVF FILE(QTEMP/") + endpoint.save_file_name + ")",
             "QSYS/CRTDUPOBJ OBJ(QASRRSTO) FROMLIB(QSYS) OBJTYPE(*FILE) TOLIB(QTEMP) NEWOBJ(RSTOUT) DATA(*NO)",
             native::savobj_select_command(*request, endpoint.save_file_name, "SAVEOUT")}) {
        ASSERT_EQ(outcome(run(native::run_copy_command(endpoint, command, record))), "<ok>") << command;
    }
    // What was saved, as the source library shows it.
    const auto source = run(restore::list_library_objects(endpoint, "SRCLIB"));
    ASSERT_TRUE(source);
    const std::string attribute = source->at(ObjectKey{"QRPGLESRC", "*FILE"});
    const auto described = run(restore::object_exists(endpoint, "SRCLIB", "QRPGLESRC", "FILE", record));
    // Two things are checked: that the query succeeded and that it found the object. The owner is
    // read through both layers below.
    ASSERT_TRUE(described && *described);
    restore::SavedLibrary saved;
    // The inventory has one row for the file itself, with an empty member name, and one for its
    // member HELLO. Attribute and owner are taken from the live source library, so the expectation
    // does not depend on the host's defaults.
    saved.inventory = {{"QRPGLESRC", "*FILE", "", attribute}, {"QRPGLESRC", "*FILE", "HELLO", attribute}};
    saved.owners = {{ObjectKey{"QRPGLESRC", "*FILE"}, (*described)->owner}};
    const auto before = run(restore::list_library_objects(endpoint, "DESTLIB"));
    ASSERT_TRUE(before);

    endpoint.staging_directory = "/tmp";
    const auto restored =
        run(restore::restore_into_new_library(endpoint, *request, saved, new_cancel_flag(), record, nullptr));
    // The lambda runs only if the restore failed; it then prints each command with its return code
    // and messages, followed by the restore warnings.
    ASSERT_EQ(outcome(restored), "<ok>") << [&] {
        std::string all;
        for (const auto& c : record.commands) {
            all += c.command + " -> " + std::to_string(c.reply.return_code);
            for (const auto& m : c.reply.messages) all += " " + m.id + ":" + m.text;
            all += "\n";
        }
        for (const auto& w : record.restore_warnings) all += "warning: " + w + "\n";
        return all;
    }();
    EXPECT_EQ(record.destination_state, DestinationState::Verified);
    const auto after = run(restore::list_library_objects(endpoint, "DESTLIB"));
    ASSERT_TRUE(after);
    // The listing from before plus exactly one entry. Comparing whole maps catches a lost QCLSRC
    // or a stray extra object as well as a wrong attribute.
    auto expected = *before;
    expected[ObjectKey{"QRPGLESRC", "*FILE"}] = attribute;
    EXPECT_EQ(*after, expected);

    // The same restore again: the object now exists and nothing is overwritten.
    OperationRecord again;
    // Nothing was reset in between, so the file restored above is what stops this call, even
    // though it came from the same save.
    EXPECT_EQ(outcome(run(restore::restore_into_new_library(endpoint, *request, saved, new_cancel_flag(), again,
                                                            nullptr))),
              "a selected destination object already exists");
}

}  // namespace
