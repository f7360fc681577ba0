// The command runner as the menu and the mount meet it: its command line
// (a table of forms and refusals), the hand-off links read back by the
// desktop's own link reader, the requests it sends to a stand-in of the
// drive's command pipe and what it makes of the replies, the command
// window's states, form rows and scroll bars, its theme file, and the
// program itself started as its own process with a recording opener.

#include "windows-shell-commands/command/dispatch.hpp"
#include "windows-shell-commands/viewer/theme.hpp"
#include "windows-shell-commands/viewer/window_model.hpp"

#include "program_child.hpp"
#include "stand_in_mount.hpp"

#include "windows-shell-common/actions.hpp"
#include "windows-shell-common/hand_off.hpp"

#include "desktop/src/deep_link/dispatch.hpp"

#include "base/json/writer.hpp"
#include "base/testing/build_path.hpp"
#include "base/testing/read_file.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <future>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>


namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using quovanta_command::Environment;
using quovanta_command::run_command;

// ---------------------------------------------------------------- links

using quovanta::deep_link::read_link;
using quovanta::deep_link::Reading;
using quovanta_lib::mount_copy::LibraryCopyLaunch;
using quovanta_lib::mount_import::SavePackageLaunch;

// What the desktop parks for a link the runner made: its own reading of it.
Reading parked(quovanta::deep_link::Action action) { return Reading{false, std::move(action)}; }

// Each accepted path makes a round trip: the runner builds the link and the desktop's reader must
// give back the same path. A change to the encoding on one side alone therefore fails here, even
// while both sides remain consistent in themselves.
TEST(HandOffLinks, SavePackagePathsAndTheirLinksAsTheDesktopReadsThem) {
    struct Case {
        std::string path;
        bool accepted;
    };
    // One byte for the slash, 8192 - 7 = 8185 for the name and 6 for ".savfx" make 8192 bytes
    // exactly. The later row with 8192 - 6 keeps a proper ending at 8193 bytes, so there the
    // length alone can be the reason for the refusal.
    const std::string long_ok = "/" + std::string(8192 - 7, 'p') + ".savfx";
    const Case cases[] = {
        {"/pkg/a.SAVFX", true},
        {"/home/u/Downloads/\u00e9t\u00e9 2026.savfx", true},
        {"/pkg/a\u00a0b.savfx", true},  // a no-break space is no control character
        {"/pkg/a\\b.savfx", true},      // a backslash is a name's character here
        {"/pkg/../a.savfx", false},     // the desktop takes no path that climbs
        {long_ok, true},                // exactly 8192 bytes
        {long_ok + "x", false},         // one more (and no longer .savfx)
        {"/" + std::string(8192 - 6, 'p') + ".savfx", false},
        {"/pkg/a.savf", false},
        {"/pkg/.savfx", false},
        {"pkg/a.savfx", false},
        {"/pkg/a.savfx/..", false},
        {"/pkg/a\tb.savfx", false},
        {"/pkg/a\u0085b.savfx", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 60));
        auto link = hand_off::open_save_package(c.path);
        // This has to be an ASSERT: the lines below read either the value or the error of the
        // link, and which of them exists is settled here. On a mismatch the message prints
        // whichever side is present.
        ASSERT_EQ(link.has_value(), c.accepted) << (link ? *link : link.error());
        if (!c.accepted) {
            EXPECT_EQ(link.error(), "Choose an absolute .savfx file path");
            continue;
        }
        EXPECT_EQ(read_link(*link), parked(SavePackageLaunch{c.path}));
        EXPECT_EQ(link->find_first_of("ABCDEF", 24), std::string::npos) << "digits are lower case";
    }
    // Two hex digits stand for each byte of the path: 2f is the slash, 41 is A, 2e is the dot, and
    // 7361766678 spells savfx.
    EXPECT_EQ(*hand_off::open_save_package("/A.savfx"), "quovanta://mount-import/2f412e7361766678");
    // The byte 0xFF occurs in no UTF-8 text. The path is otherwise well formed, and it gets a
    // message of its own instead of the one for a badly shaped path.
    EXPECT_EQ(hand_off::open_save_package("/a\xff.savfx").error(), "The package path is not valid Unicode");
}

TEST(HandOffLinks, CopyExportAndLibraryLinksAsTheDesktopReadsThem) {
    // Thirty-two hex digits in both cases on purpose: the link must carry the ticket as it was
    // given, not folded to one case.
    const std::string ticket = "0123456789abcdef0123456789ABCDEF";
    auto copy = hand_off::open_selection_ticket(0x1A2B, ticket);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, "quovanta://mount-copy-selection/00001A2B/" + ticket);
    // Builds the reading expected for a ticket link. The plain link and its export form share the
    // identity and ticket and differ only in the operation, which is absent for a copy.
    const auto selection = [&](std::uint32_t id, std::optional<std::string> operation) {
        return parked(LibraryCopyLaunch{.zizirUr = id, .ticket = ticket, .operation = std::move(operation)});
    };
    EXPECT_EQ(read_link(*copy), selection(0x1A2B, std::nullopt));
    EXPECT_EQ(read_link(hand_off::export_link(*copy)), selection(0x1A2B, "export"));
    auto high = hand_off::open_selection_ticket(0xFFFFFFFF, ticket);
    ASSERT_TRUE(high);
    EXPECT_EQ(read_link(hand_off::export_link(*high)), selection(0xFFFFFFFF, "export"));
    // In turn 31 digits, 33 digits, and 32 characters of which the last is not a hex digit, so
    // length and alphabet are each tested alone.
    for (const std::string& bad : {ticket.substr(1), ticket + "0", ticket.substr(1) + "g"})
        EXPECT_EQ(hand_off::open_selection_ticket(0x1A2B, bad).error(), "Invalid copy selection ticket");
    // Zero is no mount identity. It is refused with the ticket's message although this ticket is
    // good, so a caller cannot tell the two causes apart by the text.
    EXPECT_EQ(hand_off::open_selection_ticket(0, ticket).error(), "Invalid copy selection ticket");

    // The identity is padded to eight digits, then library and path follow as hex bytes:
    // 4D594C4942 is MYLIB and 585C59 is X, backslash, Y. These digits are upper case, whereas the
    // save-package link uses lower case.
    EXPECT_EQ(*hand_off::open_library_copy(0x1A2B, "MYLIB", "X\\Y"), "quovanta://mount-copy/00001A2B/4D594C4942/585C59");
    // Every library-copy link the runner makes is one the desktop parks as
    // it was asked; what the desktop would drop, the runner refuses itself.
    struct Case {
        std::uint32_t mount_id;
        std::string library, path;
        bool made;
    };
    // Two dots are refused only as a whole path component, with either slash as separator:
    // "a..\..b" passes while "a\..\b" and "x/.." do not. An empty path, a single dot and a doubled
    // backslash pass. The path may have 8192 bytes but not 8193; a library name of eleven
    // characters, an empty one or one with a hyphen is refused.
    const Case cases[] = {
        {0x1A2B, "MYLIB", "X\\Y", true},
        {0x80000000, "Q#$@_lib9", "QRPGLESRC\\B\u00fcro 1.rpgle", true},
        {1, "QGPL", "", true},
        {1, "QGPL", ".\\a\\\\b", true},
        {1, "QGPL", "a..\\..b", true},
        {1, "QGPL", std::string(8192, 'x'), true},
        {1, "QGPL", std::string(8193, 'x'), false},
        {1, "QGPL", "a\\..\\b", false},
        {1, "QGPL", "..", false},
        {1, "QGPL", "x/..", false},
        {1, "QGPL", "a\xff", false},
        {1, "QGPL", "a\x01", false},
        {1, "ABCDEFGHIJK", "X", false},
        {1, "MY-LIB", "X", false},
        {1, "", "X", false},
        {0, "QGPL", "X", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library + " " + c.path.substr(0, 40));
        auto link = hand_off::open_library_copy(c.mount_id, c.library, c.path);
        ASSERT_EQ(link.has_value(), c.made) << (link ? *link : link.error());
        if (!c.made) {
            EXPECT_EQ(link.error(), "Invalid library-copy selection");
            continue;
        }
        // No ticket and no operation are expected here: this form of link names its library and
        // path itself, so the mount need not have issued anything for it.
        EXPECT_EQ(read_link(*link), parked(LibraryCopyLaunch{.zizirUr = c.mount_id, .library = c.library, .path = c.path}));
    }
}

