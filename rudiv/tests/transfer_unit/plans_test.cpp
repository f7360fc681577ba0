// Destination plans and inventories as JSON, the restore-destination options
// of an import, and the list operations the transfer steps share.

#include "rudiv/src/transfer/plans.hpp"
#include "rudiv/src/transfer/restore.hpp"

#include "base/json/writer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rudiv::transfer;

std::string json(const boost::json::value& value) { return *base::json::write_sorted(value); }

TEST(TransferPlans, RecordsAreWrittenWithSortedKeys) {
    EXPECT_EQ(json(destination_library::library_plan_json({"NEWLIB", false, CreationPolicy::CreateIfMissing})),
              R"({"action":"create","destination":"NEWLIB","exists":false,"policy":"createIfMissing"})");
    EXPECT_EQ(json(destination_library::optional_library_plan_json(
                  destination_library::DestinationPlan{"OLD", true, CreationPolicy::ExistingOnly})),
              R"({"action":"reuse","destination":"OLD","exists":true,"policy":"existingOnly"})");
    EXPECT_EQ(json(destination_library::optional_library_plan_json(std::nullopt)), "null");
    EXPECT_EQ(json(destination_library::container_plans_json({{"/QSYS.LIB/A.LIB/X.PGM", "/QSYS.LIB/B.LIB/X.PGM", true}})),
              R"([{"destination":"/QSYS.LIB/B.LIB/X.PGM","exists":true,"source":"/QSYS.LIB/A.LIB/X.PGM"}])");
    EXPECT_EQ(json(destination_library::container_plans_json({})), "[]");
    EXPECT_EQ(json(archive_import::inventory_json({{"QRPGLESRC", "*FILE", "HELLO", "PF"}})),
              R"([{"attribute":"PF","member":"HELLO","name":"QRPGLESRC","objectType":"*FILE"}])");
    EXPECT_EQ(json(archive_import::objects_json({{{"PAY", "*PGM", "", "RPGLE"}, "QPGMR", "Pay \"run\""}})),
              R"([{"attribute":"RPGLE","name":"PAY","objectType":"*PGM","owner":"QPGMR","text":"Pay \"run\""}])");
}

TEST(TransferPlans, ImportDestinationOptions) {
    const auto refused = import::check_source_file_policy("", false, CreationPolicy::CreateIfMissing, false, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Source-file creation policy requires a members package");  // checked first
    EXPECT_EQ(import::check_source_file_policy("", false, {}, true, {}).error().display(),
              "restore destination is required");
    const auto options =
        import::check_source_file_policy("DEST", true, CreationPolicy::ExistingOnly, true, CreationPolicy::CreateIfMissing);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->overwrite);
    EXPECT_EQ(options->member_container_policy, CreationPolicy::ExistingOnly);
    EXPECT_EQ(options->library_creation_policy, CreationPolicy::CreateIfMissing);
    EXPECT_FALSE(import::check_source_file_policy("DEST", false, {}, false, {})->member_container_policy);
}

TEST(TransferPlans, SharedListOperations) {
    std::vector<std::string> paths = {"/QSYS.LIB/L.LIB/F.FILE/IC1.MBR", "/QSYS.LIB/L.LIB/F.FILE/IB1.MBR",
                                      "/QSYS.LIB/L.LIB/F.FILE/ib1.MBR", "/QSYS.LIB/L.LIB"};
    members::clear_publication_paths(paths, "/QSYS.LIB/L.LIB/F.FILE/IC1.MBR", std::string("IB1"), "L", "F");
    EXPECT_EQ(paths, (std::vector<std::string>{"/QSYS.LIB/L.LIB/F.FILE/ib1.MBR", "/QSYS.LIB/L.LIB"}));

    const std::set<LibraryObject> saved = {{"SRC", "*LIB", "", "PROD"},
                                           {"SRC", "*LIB", "", "TEST"},
                                           {"F", "*FILE", "", "PF"},
                                           {"F", "*FILE", "M", "PF"},
                                           {"P", "*PGM", "", ""}};
    const auto relabelled = restore::with_library_attribute(saved, "TEST");
    EXPECT_EQ(relabelled.size(), 4u);  // the two library rows became one
    EXPECT_TRUE(relabelled.contains(LibraryObject{"SRC", "*LIB", "", "TEST"}));
    EXPECT_EQ(restore::saved_object_pairs(saved), (std::set<ObjectKey>{{"F", "*FILE"}, {"P", "*PGM"}}));
    EXPECT_TRUE(restore::saved_library_differs(saved, "PROD"));
    EXPECT_FALSE(restore::saved_library_differs({{"SRC", "*LIB", "", ""}}, "PROD"));

    std::set<LibraryObject> identities = {{"LF", "*FILE", "A", "LF"}};
    logical::add_logical_member_identities(identities, "LF", {"A", "B"});
    EXPECT_EQ(identities.size(), 2u);
}

}  // namespace
