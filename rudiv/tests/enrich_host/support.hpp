#pragma once
// host-sim as its own process with an IFS tree on disk whose symbolic links
// lead into /QSYS.LIB, a signed-on user, and command/file session pairs on it.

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
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace enrich_test {

using rudiv::testing::run;
using Pair = rudiv::testing::SessionPair;

namespace fs = std::filesystem;

// Library SRCLIB with two source files, a logical file over one of them, a
// program and (made by the tests) a data file; OTHERLIB empty.
inline boost::json::object host_config() {
    return boost::json::parse(R"({
      "ifsRoot": "ifs",
      "libraries": [
        {"name": "SRCLIB", "text": "Sources", "sourceFiles": [
          {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "text": "RPG sources", "members": [
            {"name": "HELLO", "type": "RPGLE", "text": "Say hello", "lines": ["**FREE", "return;"]},
            {"name": "BLANK", "text": "No type", "lines": ["x"]}]},
          {"name": "QCLSRC", "recordLength": 92, "ccsid": 37, "text": "CL sources", "members": [
            {"name": "START", "type": "CLLE", "text": "Start up", "lines": ["PGM", "ENDPGM"]}]}],
         "logicalFiles": [{"name": "HELLOLF", "basedOn": "QRPGLESRC", "text": "Over sources", "members": ["ALL"]}],
         "objects": [{"name": "ORDPGM", "type": "*PGM", "attribute": "RPGLE", "text": "Order program"}]},
        {"name": "OTHERLIB", "text": "Other things"}]
    })")
        .as_object();
}

class HostFixture : public rudiv::testing::SimSuite<HostFixture> {
public:
    static boost::json::object host_config() { return enrich_test::host_config(); }
    // The IFS: an ordinary file and links to a member, a source file and a library.
    static void prepare_host() {
        write_disk("plain/a.txt", "text");
        write_disk("a.txt", "root file");
        fs::create_directories(ifs_root() / "links");
        fs::create_symlink("/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", ifs_root() / "links/hello.rpgle");
        fs::create_symlink("/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", ifs_root() / "links/hello.json");
        fs::create_symlink("/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE", ifs_root() / "links/rpg");
        fs::create_symlink("/QSYS.LIB/SRCLIB.LIB", ifs_root() / "links/lib");
    }

protected:
    // A fault of the remote-command server on one host program, used once.
    static void program_fault(std::string name, std::string program, std::optional<std::int64_t> value = std::nullopt) {
        fault(std::move(name), "command", std::move(program), value);
    }
    static std::size_t pending_faults() {
        auto listed = sim_->control(boost::json::object{{"listFaults", true}});
        if (!listed) return 0;
        for (const auto& [key, value] : *listed)
            if (value.is_array()) return value.as_array().size();
        return 0;
    }
};

}  // namespace enrich_test