// ---------------------------------------------------------- command line

struct Recorder {
    // Links given to the opener, in the order they came. The runs that must not hand anything off
    // are checked by this list staying empty.
    std::vector<std::string> links;
    // One line of text for each command window asked for, so a test can compare identity, action,
    // revision and path at once.
    std::vector<std::string> windows;
    std::string input;
    // Set to false, the opener still records the link but reports failure, which lets a test reach
    // the error that follows a good reply from the mount.
    bool link_opens = true;

    // The three callbacks hold a pointer to this recorder, so it must outlive the environment and
    // must not be moved while a run uses it.
    Environment environment() {
        // The reader hands over at most the bytes asked for, as a bounded read would. A list that
        // is too long can thus be noticed only by a caller that asks for more than its own
        // maximum.
        return Environment{
            [this](std::size_t limit) -> std::expected<std::string, std::string> { return input.substr(0, limit); },
            [this](const std::string& link) {
                links.push_back(link);
                return link_opens;
            },
            [this](std::uint32_t mount_id, const std::string& action, const std::string& revision,
                   const std::string& path) -> std::expected<void, std::string> {
                // Eight hex digits for a 32-bit identity and one byte for the terminating null.
                // The %08X form never needs more, since the largest value is FFFFFFFF.
                char id[9];
                std::snprintf(id, sizeof id, "%08X", mount_id);
                windows.push_back(std::string(id) + " " + action + " " + revision + " " + path);
                return {};
            }};
    }
};

// Folds success and error into one string so that tables can hold either. What the run did besides
// is left in the recorder, which the caller inspects afterwards.
std::string outcome(const std::vector<std::string>& args, Recorder& recorder) {
    auto done = run_command(args, recorder.environment());
    return done ? "ok" : done.error();
}

