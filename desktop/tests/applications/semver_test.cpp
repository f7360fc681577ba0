// Version requirements against node-semver, the npm registry's own rules,
// on the operators both read alike (a bare version is the one difference:
// here it is a caret comparator, there an exact one, so it is handed over
// with "^"); and the forms only these requirements have.

#include "package_fixture.hpp"

#include "desktop/src/packages/application/semver.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace semver = quovanta::application::semver;

const char* const kVersions[] = {
    "0.0.0", "0.0.3-rc.1", "0.0.3", "0.2.0-beta", "1.2.0-beta", "0.0.4", "0.2.3", "0.2.9", "0.3.0", "1.0.0", "1.0.0-alpha", "1.1.24", "1.2.0",
    "1.2.2", "1.2.3-alpha", "1.2.3-beta.2", "1.2.3-beta.10", "1.2.3-beta", "1.2.3", "1.2.3+build.7",
    "1.2.4", "1.3.0-rc.1", "1.3.0", "2.0.0-0", "2.0.0", "10.0.0",
};

const char* const kComparatorVersions[] = {
    "0", "1", "2", "0.0", "0.2", "1.2", "1.1", "0.0.3", "0.2.3", "1.2.3", "1.2.3-beta.2", "1.1.24", "2.0.0",
    "1.x", "1.2.*", "1.X.x", "0.0.0",
};

const char* const kOperators[] = {"", "^", "~", "=", ">", ">=", "<", "<="};

// One comparator in both forms.
std::pair<std::string, std::string> comparator(const std::string& op, const std::string& version) {
    const bool wildcard = version.find_first_of("*xX") != std::string::npos;
    return {op + version, (op.empty() && !wildcard ? "^" : op) + version};
}

TEST(ApplicationVersions, RequirementsAgreeWithNodeSemver) {
    std::vector<std::pair<std::string, std::string>> requirements;  // ours, node's
    for (const char* op : kOperators)
        for (const char* v : kComparatorVersions) requirements.push_back(comparator(op, v));
    const std::size_t singles = requirements.size();
    for (std::size_t i = 0; i < singles; i += 3) {
        for (std::size_t j = 1; j < singles; j += 7) {
            requirements.push_back({requirements[i].first + ", " + requirements[j].first,
                                    requirements[i].second + " " + requirements[j].second});
        }
    }
    requirements.push_back({"*", "*"});
    requirements.push_back({" >=1.2.3 ,\t<1.3.0 ", ">=1.2.3 <1.3.0"});

    boost::json::array checks;
    for (const auto& [_, node_form] : requirements)
        for (const char* v : kVersions) checks.push_back(boost::json::array{boost::json::string(node_form), v});
    boost::json::array orders;
    for (const char* a : kVersions)
        for (const char* b : kVersions) orders.push_back(boost::json::array{a, b});
    boost::json::object input{{"checks", checks}, {"orders", orders}};
    const char* script = R"(
const semver = require('semver');
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const out = {
  checks: input.checks.map(([range, version]) => semver.satisfies(version, range)),
  orders: input.orders.map(([a, b]) => semver.compare(a, b)),
};
process.stdout.write(JSON.stringify(out));
)";
    if (!quovanta_test::have_node_package("semver")) GTEST_SKIP() << "node-semver (tools/node) is not installed";
    auto output = quovanta_test::run_node(script, boost::json::serialize(input));
    if (!output) GTEST_SKIP() << "node is not installed";
    boost::system::error_code ec;
    auto reference = boost::json::parse(*output, ec);
    ASSERT_FALSE(ec) << *output;
    const auto& want = reference.as_object().at("checks").as_array();
    std::size_t k = 0;
    for (const auto& [ours, node_form] : requirements) {
        auto req = semver::parse_requirement(ours);
        ASSERT_TRUE(req.has_value()) << ours << ": " << req.error();
        for (const char* v : kVersions) {
            auto version = semver::parse_version(v);
            ASSERT_TRUE(version.has_value()) << v;
            EXPECT_EQ(semver::matches(*req, *version), want[k].as_bool()) << ours << " (" << node_form << ") on " << v;
            ++k;
        }
    }
    const auto& order = reference.as_object().at("orders").as_array();
    k = 0;
    for (const char* a : kVersions) {
        for (const char* b : kVersions) {
            EXPECT_EQ(semver::compare(*semver::parse_version(a), *semver::parse_version(b)), order[k].as_int64())
                << a << " vs " << b;
            ++k;
        }
    }
}

TEST(ApplicationVersions, FormsThatAreRefused) {
    const char* const versions[] = {"1.2", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.3-01", "1.2.3-",
                                     "1.2.3-a..b", "1.2.3+", "1.2.3.4", "", "18446744073709551616.0.0"};
    for (const char* v : versions) EXPECT_FALSE(semver::parse_version(v).has_value()) << v;
    const char* const requirements[] = {"", "1.x.5", "1.*.3", ">=1.2 <2", "1.2.3 ||  2", "*, >1", ">1, *", "^*",
                                        "1.2-beta", ">=", "1.2.3,", "v1.2.3"};
    for (const char* r : requirements) EXPECT_FALSE(semver::parse_requirement(r).has_value()) << r;
}

}  // namespace
