// The installed applications' program and terminal commands as the shell's
// pages call them through the dispatch: who may call, what each permission
// opens, a request read before the permission is looked at, and the events
// of a program and of a terminal reaching the shell's view.

#include "desktop_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace quovanta::testing {
namespace process_commands {

namespace stdfs = std::filesystem;
using platform::webview::Answer;


}  // namespace process_commands
}  // namespace quovanta::testing

// Answers shown as their text in failures.
namespace std {
// GoogleTest looks for PrintTo by the argument's own namespace. An answer is a std::expected, so
// the overload has to sit in std. It is declared ahead of the tests so that their comparisons find
// it rather than falling back to a dump of bytes.
inline void PrintTo(const expected<string, string>& answer, ostream* out);
}  // namespace std

namespace quovanta::testing {
namespace process_commands {

// Gives a refusal the same type as a successful answer, so a table row can hold either and one
// equality check covers both outcome and text.
Answer refused(std::string text) { return std::unexpected(std::move(text)); }

// The desktop with a tools application (programs and terminals) and one
// that holds neither permission, sharing one package.
struct ProcessDesktop {
    // Registers three applications over one folder, so a difference between their answers comes
    // from the permissions and not from the files. Only the id and the permission list vary
    // between the packages.
    ProcessDesktop() {
        main_dir = desktop.home / "apps" / "tools" / "dist";
        stdfs::create_directories(main_dir);
        application::RegisteredPackages packages;
        // The package root is the parent of the main directory, so for all three the root is
        // apps/tools and the main directory apps/tools/dist. The id serves as the name too.
        const auto add = [&](std::string id, std::vector<std::string> permissions) {
            packages.emplace(id, application::RegisteredApplicationPackage{
                                     .name = id, .root = main_dir.parent_path(), .main_directory = main_dir,
                                     .permissions = std::move(permissions)});
        };
        add("tools", {"process:run", "terminal:open"});
        // The capital P is deliberate: permission names must match exactly, so "Process:run" does
        // not open process:run, and the tests expect this application to be refused.
        add("bare", {"Process:run", "fs:readWrite"});
        // Used by the dialog test, where "tools" plays the application without the permission.
        add("picker", {"dialog:open"});
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_TRUE(desktop.app.services().registry.replace_all(std::move(packages)));
        // The script prints its first argument after "hello:" with no newline, so the argument
        // "ev" gives exactly the eight bytes of "hello:ev". The temporary stream is closed at the
        // end of this statement, so the text is on disk before the mode is changed and before a
        // test starts the script.
        std::ofstream(main_dir / "hello") << "#!/bin/sh\nprintf 'hello:%s' \"$1\"\n";
        ::chmod((main_dir / "hello").c_str(), 0755);
    }
    // Runs before the members are destroyed, so the runtime and both services still exist while
    // each stop is waited for. A test that fails half way therefore does not leave its shell or
    // program to outlive the desktop.
    ~ProcessDesktop() {
        desktop.runtime.block_on(desktop.app.services().terminals->stop_all_terminals());
        desktop.runtime.block_on(desktop.app.services().processes->stop_all());
    }
    // Puts the view last with "main" as its default, since most calls come from the shell's view;
    // a test names another view only to see it refused.
    Answer call(const std::string& command, const std::string& args, const std::string& view = "main") {
        return desktop.call(view, command, args);
    }
    // Pumps the UI thread until an event of `name` whose payload holds
    // `text` reached the shell's view.
    bool event_seen(std::string_view name, std::string_view text) {
        // The whole record is searched again on each round, so an event that came before this call
        // counts as well. The text is matched as a plain substring of the payload, which makes key
        // order and spacing part of what is expected.
        return desktop.pump_until([&] {
            for (const auto& e : desktop.shell.events())
                if (e.event == name && e.webview_label == "main" && e.payload_json.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }
    // The bytes of every "data" event of the terminals so far, in order.
    std::string terminal_output() const {
        // Rebuilt from the full record at each call, so output split over several events is joined
        // before a test searches it.
        std::string out;
        for (const auto& e : desktop.shell.events()) {
            // Terminals are not told apart here. The bytes of two open terminals would be mixed,
            // so a test that uses this should keep to one.
            if (e.event != "application://terminal") continue;
            const auto value = boost::json::parse(e.payload_json);
            // An exit event carries null as its data, so only arrays are read. Each number is one
            // byte: [52,50] adds "42". A payload without the key would throw from at().
            if (const auto& data = value.at("data"); data.is_array())
                for (const auto& byte : data.as_array()) out.push_back(char(byte.as_int64()));
        }
        return out;
    }
    Desktop desktop;
    // Where the script "hello" lies, and the main directory of all three packages. It is filled in
    // the constructor because it depends on the desktop's home folder.
    stdfs::path main_dir;
};

// The rows pin the order of the checks. From "splash" a caller without the permission hears about
// the view, so the view is judged first. From "main" a malformed request is reported even when the
// permission is missing, so reading comes second, the permission third, and the checks on file,
// environment and mode last.
TEST(SdkProcessCommands, EachFamilyNeedsItsPermissionAndOnlyTheShellNamesTheApplication) {
    ProcessDesktop sdk;
    // Well formed and naming the application without the permission, so the same text shows the
    // permission refusal from "main" and the view refusal from "splash".
    const std::string run_hello = R"({"applicationId":"bare","request":{"file":"hello"}})";
    // Holds all the fields a start needs, leaving the permission as the one thing to refuse. A
    // later row drops cols to reach the reading error instead.
    const std::string terminal = R"({"applicationId":"bare","request":{"terminalKey":"k","cols":80,"rows":24}})";
    // One call and its exact answer. Some rows show reading rules: "args" and "arguments" fill the
    // same field, so giving both is a duplicate; a request may also be a list of file, arguments
    // and environment; and 256 is one past the largest byte. An unknown process id reads as not
    // owned, while an unknown terminal id reads as no longer running.
    struct Row {
        std::string view, command, args;
        Answer answer;
    } rows[] = {
        {"main", "application_process_run", run_hello, refused("application bare does not have permission process:run")},
        {"main", "application_process_capture", run_hello, refused("application bare does not have permission process:run")},
        {"main", "application_terminal_start", terminal, refused("application bare does not have permission terminal:open")},
        {"splash", "application_process_run", run_hello,
         refused("application_process_run is only available to applications running in the shell")},
        {"splash", "application_terminal_stop", R"({"applicationId":"tools","terminalId":1})",
         refused("application_terminal_stop is only available to applications running in the shell")},
        // A malformed request is told so before the permission is looked at.
        {"main", "application_process_run", R"({"applicationId":"bare","request":{"args":[]}})",
         refused("invalid args `request` for command `application_process_run`: missing field `file`")},
        {"main", "application_process_run", R"({"applicationId":"tools","request":{"file":"hello","args":[],"arguments":[]}})",
         refused("invalid args `request` for command `application_process_run`: duplicate field `args`")},
        {"main", "application_terminal_start", R"({"applicationId":"bare","request":{"terminalKey":"k","rows":24}})",
         refused("invalid args `request` for command `application_terminal_start`: missing field `cols`")},
        {"main", "application_terminal_write", R"({"applicationId":"tools","terminalId":1,"data":[256]})",
         refused("invalid args `data` for command `application_terminal_write`: invalid value: expected an integer from 0 to 255")},
        // The program's own checks, in their order.
        {"main", "application_process_run", R"({"applicationId":"tools","request":{"file":"../tools/dist/hello"}})",
         refused("invalid application executable path: ../tools/dist/hello")},
        {"main", "application_process_run", R"({"applicationId":"tools","request":["hello",[],{"A=B":"x"}]})",
         refused("invalid process environment variable name: A=B")},
        {"main", "application_process_capture", R"({"applicationId":"tools","request":{"file":"hello","detached":true}})",
         refused("process.capture does not support detached processes")},
        {"main", "application_process_capture", R"({"applicationId":"tools","request":["hello",["x"]]})",
         std::string(R"({"stdout":"hello:x","stderr":"","code":0,"success":true})")},
        // Ownership instead of a permission.
        {"main", "application_process_stop", R"({"applicationId":"bare","processId":1})",
         refused("application does not own process 1")},
        {"main", "application_process_write", R"({"applicationId":"tools","processId":3,"data":[]})",
         refused("application does not own process 3")},
        {"main", "application_terminal_resize", R"({"applicationId":"tools","terminalId":4,"cols":1,"rows":1})",
         refused("terminal session is no longer running: 4")},
    };
    // All rows share one desktop. The view, command and arguments are printed on a mismatch, since
    // the line of the failure is the same for each row.
    for (const auto& row : rows)
        EXPECT_EQ(sdk.call(row.command, row.args, row.view), row.answer) << row.view << " " << row.command << " " << row.args;
}

// Follows one program and then one terminal from start to exit. The calls answer at once and the
// output arrives later as events, so each step waits for its event before the next one relies on
// it. Programs and terminals are numbered separately, which is why both ids are 1.
TEST(SdkProcessCommands, ProgramAndTerminalEventsReachTheShellsView) {
    ProcessDesktop sdk;
    // The request leaves out "detached", and the answer shows that it then counts as false.
    EXPECT_EQ(sdk.call("application_process_run", R"({"applicationId":"tools","request":{"file":"hello","args":["ev"]}})"),
              Answer(std::string(R"({"id":1,"detached":false})")));
    // "hello:ev" as bytes.
    EXPECT_TRUE(sdk.event_seen("application://process", "\"kind\":\"stdout\",\"data\":[104,101,108,108,111,58,101,118]"));
    // Awaiting the exit here makes the stop that follows a stop of a program that has already
    // ended. Its owner still gets null, so a page that stops a program just as it finishes sees no
    // error.
    EXPECT_TRUE(sdk.event_seen("application://process", R"("kind":"exit","data":null,"code":0)"));
    EXPECT_EQ(sdk.call("application_process_stop", R"({"applicationId":"tools","processId":1})"), Answer(std::string("null")));

    // The key's spaces are kept: the exit event further down must carry " pane " unchanged, unlike
    // the dialog's text fields, which are trimmed.
    EXPECT_EQ(sdk.call("application_terminal_start",
                       R"({"applicationId":"tools","request":{"terminalKey":" pane ","cols":80,"rows":24}})"),
              Answer(std::string(R"({"id":1})")));
    // This caller lacks terminal:open too, yet the refusal speaks of ownership: writing is decided
    // by who started the terminal.
    EXPECT_EQ(sdk.call("application_terminal_write", R"({"applicationId":"bare","terminalId":1,"data":[10]})"),
              refused("application does not own terminal 1"));
    // "echo $((40+2))\r"
    EXPECT_EQ(sdk.call("application_terminal_write",
                       R"({"applicationId":"tools","terminalId":1,"data":[101,99,104,111,32,36,40,40,52,48,43,50,41,41,13]})"),
              Answer(std::string("null")));
    // The terminal also echoes the typed command, but that text holds "40+2" and no "42", so a
    // match proves that the shell worked the sum out. The line ends in "\r\n" because a terminal
    // turns a newline on output into both characters.
    EXPECT_TRUE(sdk.desktop.pump_until([&] { return sdk.terminal_output().find("42\r\n") != std::string::npos; }))
        << sdk.terminal_output();
    // A size of zero by zero is answered with null and not refused, and the terminal can still be
    // stopped afterwards.
    EXPECT_EQ(sdk.call("application_terminal_resize", R"({"applicationId":"tools","terminalId":1,"cols":0,"rows":0})"),
              Answer(std::string("null")));
    EXPECT_EQ(sdk.call("application_terminal_stop", R"({"applicationId":"tools","terminalId":1})"), Answer(std::string("null")));
    EXPECT_TRUE(sdk.event_seen("application://terminal", R"("terminalKey":" pane ","kind":"exit","data":null,"code":0)"));
    // event_seen looks only at events sent to "main", so a copy sent to another view would pass
    // unnoticed there. This loop goes over the whole record to rule that out.
    for (const auto& e : sdk.desktop.shell.events())
        if (e.event.starts_with("application://")) EXPECT_EQ(e.webview_label, "main");
}


// The rows go from permission through reading errors and limits to the owner of the window, and
// only the last row gets as far as a dialog. The later calls then compare what the shell was
// handed with what the page asked for.
TEST(SdkDialogCommand, RequestsAreBoundedAndTheChooserAnswers) {
    ProcessDesktop sdk;
    // Joins the request in as raw text, so it has to be valid JSON by itself; a broken one would
    // fail in the parser instead of at the check under test.
    const auto open = [](std::string request) { return R"({"applicationId":"picker","request":)" + request + "}"; };
    // One filter over the limit of 32. Each filter is valid alone, so the number of them is the
    // only possible reason for the refusal.
    const std::string filter33 = [] {
        std::string out = "[";
        // The comma goes before each element but the first, which gives a list with no trailing
        // comma.
        for (int i = 0; i < 33; ++i) out += std::string(i ? "," : "") + R"({"name":"n","extensions":["x"]})";
        return out + "]";
    }();
    // The rows on length sit one past their bound: a title of 257 bytes against 256, a file name
    // of 1025 against 1024. The owner id of two spaces is refused as too short, so it is trimmed
    // before it is measured. Leaving "filters" out is accepted, while null is not.
    struct Row {
        std::string args;
        Answer answer;
    } rows[] = {
        {R"({"applicationId":"tools","request":{"mode":"openFile"}})", refused("application tools does not have permission dialog:open")},
        {open(R"({"mode":"confirm"})"),
         refused("invalid args `request` for command `application_dialog_open`: unknown variant `confirm`, expected one of "
                 "`openFile`, `openFiles`, `openFolder`, `openFolders`, `saveFile`")},
        {open(R"({"mode":"openFile","filters":null})"),
         refused("invalid args `request` for command `application_dialog_open`: invalid type for field `filters`: expected a sequence")},
        // The filters' reader, in its own words: a filter is an object or
        // a [name, extensions] pair.
        {open(R"({"mode":"openFile","filters":[[]]})"),
         refused("invalid args `request` for command `application_dialog_open`: invalid length 0, expected struct "
                 "FileDialogFilter with 2 elements")},
        {open(R"({"mode":"openFile","filters":[["Text"]]})"),
         refused("invalid args `request` for command `application_dialog_open`: invalid length 1, expected struct "
                 "FileDialogFilter with 2 elements")},
        {open(R"({"mode":"openFile","filters":[["Text",["txt"],"more"]]})"),
         refused("invalid args `request` for command `application_dialog_open`: invalid length 3, expected fewer "
                 "elements in array")},
        {open(R"({"mode":"openFile","filters":[{"name":"Text","extensions":"txt"}]})"),
         refused("invalid args `request` for command `application_dialog_open`: invalid type for field `extensions`: "
                 "expected a sequence")},
        {open(R"({"mode":"openFile","filters":[{"name":"Text"}]})"),
         refused("invalid args `request` for command `application_dialog_open`: missing field `extensions`")},
        {open(R"({"mode":"openFile","filters":[{}]})"),
         refused("invalid args `request` for command `application_dialog_open`: missing field `name`")},
        {open(R"({"mode":"openFile","filters":[[7,["txt"]]]})"),
         refused("invalid args `request` for command `application_dialog_open`: invalid type for field `name`: "
                 "expected a string")},
        {open(R"({"mode":"openFile","filters":["Text"]})"),
         refused("invalid args `request` for command `application_dialog_open`: invalid type: expected struct "
                 "FileDialogFilter")},
        {open(R"({"mode":"openFile","ownerWindowId":"  "})"), refused("dialog ownerWindowId must contain between 1 and 128 bytes")},
        {open(R"({"mode":"openFile","title":")" + std::string(257, 't') + R"("})"), refused("dialog title cannot exceed 256 bytes")},
        {open(R"({"mode":"saveFile","fileName":")" + std::string(1025, 'f') + R"("})"), refused("dialog file name cannot exceed 1024 bytes")},
        {open(R"({"mode":"openFile","filters":)" + filter33 + "}"), refused("dialog cannot contain more than 32 filters")},
        {open(R"({"mode":"openFile","filters":[{"name":" ","extensions":["txt"]}]})"),
         refused("dialog filter names must contain between 1 and 128 bytes")},
        {open(R"({"mode":"openFile","filters":[["Text",[]]]})"), refused("dialog filters must contain between 1 and 64 extensions")},
        {open(R"({"mode":"openFile","filters":[["Text",["txt",".txt"]]]})"),
         refused("dialog filter extensions must not include dots or path separators")},
        {open(R"({"mode":"openFile","filters":[["Text",["a\\b"]]]})"),
         refused("dialog filter extensions must not include dots or path separators")},
        {open(R"({"mode":"openFile","ownerWindowId":"w-1"})"), refused("application does not own this window")},
        // Cancelled: null, never an empty list.
        {open(R"({"mode":"openFiles","filters":[]})"), std::string("null")},
    };
    // No choice has been set on the fake shell yet, so a dialog that does open ends as cancelled.
    for (const auto& row : rows) EXPECT_EQ(sdk.call("application_dialog_open", row.args), row.answer) << row.args;
    // One dialog after the whole table: the refused rows were turned away before the shell was
    // asked.
    ASSERT_EQ(sdk.desktop.shell.file_dialogs().size(), 1u);
    // A pair reads as the object of the same filter.
    EXPECT_EQ(sdk.call("application_dialog_open", open(R"({"mode":"openFile","filters":[["Text",["txt","md"]]]})")),
              Answer(std::string("null")));
    // An ASSERT, because the following checks read the last dialog and its first filter, which
    // must exist.
    ASSERT_EQ(sdk.desktop.shell.file_dialogs().size(), 2u);
    ASSERT_EQ(sdk.desktop.shell.file_dialogs().back().filters.size(), 1u);
    EXPECT_EQ(sdk.desktop.shell.file_dialogs().back().filters[0].name, "Text");
    EXPECT_EQ(sdk.desktop.shell.file_dialogs().back().filters[0].extensions, (std::vector<std::string>{"txt", "md"}));

    // Plays the user and accepts what is offered. The path is built from the options the shell
    // received, so the answer reveals how they were cleaned up. Both options are read without a
    // check, so only a request with a directory and a file name may run while this is set.
    sdk.desktop.shell.file_dialog_choice = [](const platform::webview::FileDialogOptions& options) {
        return std::optional<std::vector<std::string>>({*options.directory + "/" + *options.file_name});
    };
    // " /tmp " and " out.txt " come back as "/tmp/out.txt", so both were trimmed. The unknown
    // field "other" is ignored, and a single chosen path is still answered as a list.
    EXPECT_EQ(sdk.call("application_dialog_open",
                       open(R"({"mode":"saveFile","title":"   ","directory":" /tmp ","fileName":" out.txt ",)"
                            R"("filters":[{"name":"Text","extensions":["txt","tar.gz","*"],"other":1}]})")),
              Answer(std::string(R"(["/tmp/out.txt"])")));
    const auto& shown = sdk.desktop.shell.file_dialogs().back();
    // The request names no owner window, so the dialog belongs to the window of the calling view.
    EXPECT_EQ(shown.parent_label, "main");
    EXPECT_EQ(shown.mode, platform::webview::FileDialogMode::SaveFile);
    EXPECT_FALSE(shown.title);  // blank: the dialog's own title
    ASSERT_EQ(shown.filters.size(), 1u);
    // "tar.gz" and "*" pass while ".txt" was refused above: a dot inside an extension is accepted,
    // a dot in front is not.
    EXPECT_EQ(shown.filters[0].extensions, (std::vector<std::string>{"txt", "tar.gz", "*"}));
}

}  // namespace process_commands
}  // namespace quovanta::testing