TEST(CommandLine, FormsAndRefusals) {
    const std::string rev(64, 'a');
    const std::string usage = "Expected --action <configured-id> --mount-id <hex> --path <selection>";
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // The rows also fix which check comes first. A 129-character action is refused although the
    // revision is missing too, and "--mount-id 0" followed by "--mount-id 2" passes. An identity
    // may have a plus sign, leading zeros and small letters, but no minus or 0x; 100000000 is 2^32
    // in hex, one more than fits. "The selected mount is unavailable" means that the command line
    // itself was accepted.
    const std::vector<Case> cases = {
        {{}, "Missing action"},
        {{"--open-save-package"}, "Expected --path followed by one .savfx file"},
        {{"--open-save-package", "--path", "/a.savfx", "x"}, "Expected --path followed by one .savfx file"},
        {{"--open-save-package", "--path", "a.savfx"}, "Choose an absolute .savfx file path"},
        {{"--open-save-package", "--path", "/nowhere/a.savfx"}, "The selected save package is no longer a file"},
        {{"--copy-objects", "--mount-id"}, "Expected a mount identity and selected library path"},
        {{"--copy-objects", "--path", "/x", "--mount-id"}, "Expected a mount identity and selected library path"},
        {{"--copy-objects", "--mount-id", "0x1A2B", "--path", "/x"}, "Invalid mount identity"},
        {{"--copy-objects", "--mount-id", "-1A2B", "--path", "/x"}, "Invalid mount identity"},
        {{"--copy-objects", "--mount-id", "0", "--path", "/x"}, "Invalid mount identity"},
        {{"--copy-objects", "--mount-id", "100000000", "--path", "/x"}, "Invalid mount identity"},
        {{"--copy-objects", "--mount-id", "1A2B", "--path", "/x", "--path"}, "Expected selected mount paths"},
        {{"--copy-objects", "--mount-id", "1A2B", "--paths-stdin", "--path", "/x"}, "Expected selected mount paths"},
        {{"--copy-objects", "--mount-id", "+00001a2b", "--path", "/not/a/drive"}, "The selected mount is unavailable"},
        {{"--action", "a", "--revision", rev, "--path", "/x", "--mount-id", "1"}, "ok"},
        {{"--mount-id", "1", "--mount-id", "2"}, usage},
        {{"--mount-id", "0", "--mount-id", "2", "--action", "a", "--revision", rev, "--path", "/x"}, "ok"},
        {{"--action", "a", "--mount-id", "1", "--revision", rev.substr(1), "--path", "/x"},
         "Missing command catalogue revision"},
        {{"--action", "a", "--mount-id", "1", "--revision", rev.substr(1) + "g", "--path", "/x"},
         "Missing command catalogue revision"},
        {{"--action", std::string(128, 'x'), "--mount-id", "1", "--revision", rev, "--path", "/x"}, "ok"},
        {{"--action", std::string(129, 'x'), "--mount-id", "1"}, "Invalid configured action ID"},
        {{"--mount-id", "1", "--action"}, "Invalid configured action ID"},
        {{"--action", "a", "--paths-stdin"}, usage},
        {{"--action", "a", "--path", "/x", "--path", "/y"}, usage},
        {{"--action", "a"}, "Missing mount identity"},
        {{"--action", "a", "--mount-id", "1", "--revision", rev}, "Missing member path"},
        {{"--action", "a", "--mount-id", "1", "--revision", rev, "--path"}, "Missing member path"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a.substr(0, 20) + " ";
        SCOPED_TRACE(joined);
        // A new recorder for each row, so links or windows left by an earlier row cannot hide or
        // fake a result.
        Recorder recorder;
        EXPECT_EQ(outcome(c.args, recorder), c.expected);
        // A refusal must have no side effect: nothing may have been opened before the error was
        // found.
        if (c.expected != "ok") {
            EXPECT_TRUE(recorder.links.empty());
            EXPECT_TRUE(recorder.windows.empty());
        }
    }
    Recorder recorder;
    // Options may come in any order, and the identity reaches the window as a number: "+1a2b" is
    // printed back as 00001A2B.
    ASSERT_EQ(outcome({"--revision", rev, "--path", "/d/MBR.rpgle", "--action", "compile", "--mount-id", "+1a2b"},
                      recorder),
              "ok");
    EXPECT_EQ(recorder.windows, std::vector<std::string>{"00001A2B compile " + rev + " /d/MBR.rpgle"});
    // 301 pairs: 604 arguments after the first.
    std::vector<std::string> many{"--copy-objects", "--mount-id", "1A2B"};
    // Too many arguments get the message about the form of the command line, not the one about 1
    // to 300 items, which the list on standard input gets.
    for (int i = 0; i < 301; ++i) many.insert(many.end(), {"--path", "/x"});
    EXPECT_EQ(outcome(many, recorder), "Expected a mount identity and selected library path");
}

TEST(CommandLine, PathListOnStandardInput) {
    struct Case {
        std::string input;
        std::string expected;
    };
    std::string exact = "[\"/not/a/drive\"]";
    // Blanks after a JSON value are allowed, so padding brings the list to the exact limit without
    // changing its meaning. One more blank then fails for size alone.
    exact += std::string(quovanta_command::kMaxPathListBytes - exact.size(), ' ');
    // The rows that end with "The selected mount is unavailable" got through the parser and failed
    // only because the path is on no drive. Empty input is not an empty list: the first is no JSON
    // and is invalid, while "[]" parses and is refused for its count. One item that is not a
    // string spoils the whole list.
    const std::vector<Case> cases = {
        {"[]", "Select between 1 and 300 items"},
        {"[\"/not/a/drive\"]  \n", "The selected mount is unavailable"},
        {"[\"/not/a/drive\"] x", "Invalid copy selection"},
        {"", "Invalid copy selection"},
        {"{\"a\":1}", "Invalid copy selection"},
        {"[\"/x\", 1]", "Invalid copy selection"},
        {"[\"/x\xff\"]", "Invalid copy selection"},
        {exact, "The selected mount is unavailable"},
        {exact + " ", "Copy selection is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        Recorder recorder;
        recorder.input = c.input;
        EXPECT_EQ(outcome({"--copy-objects", "--mount-id", "1A2B", "--paths-stdin"}, recorder), c.expected);
    }
    std::string list = "[";
    // Makes 301 items, one above the limit, with a comma before each but the first. "/x" is on no
    // mount either, yet the count is what gets reported, so it is checked before the paths can
    // decide the outcome.
    for (int i = 0; i < 301; ++i) list += std::string(i ? "," : "") + "\"/x\"";
    Recorder recorder;
    recorder.input = list + "]";
    EXPECT_EQ(outcome({"--save-to-file", "--mount-id", "1A2B", "--paths-stdin"}, recorder),
              "Select between 1 and 300 items");
}

// ------------------------------------------------- against the stand-in

json::object action_json(std::string id, std::string revision, bool prompt, json::array args) {
    // One entry for the "actions" array of an actionsResult reply. The revision is a parameter
    // because loading an action compares it with the one the caller holds.
    json::object a;
    a["kind"] = "command";
    a["id"] = std::move(id);
    a["revision"] = std::move(revision);
    a["title"] = "Display object";
    a["prompt"] = prompt;
    a["args"] = std::move(args);
    return a;
}

// One field of such an action. Name and title are separate because loading relabels a field whose
// title merely repeats its name and leaves another title alone.
json::object argument_json(std::string name, std::string title, bool required, std::string value) {
    json::object a;
    a["name"] = std::move(name);
    a["title"] = std::move(title);
    a["required"] = required;
    a["value"] = std::move(value);
    a["readOnly"] = false;
    a["type"] = "text";
    return a;
}

// Follows a selection the whole way: paths on the drive become a request to the mount, the reply's
// ticket becomes a link, and the desktop's reader reads that link.
TEST(CopyHandOff, SelectionOnTheDriveBecomesTheDesktopsLink) {
    stand_in::Drive drive;
    const std::string ticket(32, 'c');
    drive.serve([&](const json::object& request) -> std::optional<std::string> {
        // Only the selection request is answered with a ticket. The library reply has none, which
        // is why the second link below is expected to carry library and path instead.
        if (request.at("type") == "getCopyContext") {
            json::object selection{{"kind", "members"}, {"library", "MYLIB"}, {"sourceFile", "QRPGLESRC"},
                                   {"paths", json::array{}}, {"relativePaths", json::array{}}, {"host", "h"},
                                   {"user", "u"}, {"ticket", ticket}};
            return stand_in::reply_to(request, "copyContext", {{"ok", true}, {"selection", selection}});
        }
        json::object selection{{"library", "MYLIB"}, {"host", "h"}, {"user", "u"}};
        return stand_in::reply_to(request, "libraryCopyContext", {{"ok", true}, {"selection", selection}});
    });
    Recorder recorder;
    // The second path contains "/./" on purpose. The request checked below must name B.RPGLE
    // without it, so paths are normalised before they are sent.
    recorder.input = "[\"" + drive.path("MYLIB/QRPGLESRC/A.RPGLE") + "\",\"" + drive.path("MYLIB/QRPGLESRC/./B.RPGLE") + "\"]";
    ASSERT_EQ(outcome({"--save-to-file", "--mount-id", "1a2b", "--paths-stdin"}, recorder), "ok");
    ASSERT_EQ(outcome({"--copy-library", "--mount-id", "1A2B", "--path", drive.path("MYLIB")}, recorder), "ok");
    // Stops here if a link is missing, since the lines below index the list.
    ASSERT_EQ(recorder.links.size(), 2u);
    EXPECT_EQ(recorder.links[0], "quovanta://mount-export-selection/00001A2B/" + ticket);
    EXPECT_EQ(read_link(recorder.links[0]),
              parked(LibraryCopyLaunch{.zizirUr = 0x1A2B, .ticket = ticket, .operation = "export"}));
    // The path in this link is relative to the drive's root, so the library folder itself is just
    // "MYLIB".
    EXPECT_EQ(read_link(recorder.links[1]), parked(LibraryCopyLaunch{.zizirUr = 0x1A2B, .library = "MYLIB", .path = "MYLIB"}));
    const auto requests = drive.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string pid = std::to_string(::getpid());
    // Sorted keys make the request one fixed string, so an added, lost or renamed member shows up
    // at once. The identity was typed as 1a2b but is sent as 00001A2B, and the slashes of the
    // local paths have become backslashes, doubled here once by JSON and once by C++.
    EXPECT_EQ(*base::json::write_sorted(json::value(requests[0])),
              "{\"id\":\"selection-" + pid + "-1\",\"paths\":[\"MYLIB\\\\QRPGLESRC\\\\A.RPGLE\",\"MYLIB\\\\QRPGLESRC\\\\B.RPGLE\"],"
              "\"ticket\":null,\"type\":\"getCopyContext\",\"version\":1,\"zizirUr\":\"00001A2B\"}");
    EXPECT_EQ(requests[1].at("type").as_string(), "getLibraryCopyContext");
    EXPECT_EQ(requests[1].at("path").as_string(), "MYLIB");

    // A library selection is not copied as objects; a path off the drive
    // stops the run before the mount is asked.
    recorder.input = "[\"" + drive.path("MYLIB") + "\"]";
    // The first path is good and the second is off the drive. One bad path must stop the whole
    // run, not shorten the selection.
    EXPECT_EQ(outcome({"--copy-library", "--mount-id", "1A2B", "--path", drive.path("MYLIB"), "--path",
                       (drive.root() / "elsewhere").string()},
                      recorder),
              "The selected mount is unavailable");
    EXPECT_EQ(outcome({"--copy-objects", "--mount-id", "1A2C", "--path", drive.path("MYLIB")}, recorder),
              "Select items on one available mount");
    // Still the two requests from before: both refusals were decided without asking the mount.
    EXPECT_EQ(drive.requests().size(), 2u);
    // The mount answers this last run as usual and only the opener fails, so the error must come
    // from the hand-off step.
    recorder.link_opens = false;
    EXPECT_EQ(outcome({"--save-to-file", "--mount-id", "1A2B", "--paths-stdin"}, recorder),
              "Quovanta could not open the library-copy window. Check that Quovanta is installed.");
}

TEST(MountRequests, ActionListWithBuiltInsAndRepliesThatDoNotAnswer) {
    stand_in::Drive drive;
    // Atomic because the handler runs while this thread waits inside request_actions, so the two
    // are on different threads. The value is changed only between requests.
    std::atomic<int> variant{0};
    drive.serve([&](const json::object& request) -> std::optional<std::string> {
        json::object members{{"ok", true}, {"actions", json::array{}}, {"libraryCopy", true}, {"objectCopy", true},
                             {"saveToFile", true}, {"compileOutputVersion", 1}};
        // Each variant spoils one thing in an otherwise valid reply, so the error that comes back
        // can be tied to a single cause.
        switch (variant.load()) {
        case 0: return stand_in::reply_to(request, "actionsResult", members);
        case 1: {  // the identity in lower case
            auto text = stand_in::reply_to(request, "actionsResult", members);
            // Identities are compared as exact text: the same number written with small letters
            // counts as another mount. The replacement has the same eight characters, so nothing
            // else in the reply changes.
            text.replace(text.find("00001A2B"), 8, "00001a2b");
            return text;
        }
        case 2: return stand_in::reply_to(request, "captureResult", {{"ok", false}, {"output", ""}, {"error", "x"}});
        case 3: return stand_in::reply_to(request, "actionsResult", {{"ok", false}, {"error", ""}});
        case 4: return stand_in::reply_to(request, "actionsResult", {{"ok", false}});
        default: return std::nullopt;  // a mount that does not answer
        }
    });
    const auto member = drive.path("MYLIB/QRPGLESRC/A.RPGLE");
    auto list = actions::request_actions(member);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->mount_id, stand_in::kMountId);
    std::vector<std::string> ids, titles;
    for (const auto& a : list->actions) {
        ids.push_back(a.id);
        titles.push_back(a.title);
    }
    // The reply lists no actions of its own; these three come from its flags. Their order is the
    // client's, with saving first, and not the order in which the flags stand in the reply.
    EXPECT_EQ(ids, (std::vector<std::string>{"save-to-file", "copy-library", "copy-objects"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"Save to file\u2026", "Copy library\u2026", "Copy objects\u2026"}));
    EXPECT_EQ(drive.requests().at(0).at("path").as_string(), "MYLIB\\QRPGLESRC\\A.RPGLE");
    variant = 1;
    EXPECT_EQ(actions::request_actions(member).error(), "Mount response identity mismatch");
    variant = 2;
    EXPECT_EQ(actions::request_actions(member).error(), "Mount response identity mismatch");
    variant = 3;
    // An empty error text from the mount is passed on as it is. Only a reply without an error
    // member, the next variant, gets the client's default text.
    EXPECT_EQ(actions::request_actions(member).error(), "");
    variant = 4;
    EXPECT_EQ(actions::request_actions(member).error(), "Action lookup failed");
    variant = 5;
    // The short limit keeps the test quick. A request that timed out may still have reached the
    // mount, which is why the message says it was not retried: sending it again could run a
    // command twice.
    auto silent = actions::request_actions(member, 100ms);
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().starts_with("Mount request failed: ")) << silent.error();
    EXPECT_TRUE(silent.error().ends_with(". It was not retried; an accepted command may still be running."));
    EXPECT_EQ(actions::request_actions((drive.root() / "elsewhere").string()).error(),
              "The selection is not on an available VODUZO mount");
    // A drive that stalls while the path is resolved: the lookup still ends
    // at its limit, the resolution left to end on its own.
    {
        auto release = std::make_shared<std::promise<void>>();
        // The resolver gets its own copy of the shared future. It may still be waiting when
        // request_actions has returned, so it must not refer to anything that belongs to this
        // call.
        std::shared_future<void> released = release->get_future().share();
        auto stalled = actions::request_actions(member, 100ms, [released](std::string_view) {
            released.wait();
            return std::optional<actions::VolumeLocation>();
        });
        // Released before the check, so the resolver left behind can end whatever the comparison
        // gives.
        release->set_value();
        EXPECT_EQ(stalled.error(), "The drive did not answer the action lookup within 100 ms");
    }
    // Ids advance per request and name this process.
    const auto requests = drive.requests();
    ASSERT_GE(requests.size(), 2u);
    // Replies are matched to requests by id, so two requests from one process must not share one.
    EXPECT_NE(requests[0].at("id"), requests[1].at("id"));
    EXPECT_TRUE(std::string(requests[0].at("id").as_string()).starts_with("shell-" + std::to_string(::getpid()) + "-"));
}

