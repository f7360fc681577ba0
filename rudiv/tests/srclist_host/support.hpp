/*
 * Gives the listing tests a configured host, a signed-on pair of sessions and short ways to read a
 * result. SimSuite starts the host once per suite through the static hooks of ListingHost; SetUp
 * then opens sessions for each test, and list() lends them to the call under test. A test may open
 * new sessions midway to change user or drop cached metadata.
 */
#pragma once
// host-sim as its own process with source files, a data file, programs and an
// IFS tree with links into QSYS; fresh command and file sessions per test, so
// no metadata cache or list space carries over between tests.

#include "rudiv/src/enrichment/source_members.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/tests/support/sim_suite.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace srclist_test {

using rudiv::testing::run;

namespace fs = std::filesystem;
using rudiv::enrichment::ListingItem;
using rudiv::enrichment::ListingResult;

// DEVLIB: QRPGLESRC (CCSID 37, HELLO, ORDERS, ZAP), NATSRC (CCSID 277, a member
// whose name a CCSID 277 job sees with 'Æ'), the program PROG. NORDIC signs on
// to CCSID 277 jobs.
inline boost::json::object host_config() {
    // "ifsRoot" must stay in step with ifs_root(), which looks for "ifs" in the directory of the
    // host. The tests repeat names, types, texts, CCSIDs and record lengths from here, so a change
    // needs both sides.
    return boost::json::parse(R"({
      "ifsRoot": "ifs",
      "users": [{"name": "TESTUSER", "password": "Secret1"},
                {"name": "NORDIC", "password": "Secret1", "jobCcsid": 277}],
      "libraries": [
        {"name": "DEVLIB", "text": "Development library", "sourceFiles": [
          {"name": "QRPGLESRC", "recordLength": 112, "ccsid": 37, "text": "RPG sources", "members": [
            {"name": "ORDERS", "type": "RPGLE", "text": "Order entry", "lines": ["**free"]},
            {"name": "HELLO", "type": "RPGLE", "text": "Say hello", "lines": ["**free", "return;"]},
            {"name": "ZAP", "type": "SQLRPGLE", "text": "Zap it", "lines": ["**free"]}]},
          {"name": "NATSRC", "recordLength": 92, "ccsid": 277, "members": [
            {"name": "#NATION", "type": "C", "text": "National", "lines": ["int x;"]}]}],
         "objects": [{"name": "PROG", "type": "*PGM", "attribute": "RPGLE", "text": "A program"}]},
        {"name": "OTHERLIB", "text": "Other things"}]
    })")
        .as_object();
}

class ListingHost : public rudiv::testing::SimSuite<ListingHost> {
public:
    // Public because SimSuite, the base class, calls it. The qualified name matters: a plain
    // host_config() would find this member and recurse without end.
    static boost::json::object host_config() { return srclist_test::host_config(); }
    // Hides the empty hook of SimSuite and runs after the host has started, since ifs_root()
    // dereferences sim_.
    static void prepare_host() { fs::create_directories(ifs_root() / "tmp"); }

protected:
    // A failed ASSERT in the base SetUp returns only from that function; without the check,
    // open_sessions would dereference a null sim_.
    void SetUp() override {
        SimSuite::SetUp();
        if (HasFatalFailure()) return;
        open_sessions("TESTUSER");
    }

    // The old sessions go before the new sign-on, so a failure leaves both pointers null. list()
    // needs a call that succeeded.
    void open_sessions(const std::string& user) {
        files_.reset();
        command_.reset();
        auto opened = rudiv::testing::open_pair(*sim_, user);
        ASSERT_TRUE(opened) << opened.error();
        command_ = std::make_unique<rudiv::qsys::CommandSession>(std::move((*opened)->command));
        files_ = std::make_unique<rudiv::ifs::FileServiceSession>(std::move((*opened)->files));
    }

    // An error means the listing itself failed; a result holds the entries in first and the
    // warnings in second.
    std::expected<ListingResult, std::string> list(const std::string& path,
                                                   const rudiv::filesystem::ListingFilters& filters = {},
                                                   bool extended_names = false) {
        return run(rudiv::qsys::session::list_source_file_entries({*command_, *files_}, path, filters, extended_names));
    }

    // Declared before files_ and so destroyed after it, the same order in which open_sessions
    // resets them.
    std::unique_ptr<rudiv::qsys::CommandSession> command_;
    std::unique_ptr<rudiv::ifs::FileServiceSession> files_;
};

// The match is exact, including case. The pointer leads into the result and lives no longer than
// it; null means no such entry.
inline const ListingItem* find_item(const ListingResult& result, std::string_view entry_name) {
    for (const auto& item : result.first) {
        if (item.entry.name == entry_name) return &item;
    }
    return nullptr;
}

// Keeps the listing order, so ElementsAre on the names checks the order too.
inline std::vector<std::string> entry_names(const ListingResult& result) {
    std::vector<std::string> names;
    for (const auto& item : result.first) names.push_back(item.entry.name);
    return names;
}

}  // namespace srclist_test
