// Catalog lookup results: only the analysis's own needs are answered.

#include "DEVORO/src/catalog_lookup/catalog_lookup.hpp"

#include <gtest/gtest.h>

namespace devoro::catalog_lookup {
namespace {

using analysis::ObjectNeed;
using analysis::SchemaNeed;

TEST(LookupOutcome, OnlyOwnNeedsAreAdmitted) {
    analysis::StatementAnalysis a;
    a.document_id = "d";
    a.identity = std::make_shared<const analysis::AnalysisIdentity>();
    a.needs = {ObjectNeed{"S", ""}};
    // The two needs share the schema S and differ only in the second field, "X" against the
    // declared "", so a need has to match as a whole to be admitted.
    EXPECT_EQ(admit_catalog_need(a, ObjectNeed{"S", "X"}, {}, LookupStatus::Complete).error(), 0);
    auto refused = empty_lookup_result(a, SchemaNeed{""}, LookupStatus::Busy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "internal error: provider uses only the immutable analysis's own needs");
    std::vector<CatalogLookupResult> out;
    // The single declared need yields a single result in out, marked ContextStale although no
    // lookup has answered it.
    ASSERT_TRUE(require_own_need(a, a.needs, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, LookupStatus::ContextStale);
}

}  // namespace
}  // namespace devoro::catalog_lookup