TEST(MountRequests, RepliesTheClientRefuses) {
    // The smallest reply that is accepted, as the first row shows. The other rows append members
    // to it, so each refusal is due to what was added.
    const std::string envelope = R"("version":1,"zizirUr":"00001A2B","id":"i","type":"actionsResult","ok":true)";
    struct Case {
        std::string members;
        bool valid;
    };
    // Null is accepted for returnCode, error and config, but not for output. An action needs its
    // args even when there are none, and an unknown kind or field type refuses the whole reply.
    // 2147483648 is one more than a 32-bit signed integer holds, and a repeated key is an error
    // even where the second value would be usable.
    const Case cases[] = {
        {"", true},
        {R"(,"debugProgram":{"x":[1,2]},"mountPaths":null)", true},
        {R"(,"returnCode":null,"error":null,"config":null)", true},
        {R"(,"output":null)", false},
        {R"(,"actions":[{"id":"a","revision":"r","title":"t"}])", false},  // no args
        {R"(,"actions":[{"id":"a","revision":"r","title":"t","args":[],"kind":"other"}])", false},
        {R"(,"actions":[{"id":"a","revision":"r","title":"t","args":[{"name":"n","title":"n","required":true,"value":"","readOnly":false,"type":"date"}]}])", false},
        {R"(,"returnCode":2147483648)", false},
        {R"(,"ok":false)", false},  // a key twice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // Blank characters and a line end after the object are part of what is accepted. The last
        // check of this test shows that any other trailing text is not.
        auto reply = actions::read_response("{" + envelope + c.members + "} \r\n");
        EXPECT_EQ(reply.has_value(), c.valid) << (reply ? "" : reply.error());
    }
    auto reply = actions::read_response(
        "{" + envelope + R"(,"actions":[{"id":"a","revision":"r","title":"t","args":[]}]})");
    ASSERT_TRUE(reply);
    // An action without a kind is taken as a command, and one without a prompt member as
    // prompting, so a reply that leaves it out leads to a form and not to a command that starts by
    // itself.
    EXPECT_EQ(reply->actions.at(0).kind, actions::ActionKind::Command);
    EXPECT_TRUE(reply->actions.at(0).prompt);
    EXPECT_FALSE(actions::read_response("{" + envelope + "} x"));
}

TEST(ConfiguredActions, LoadChecksTheActionAndLabelsItsFields) {
    stand_in::Drive drive;
    const std::string rev(64, 'b');
    // Read by the handler's thread and changed by the test between two loads.
    std::atomic<bool> catalogue_has_it{true};
    drive.serve([&](const json::object& request) -> std::optional<std::string> {
        // Loading takes two requests: the action list gives the fields and their values, and the
        // command catalogue gives the command text from which the labels are made.
        if (request.at("type") == "getActions") {
            json::array args{argument_json("LIB", "LIB", true, "MYLIB"), argument_json("OBJ", "OBJ", true, "X"),
                             argument_json("TYPE", "Object type", true, "*PGM"),
                             argument_json("NAME", "NAME", false, "")};
            return stand_in::reply_to(request, "actionsResult",
                                      {{"ok", true}, {"actions", json::array{action_json("dspobjd", rev, true, args)}}});
        }
        json::array commands;
        // The text writes "&obj" in small letters while the field is named OBJ, and LIB and OBJ
        // share one keyword. Without this entry the action is still listed but has no command
        // text, which is the case tested last.
        if (catalogue_has_it)
            commands.push_back(json::object{{"id", "dspobjd"}, {"cmd", "DSPOBJD OBJ(&LIB/&obj) OBJTYPE(&TYPE) TEXT('&NAMEX')"},
                                            {"compile", false}});
        return stand_in::reply_to(request, "commandsConfigResult",
                                  {{"ok", true}, {"config", json::object{{"version", 1}, {"commands", commands}}}});
    });
    const auto member = drive.path("MYLIB/QRPGLESRC/A.RPGLE");
    auto loaded = actions::load_configured_action(stand_in::kMountId, "dspobjd", rev, member);
    ASSERT_TRUE(loaded) << loaded.error();
    std::vector<std::string> titles;
    for (const auto& a : loaded->action.args) titles.push_back(a.title);
    // &NAMEX is another variable than NAME; a title unlike its name stays.
    EXPECT_EQ(titles, (std::vector<std::string>{"OBJ(LIB)", "OBJ(OBJ)", "Object type", "NAME"}));
    EXPECT_EQ(loaded->relative_path, "MYLIB\\QRPGLESRC\\A.RPGLE");
    // The same letters in upper case are another revision, because revisions are compared as exact
    // text. The caller is told that the command is gone, not that its revision is wrong.
    EXPECT_EQ(actions::load_configured_action(stand_in::kMountId, "dspobjd", std::string(64, 'B'), member).error(),
              "This command is no longer available");
    EXPECT_EQ(actions::load_configured_action(0x1A2C, "dspobjd", rev, member).error(),
              "The selected mount changed; reopen the action");
    catalogue_has_it = false;
    EXPECT_EQ(actions::load_configured_action(stand_in::kMountId, "dspobjd", rev, member).error(),
              "This command is no longer configured");
}

TEST(ConfiguredActions, RunSendsTheValuesAndShowsTheCleanedOutput) {
    stand_in::Drive drive;
    const std::string rev(64, 'c');
    drive.serve([&](const json::object& request) -> std::optional<std::string> {
        // The reply mixes all sources of the shown text: output with a routine line in it, a blank
        // message, a message of normal end, a warning, a return code and an error.
        return stand_in::reply_to(request, "captureResult",
                                  {{"ok", false},
                                   {"output", "a\r\nCPD4090: routine\nb\n"},
                                   {"messages", json::array{"", "QSH0005: Command ended normally with exit status 0."}},
                                   {"warnings", json::array{"w1"}},
                                   {"returnCode", 4},
                                   {"error", "boom"}});
    });
    const auto member = drive.path("MYLIB/QRPGLESRC/A.RPGLE");
    const auto result = actions::run_configured_action(stand_in::kMountId, "crt", rev, member,
                                                       {{"LIB", "MYLIB"}, {"TEXT", "It's"}});
    // The CPD4090 line, the blank message and the normal-end message drop out, which leaves a, b
    // and the warning w1, joined with CRLF. The error text then closes the output, and return code
    // 4 goes unmentioned because an error text was given. The first flag is false because the
    // mount did answer; the last marks a command that ran and failed.
    EXPECT_EQ(result, (actions::RunResult{false, "a\r\nb\r\nw1\r\nCommand failed: boom", true}));
    EXPECT_EQ(*base::json::write_sorted(json::value(drive.requests().at(0).at("values"))),
              R"({"LIB":"MYLIB","TEXT":"It's"})");
    EXPECT_EQ(drive.requests().at(0).at("revision").as_string(), rev.c_str());
    // Here the first flag is true: the path is on no drive, so no command ran and the text is the
    // client's own error.
    EXPECT_EQ(actions::run_configured_action(stand_in::kMountId, "crt", rev, (drive.root() / "elsewhere").string(), {}),
              (actions::RunResult{true, "The selected mount is unavailable"}));
}

TEST(ConfiguredActions, RunTexts) {
    // Sets only the members these texts depend on and leaves the rest of the response at its
    // defaults.
    auto reply = [](bool ok, std::string output, std::optional<int> code, std::optional<std::string> error) {
        actions::Response r;
        r.ok = ok;
        r.output = std::move(output);
        r.return_code = code;
        r.error = std::move(error);
        return r;
    };
    // A return code of 0 counts as success, and empty output is replaced by a sentence so that the
    // view is not left blank.
    EXPECT_EQ(actions::run_text(reply(true, "", 0, std::nullopt)), "Command completed without output.");
    // The line break before the failure stays even when there is no output to separate it from.
    EXPECT_EQ(actions::run_text(reply(false, "", std::nullopt, "boom")), "\r\nCommand failed: boom");
    // A return code other than 0 is a failure even though the reply says ok, and the code is named
    // because there is no error text to show.
    EXPECT_EQ(actions::run_text(reply(true, "x", 4, std::nullopt)), "x\r\nCommand failed: remote return code 4");
    EXPECT_EQ(actions::clean_output("a\nCPD4090: x\nb"), "a\r\nb");
    // Only the normal end with status 0 is routine. The same sentence with status 1 tells the user
    // something and stays, less its final line break.
    EXPECT_EQ(actions::clean_output("QSH0005: Command ended normally with exit status 1.\n"),
              "QSH0005: Command ended normally with exit status 1.");
    EXPECT_EQ(actions::clean_output("  CPD4090:\r\n"), "");
    EXPECT_EQ(actions::clean_output(""), "");
}

TEST(ConfiguredActions, KeywordOfAVariable) {
    struct Case {
        std::string cmd, name;
        std::optional<std::string> keyword;
    };
    // The nearest open bracket need not be the right one: in MODULE((&A)) the inner bracket has no
    // word before it, so the outer keyword counts. Brackets inside quotes are ignored, and a
    // doubled quote does not end the string, so in P('It''s (' &A) the only open bracket is P's. A
    // variable outside all brackets is called "Parameter", and &OBJX is not &OBJ.
    const Case cases[] = {
        {"DSPOBJD OBJ(&LIB/&OBJ) OBJTYPE(&TYPE)", "TYPE", "OBJTYPE"},
        {"CALL &NAME", "NAME", "Parameter"},
        {"CRTPGM MODULE((&A))", "A", "MODULE"},
        {"X PGM(&obj)", "OBJ", "PGM"},
        {"X PGM(&OBJX)", "OBJ", std::nullopt},
        {"SNDMSG MSG('(&N)')", "N", "MSG"},
        {"X KW  (&A)", "A", "KW"},
        {"X P('It''s (' &A)", "A", "P"},
    };
    for (const auto& c : cases) EXPECT_EQ(actions::keyword_of_variable(c.cmd, c.name), c.keyword) << c.cmd;
}

// ------------------------------------------------------- command window

actions::ConfiguredAction configured(bool prompt, std::vector<command_form::Argument> args, std::string cmd) {
    // An action as the loader would return it, with fixed id and title. The tests vary only what
    // decides whether it may run: the prompt flag, the fields and the command text.
    actions::ConfiguredAction a;
    a.action.id = "crt";
    a.action.title = "Create program";
    a.action.prompt = prompt;
    a.action.args = std::move(args);
    a.cmd = std::move(cmd);
    return a;
}

command_form::Argument argument(std::string name, bool required, std::string value,
                                command_form::ArgumentType type = command_form::ArgumentType::Text,
                                std::vector<std::string> options = {}) {
    command_form::Argument a;
    // The title equals the name here, so messages such as "PGM is required" show the name the test
    // passed in.
    a.name = a.title = std::move(name);
    a.required = required;
    a.value = std::move(value);
    a.type = type;
    a.options = std::move(options);
    return a;
}

// Walks one window through its states in order: loading, ready, running, finished, saving and
// ready again. Each step depends on the one before, so a call moved or left out changes what the
// later checks see.
TEST(CommandWindow, FromLoadingThroughARunToTheSavedOutput) {
    // Until an action is loaded, the caption can show only the file's name; afterwards it shows
    // the action's title.
    viewer::CommandWindowModel w("/drive/MYLIB/QRPGLESRC/ORDERS.RPGLE");
    EXPECT_EQ(w.caption(), "ZID i by Quovanta \u2014 ORDERS.RPGLE");
    EXPECT_EQ(w.status(), "Loading action\u2026");
    EXPECT_FALSE(w.run_enabled());
    // PGM is required but preset with X, and TEXT is empty but optional, so nothing is missing.
    // With the prompt flag off, that is what allows the run without a click.
    w.loaded(configured(false, {argument("PGM", true, "X"), argument("TEXT", false, "")}, "CRTPGM PGM(&PGM) TEXT(&TEXT)"));
    EXPECT_EQ(w.caption(), "ZID i by Quovanta \u2014 Create program");
    EXPECT_EQ(w.status(), "Review the fields, then click Run.");
    EXPECT_FALSE(w.form_shown());
    // Values are given by position, first PGM and then TEXT. A value with a blank in it is quoted,
    // and an empty one becomes a pair of quotes so that its keyword is not left without a value.
    EXPECT_EQ(w.preview({"MY PGM", std::string("")}), "CRTPGM PGM('MY PGM') TEXT('')");
    ASSERT_TRUE(w.take_auto_run()) << "complete presets run at once";
    // The permission to run by itself is handed out once. Asking again gives false, so a caller
    // that polls cannot start the command twice.
    EXPECT_FALSE(w.take_auto_run());

    // A required value left blank: nothing runs, the output view says so.
    EXPECT_FALSE(w.run({std::string(" \u3000"), std::string("")}));
    EXPECT_EQ(w.output_view(), "PGM is required");
    // The third value has no field and is dropped: the request pairs values with fields by
    // position and stops at the last field.
    auto request = w.run({std::string("A"), std::string("t"), std::string("ignored")});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->values, (command_form::Values{{"PGM", "A"}, {"TEXT", "t"}}));
    EXPECT_TRUE(w.running());
    EXPECT_FALSE(w.run({std::string("A"), std::string("t")})) << "one run at a time";
    // Closing is refused while a run is under way, since its result still has to come back to this
    // window.
    EXPECT_FALSE(w.close());
    EXPECT_FALSE(w.copy_enabled());
    EXPECT_EQ(std::string(w.run_label()), "Running\u2026");

    // With the first flag set, the text is a bare error, and the window puts "Command failed: "
    // before it. A failure on the host arrives with that phrase already in its text and must not
    // get it twice.
    w.run_finished({true, "Mount request failed: x"});
    EXPECT_EQ(w.output_text(), "Command failed: Mount request failed: x");
    EXPECT_EQ(w.status(), "Command failed. Output is ready to copy or download.");
    EXPECT_TRUE(w.copy_enabled());
    EXPECT_TRUE(w.download_enabled());
    // While the output is being saved, a new run and closing are both blocked, so the text cannot
    // be replaced or the window lost halfway.
    ASSERT_TRUE(w.start_save());
    EXPECT_FALSE(w.start_save()) << "one save at a time";
    EXPECT_FALSE(w.run_enabled());
    EXPECT_FALSE(w.close_enabled());
    // A failed save ends the saving state just as a good one would; only the status line tells of
    // it, and running is allowed again.
    w.saved(std::string("Permission denied (os error 13)"));
    EXPECT_EQ(w.status(), "Could not save output: Permission denied (os error 13)");
    EXPECT_TRUE(w.run_enabled());
    ASSERT_TRUE(w.run({std::string("A"), std::string("t")}));
    w.run_finished({false, "done"});
    EXPECT_EQ(w.status(), "Finished. Output is ready to copy or download.");
    // A command that ran and failed on the host keeps its run text as it is,
    // and the status says it failed.
    ASSERT_TRUE(w.run({std::string("A"), std::string("t")}));
    w.run_finished({false, "out\r\nCommand failed: CPD0084", true});
    EXPECT_EQ(w.output_text(), "out\r\nCommand failed: CPD0084");
    EXPECT_EQ(w.status(), "Command failed. Output is ready to copy or download.");
    EXPECT_TRUE(w.close());
}

TEST(CommandWindow, ActionsThatWaitForTheUser) {
    struct Case {
        bool prompt;
        std::vector<command_form::Argument> args;
        std::string cmd;
        bool auto_run, can_run;
    };
    using T = command_form::ArgumentType;
    // Four rows may run but not by themselves: the action prompts, a required field is empty, the
    // preset *NO is not among the options, or 1e999 is beyond what a double can hold. An action
    // without fields has nothing to ask and runs at once. The open quote in the last row leaves a
    // command that cannot be previewed, so it may not run at all.
    const Case cases[] = {
        {true, {argument("PGM", true, "X")}, "CRTPGM PGM(&PGM)", false, true},
        {false, {argument("PGM", true, "")}, "CRTPGM PGM(&PGM)", false, true},
        {false, {argument("OPT", false, "*NO", T::Select, {"*YES"})}, "X OPT(&OPT)", false, true},
        {false, {argument("N", false, "1e999", T::Number)}, "X N(&N)", false, true},
        {false, {}, "X", true, true},
        {false, {}, "X A('", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        viewer::CommandWindowModel w("/d/x");
        w.loaded(configured(c.prompt, c.args, c.cmd));
        EXPECT_EQ(w.take_auto_run(), c.auto_run);
        EXPECT_EQ(w.can_run(), c.can_run);
        EXPECT_EQ(w.form_shown(), c.prompt);
        if (!c.can_run) {
            EXPECT_EQ(w.status(), "Command preview unavailable. Reopen the action.");
            EXPECT_EQ(w.preview({}), "Preview unavailable: Command preview unavailable");
        }
    }
    viewer::CommandWindowModel w("/d/x");
    w.loaded(configured(true, {argument("OPT", true, "*NO", T::Select, {"*YES", "*NO"})}, "X OPT(&OPT)"));
    // An empty optional means that no option is chosen, which is not the same as an empty text.
    // The preview calls it a missing argument, while the run refuses it as a required field.
    EXPECT_EQ(w.preview({std::nullopt}), "Preview unavailable: Missing argument OPT");
    EXPECT_FALSE(w.run({std::nullopt}));
    EXPECT_EQ(w.output_view(), "OPT is required");
    // The failure replaces an action that had already been loaded: status and command text no
    // longer show anything of it.
    w.load_failed("This command is no longer available");
    EXPECT_EQ(w.status(), "Could not load the action.");
    EXPECT_EQ(w.command_text(), "Command unavailable");
}

TEST(CommandWindow, FormRowsAndSizes) {
    using Rows = std::vector<int>;
    // The numbers are row indices, with at most two fields to a row. Neighbours with the same
    // keyword belong together, so A(X) stays alone in row 0 and does not split the two B fields.
    EXPECT_EQ(viewer::form_rows({"A(X)", "B(X)", "B(Y)", "C(X)", "C(Y)"}), (Rows{0, 1, 1, 2, 2}));
    // Plain titles have no keyword to keep together and simply fill the rows two by two, the fifth
    // standing alone.
    EXPECT_EQ(viewer::form_rows({"a", "b", "c", "d", "e"}), (Rows{0, 0, 1, 1, 2}));
    EXPECT_EQ(viewer::form_rows({"OBJ(LIB)", "OBJ(OBJ)", "OBJTYPE(TYPE)"}), (Rows{0, 0, 1}));
    EXPECT_EQ(viewer::form_rows({"P(1)", "P(X)", "P(Y)"}), (Rows{0, 1, 1}));  // "1" is no letter
    // A shown form of ten fields needs 810, while three fields fall back to the floor of 480. A
    // hidden form takes no room, so its number of fields does not matter.
    EXPECT_EQ(viewer::min_height(true, 10), 810);
    EXPECT_EQ(viewer::min_height(true, 3), 480);
    EXPECT_EQ(viewer::min_height(false, 10), 480);
    // Only the last extension is cut, and a dot at the start of the name does not begin one. A
    // path without a name still gives a usable file name, and a byte that is not UTF-8 turns into
    // U+FFFD.
    EXPECT_EQ(viewer::default_output_name("/d/ORDERS.RPGLE"), "ORDERS-output.txt");
    EXPECT_EQ(viewer::default_output_name("/d/archive.tar.gz"), "archive.tar-output.txt");
    EXPECT_EQ(viewer::default_output_name("/d/.profile"), ".profile-output.txt");
    EXPECT_EQ(viewer::default_output_name("/"), "-output.txt");
    EXPECT_EQ(viewer::default_output_name("/d/caf\xe9.txt"), "caf\uFFFD-output.txt");
}

TEST(CommandWindow, ScrollBarGeometry) {
    // 1000 lines of 10 px, a page of 100 px, on a bar of 100 px.
    const viewer::ScrollState tall{0, 9999, 100, 0};
    // In proportion the thumb would be 100 * 100 / 10000 = 1 px, too small to grab, so the minimum
    // of 28 applies. That leaves 100 - 28 = 72 px of travel, which is the offset at position 9900.
    EXPECT_EQ(viewer::thumb_geometry(100, tall), (viewer::Thumb{28, 0}));
    EXPECT_EQ(viewer::thumb_geometry(100, {0, 9999, 100, 9900}), (viewer::Thumb{28, 72}));
    EXPECT_EQ(viewer::thumb_geometry(20, tall).length, 20) << "never longer than the bar";
    // Here the true proportion is large enough: 400 * 100 / 200 = 200 px.
    EXPECT_EQ(viewer::thumb_geometry(400, {0, 199, 100, 0}), (viewer::Thumb{200, 0}));
    // At 5000 the thumb starts near 36 px, so a click at 10 is above it and goes back one page, to
    // 4900.
    EXPECT_EQ(viewer::track_click_position(100, {0, 9999, 100, 5000}, 10), 4900);
    // At 9850 the offset is 9850 * 72 / 9900 = 71.6, cut to 71, so the thumb ends just before
    // pixel 99 and the click there is below it. One page on would be 9950, which is held at 9900.
    EXPECT_EQ(viewer::track_click_position(100, {0, 9999, 100, 9850}, 99), 9900);
    // Pixel 5 lies on the thumb itself, which covers 0 to 27, so it is no click on the track and
    // there is no new position.
    EXPECT_EQ(viewer::track_click_position(100, tall, 5), std::nullopt);
    // Dragging the thumb to the end of the track reaches the last page.
    EXPECT_EQ(viewer::drag_position(100, tall, 10, 0, 10 + 72), 9900);
    // The pointer went down at 10, so 500 is far beyond the 72 px of travel, and the result is
    // held at the last page.
    EXPECT_EQ(viewer::drag_position(100, tall, 10, 0, 500), 9900);
    // The range 0 to 99 is 100 px and fits the page exactly, so no bar is needed. One pixel more
    // calls for it, unless the first argument says that there is to be none.
    EXPECT_FALSE(viewer::needs_bar(true, {0, 99, 100, 0}));
    EXPECT_TRUE(viewer::needs_bar(true, {0, 100, 100, 0}));
    EXPECT_FALSE(viewer::needs_bar(false, tall));
}

// ------------------------------------------------------------------ theme

TEST(Theme, FilesAndTheirColours) {
    struct Case {
        std::string file;
        std::optional<viewer::Colour> background, surface, accent;
    };
    // A colour that cannot be read, such as one with three or seven digits, falls back to the
    // default, but a value that is not a string refuses the whole file. Among the variables a
    // repeated key takes its later value, while a repeated mode is an error. The mode is matched
    // by case, and the version must be present and 1. A surface that is not given follows the
    // background.
    const Case cases[] = {
        {R"({"version":1,"mode":"light","variables":{}})", 0xFFFFFF, 0xFFFFFF, 0x2490FF},
        {R"({"version":1,"mode":"dark","variables":{"--quovanta-background":" #102030\t"}})", 0x102030, 0x102030,
         0x2490FF},
        {R"({"version":1,"mode":"dark","variables":{"--quovanta-accent":"#2490ff","--quovanta-surface":"#249"}})",
         0x26292C, 0x26292C, 0x2490FF},
        {R"({"version":1,"mode":"dark","variables":{"--quovanta-accent":"2490FF0"}})", 0x26292C, 0x26292C, 0x2490FF},
        {R"({"version":1,"mode":"dark","variables":{"--quovanta-accent":"#+12345"}})", 0x26292C, 0x26292C, 0x12345},
        {R"({"version":1,"mode":"dark","variables":{"--quovanta-accent":"#000001","--quovanta-accent":"#000002"}})",
         0x26292C, 0x26292C, 0x000002},
        {R"([1,"light"])", 0xFFFFFF, 0xFFFFFF, 0x2490FF},
        {R"({"version":1,"mode":"Dark"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"version":2,"mode":"dark"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"version":1,"mode":"dark","variables":{"--quovanta-accent":1}})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"version":1,"mode":"dark","mode":"light"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"mode":"dark"})", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto theme = viewer::parse_theme_file(c.file, 1);
        // An empty background in the table marks a file that must be refused. The test leaves such
        // a row before it would read colours that do not exist.
        ASSERT_EQ(theme.has_value(), c.background.has_value());
        if (!theme) continue;
        EXPECT_EQ(theme->background, *c.background);
        EXPECT_EQ(theme->surface, *c.surface);
        EXPECT_EQ(theme->accent, *c.accent);
    }
    std::string padded = R"({"version":1,"mode":"light"})";
    // Blanks after the value keep the JSON valid, so the two checks differ by one byte and nothing
    // else: the exact limit is accepted and one more is not.
    padded += std::string(viewer::kMaxThemeFileBytes - padded.size(), ' ');
    EXPECT_TRUE(viewer::parse_theme_file(padded, 1));
    EXPECT_FALSE(viewer::parse_theme_file(padded + " ", 1));
}

TEST(Theme, AnOpenWindowFollowsTheFileByItsModificationTime) {
    stand_in::Drive scratch;
    const auto path = (scratch.root() / "command-window-theme.json").string();
    // The time is set by hand because two quick writes could otherwise get the same or an
    // unpredictable one, and the time is what this test is about.
    auto write = [&](const std::string& text, std::int64_t seconds) {
        // The stream is a temporary, so the file is written and closed when this statement ends.
        // Setting the time must come after that, or the write would replace it.
        std::ofstream(path, std::ios::trunc) << text;
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    auto theme = viewer::initial_theme(path);
    EXPECT_EQ(theme, viewer::Theme{}) << "no file: the dark colours";
    write(R"({"version":1,"mode":"light"})", 1000);
    // The file did not exist when the theme was first read, so its appearance counts as a change.
    EXPECT_TRUE(viewer::reload_theme_if_changed(theme, path));
    EXPECT_EQ(theme.background, 0xFFFFFFu);
    EXPECT_FALSE(viewer::reload_theme_if_changed(theme, path));
    write(R"({"version":1,"mode":"dark"})", 1000);
    EXPECT_FALSE(viewer::reload_theme_if_changed(theme, path)) << "the same time: not noticed";
    // The new time makes the file worth reading, but what it holds cannot be parsed. The window
    // then keeps the light colours and does not fall back to the defaults.
    write("{broken", 2000);
    EXPECT_FALSE(viewer::reload_theme_if_changed(theme, path));
    EXPECT_EQ(theme.background, 0xFFFFFFu);
    std::filesystem::remove(path);
    EXPECT_FALSE(viewer::reload_theme_if_changed(theme, path)) << "a deleted file keeps the colours";
    // With XDG_DATA_HOME pointing at the scratch folder, the expected path can be written out in
    // full and does not depend on the user's home.
    scratch.save_env("XDG_DATA_HOME", scratch.root().string());
    EXPECT_EQ(viewer::theme_file_path(),
              (scratch.root() / "Quovanta/application-data/dev.quovanta.mount/command-window-theme.json").string());
}

// ------------------------------------------------------- the program

struct Finished {
    // Minus one is no exit status a process can return, so a result that was never filled in
    // cannot pass for success.
    int status = -1;
    std::string err;
};

// Runs quovanta-command without a display, `input` on its standard input.
Finished run_program(const std::vector<std::string>& args, const std::string& input,
                     const std::vector<std::string>& extra_env) {
    // The program's own path comes first, as argv[0]; the arguments under test follow it.
    std::vector<std::string> argv{base::testing::build_path(QUOVANTA_COMMAND_BINARY)};
    argv.insert(argv.end(), args.begin(), args.end());
    program_child::Child child(argv, {.add_env = extra_env, .drop_env = {"DISPLAY", "WAYLAND_DISPLAY"}, .input = input});
    // Waits for the program to end before its error text is read, so that the text is complete.
    const int status = child.finish();
    return {status, child.err()};
}

TEST(Program, HandsOffThroughTheOpenerAndEndsWithOneAfterAnError) {
    stand_in::Drive drive;
    const std::string ticket(32, 'd');
    drive.serve([&](const json::object& request) -> std::optional<std::string> {
        json::object selection{{"kind", "objects"}, {"library", "MYLIB"}, {"paths", json::array{}},
                               {"relativePaths", json::array{}}, {"host", "h"}, {"user", "u"}, {"ticket", ticket}};
        return stand_in::reply_to(request, "copyContext", {{"ok", true}, {"selection", selection}});
    });
    const auto log = (drive.root() / "opened").string();
    // Both settings go through the environment because the program runs as its own process: one
    // names the stub to start in place of the real opener, the other the file where the stub
    // writes the links it is given.
    const std::vector<std::string> opener{"YVO_OPENER=" + base::testing::build_path(OPENER_STUB_BINARY),
                                          "OPENER_STUB_LOG=" + log};
    const auto package = (drive.root() / "elsewhere" / "orders.savfx").string();
    // The file has to exist, since a package that is no longer a file is refused. Two bytes are
    // enough for the hand-off to succeed.
    std::ofstream(package) << "PK";

    auto restored = run_program({"--open-save-package", "--path", package}, "", opener);
    EXPECT_EQ(restored.status, 0) << restored.err;
    auto copied = run_program({"--copy-objects", "--mount-id", "1A2B", "--paths-stdin"},
                              "[\"" + drive.path("MYLIB/A.PGM") + "\"]\n", opener);
    EXPECT_EQ(copied.status, 0) << copied.err;
    const auto lines = base::testing::read_file(log);
    // The stub adds one line per link, in the order of the two runs above, so the text up to the
    // first line break is the package's link.
    const auto first = lines.substr(0, lines.find('\n'));
    EXPECT_EQ(read_link(first), parked(SavePackageLaunch{package}));
    EXPECT_EQ(lines.substr(first.size() + 1), "quovanta://mount-copy-selection/00001A2B/" + ticket + "\n");
    // Taking off 2 removes the line breaks after the first and the second link, because the reader
    // expects the bare link.
    EXPECT_EQ(read_link(lines.substr(first.size() + 1, lines.size() - first.size() - 2)),
              parked(LibraryCopyLaunch{.zizirUr = 0x1A2B, .ticket = ticket}));

    auto missing = run_program({}, "", opener);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Missing action\n");
    // /bin/false starts but ends with a failure, so the program must look at how the opener ended
    // and not merely at whether it could be started.
    auto refused = run_program({"--open-save-package", "--path", package},
                               "", {"YVO_OPENER=/bin/false"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Quovanta could not open the restore window. Check that Quovanta is installed.\n");
}

}  // namespace
