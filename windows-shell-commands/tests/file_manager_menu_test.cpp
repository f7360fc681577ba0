// The Nautilus extension as Nautilus meets it: a host that loads the built
// module with GModule from a folder where a recording stand-in of
// quovanta-command lies beside it, registers its types through
// nautilus_module_initialize/list_types, and asks its menu provider for the
// entries of file items of its own (a NautilusFileInfo over real paths on a
// stand-in drive). The host's thread plays the file manager's UI thread:
// a call that waited for the mount would hang the test.
// Beside it, the shared lookup's registry with a clock of the test's.

#include "windows-shell-commands/nautilus/menu_core.hpp"

#include "extension_host.hpp"
#include "stand_in_mount.hpp"

#include "base/testing/build_path.hpp"
#include "base/testing/read_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

using extension_host::Files;

// One entry of the menu: its name, title and sub-entries.
struct Entry {
    std::string name, title;
    std::vector<Entry> sub;
    NautilusMenuItem* item = nullptr;
};

class ExtensionHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/qv-menu-host-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = new std::filesystem::path(pattern);
        // The module finds the runner in its own folder.
        std::filesystem::copy_file(base::testing::build_path(QUOVANTA_COMMANDS_MODULE), *folder_ / "quovanta-commands.so");
        std::ofstream(*folder_ / "quovanta-command")
            << "#!/bin/sh\n"
               "out=\"$QV_RUNNER_CALLS/call-$$\"\n"
               "printf '%s\\n' \"$@\" > \"$out.tmp\"\n"
               "for a in \"$@\"; do [ \"$a\" = --paths-stdin ] && { printf -- '--stdin--\\n' >> \"$out.tmp\"; cat >> \"$out.tmp\"; }; done\n"
               "mv \"$out.tmp\" \"$out\"\n";
        ::chmod((*folder_ / "quovanta-command").c_str(), 0755);
        auto extension = extension_host::load((*folder_ / "quovanta-commands.so").string());
        ASSERT_TRUE(extension.error.empty()) << extension.error;
        provider_ = extension.provider;
        set_limit_ = extension.set_lookup_limit;
        g_signal_connect(provider_, "items-updated", G_CALLBACK(+[](NautilusMenuProvider*, gpointer) { ++updates_; }),
                         nullptr);
    }
    static void TearDownTestSuite() {
        // Nautilus never unloads its extensions; neither does the host.
        std::error_code ignored;
        std::filesystem::remove_all(*folder_, ignored);
    }

    void SetUp() override {
        calls_ = drive_.root() / "calls";
        std::filesystem::create_directories(calls_);
        drive_.save_env("QV_RUNNER_CALLS", calls_.string());
        set_limit_(5000);
    }

    // The entries the provider gives now, on this (the UI) thread.
    static std::vector<Entry> menu(const std::vector<std::string>& paths, GFileType type = G_FILE_TYPE_REGULAR) {
        Files files(paths, type);
        GList* items = nautilus_menu_provider_get_file_items(provider_, files.list);
        auto out = entries(items);
        g_list_free_full(items, g_object_unref);
        return out;
    }
    static std::vector<Entry> entries(GList* items) {
        std::vector<Entry> out;
        for (GList* l = items; l != nullptr; l = l->next) {
            Entry e;
            gchar *name = nullptr, *label = nullptr;
            NautilusMenu* sub = nullptr;
            g_object_get(l->data, "name", &name, "label", &label, "menu", &sub, nullptr);
            e.name = name;
            e.title = label;
            g_free(name);
            g_free(label);
            if (sub != nullptr) {
                GList* subitems = nautilus_menu_get_items(sub);
                e.sub = entries(subitems);
                nautilus_menu_item_list_free(subitems);
                g_object_unref(sub);
            }
            out.push_back(std::move(e));
        }
        return out;
    }
    static std::vector<std::string> titles(const std::vector<Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.title);
        return out;
    }
    // Runs the host's loop until the provider says its entries changed.
    static void wait_for_update(int before) {
        while (updates_ <= before) g_main_context_iteration(nullptr, TRUE);
    }
    // Activates the entry titled `title` (in the menu of `paths`) and
    // returns what the runner was started with.
    std::string activate(const std::vector<std::string>& paths, const std::string& title, GFileType type = G_FILE_TYPE_REGULAR) {
        Files files(paths, type);
        GList* items = nautilus_menu_provider_get_file_items(provider_, files.list);
        const bool found = extension_host::activate_entry(items, title);
        g_list_free_full(items, g_object_unref);
        if (!found) return "no entry " + title;
        // The runner records its call and ends; the host waits for it.
        for (;;) {
            for (const auto& file : std::filesystem::directory_iterator(calls_)) {
                if (file.path().filename().string().find(".tmp") != std::string::npos) continue;
                auto text = base::testing::read_file(file.path().string());
                std::filesystem::remove(file.path());
                return text;
            }
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(5ms);
        }
    }

    // The answer of a mount with one configured action and the built-ins.
    static std::optional<std::string> actions_reply(const json::object& request) {
        json::object action{{"kind", "command"}, {"id", "compile"}, {"revision", std::string(64, 'e')},
                            {"title", "Compile"}, {"prompt", true}, {"args", json::array{}}};
        return stand_in::reply_to(request, "actionsResult",
                                  {{"ok", true}, {"actions", json::array{action}}, {"saveToFile", true},
                                   {"libraryCopy", false}, {"objectCopy", true}});
    }

    stand_in::Drive drive_;
    std::filesystem::path calls_;
    static inline std::filesystem::path* folder_ = nullptr;
    static inline NautilusMenuProvider* provider_ = nullptr;
    static inline void (*set_limit_)(long) = nullptr;
    static inline int updates_ = 0;
};

TEST_F(ExtensionHost, ItemsOnTheDriveGetTheMountsActionsOnceTheAnswerIsThere) {
    drive_.serve(actions_reply);
    const auto member = drive_.path("MYLIB/QRPGLESRC/A.RPGLE");
    const int before = updates_;
    EXPECT_TRUE(menu({member}).empty()) << "nothing is shown before the mount answered";
    wait_for_update(before);
    const auto shown = menu({member});
    ASSERT_EQ(titles(shown), std::vector<std::string>{"ZID i by Quovanta"});
    EXPECT_EQ(shown[0].name, "{10D56EBE-A7B9-46B5-B3CE-69E36C106177}");
    EXPECT_EQ(titles(shown[0].sub), (std::vector<std::string>{"Compile", "Save to file\u2026", "Copy objects\u2026"}));
    EXPECT_TRUE(std::regex_match(shown[0].sub[0].name, std::regex(R"(\{10D56EBE-A7B9-46B5-[0-9A-F]{4}-[0-9A-F]{12}\})")));
    EXPECT_EQ(activate({member}, "Compile"),
              "--action\ncompile\n--revision\n" + std::string(64, 'e') + "\n--mount-id\n00001A2B\n--path\n" + member + "\n");
    EXPECT_EQ(drive_.connections(), 1u) << "one lookup for the selection";
    EXPECT_EQ(drive_.requests().at(0).at("path").as_string(), "MYLIB\\QRPGLESRC\\A.RPGLE");

    // Two items of one folder (its name in another letter case) offer only
    // the copy and save entries; the paths go to the runner's input.
    const auto other = drive_.path("MYLIB/qrpglesrc/../QRPGLESRC/B.RPGLE");
    const std::vector<std::string> two{member, drive_.path("MYLIB/QRPGLESRC/B.RPGLE")};
    const int again = updates_;
    EXPECT_TRUE(menu(two).empty());
    wait_for_update(again);
    EXPECT_EQ(titles(menu(two).at(0).sub), (std::vector<std::string>{"Save to file\u2026", "Copy objects\u2026"}));
    EXPECT_EQ(activate(two, "Save to file\u2026"),
              "--save-to-file\n--mount-id\n00001A2B\n--paths-stdin\n--stdin--\n[\"" + two[0] + "\",\"" + two[1] + "\"]");
    (void)other;
}

TEST_F(ExtensionHost, SelectionsThatGetNoEntries) {
    drive_.serve(actions_reply);
    std::vector<std::string> many;
    for (int i = 0; i < 301; ++i) many.push_back(drive_.path("MYLIB/QRPGLESRC/M" + std::to_string(i)));
    const std::vector<std::vector<std::string>> selections = {
        {(drive_.root() / "elsewhere" / "x.txt").string()},
        {drive_.path("MYLIB/QRPGLESRC/A"), drive_.path("MYLIB/OTHER/B")},
    };
    for (const auto& paths : selections) {
        const int before = updates_;
        EXPECT_TRUE(menu(paths).empty());
        wait_for_update(before);
        EXPECT_TRUE(menu(paths).empty());
    }
    EXPECT_TRUE(menu(many).empty());
    EXPECT_EQ(drive_.connections(), 0u) << "none of them asked the mount";
}

TEST_F(ExtensionHost, RestoreForOneSavePackageFile) {
    const auto package = (drive_.root() / "elsewhere" / "orders.SAVFX").string();
    std::ofstream(package) << "PK";
    const int before = updates_;
    EXPECT_EQ(titles(menu({package})), std::vector<std::string>{"Restore with Quovanta\u2026"});
    wait_for_update(before);
    EXPECT_EQ(menu({package}).at(0).name, "{0F63A859-B2C4-4A62-89D7-C0477D9EEA58}");
    EXPECT_TRUE(menu({package}, G_FILE_TYPE_DIRECTORY).empty());
    EXPECT_TRUE(menu({package, package}).empty());
    EXPECT_TRUE(menu({(drive_.root() / "elsewhere" / "orders.savf").string()}).empty());
    EXPECT_EQ(activate({package}, "Restore with Quovanta\u2026"), "--open-save-package\n--path\n" + package + "\n");
}

TEST_F(ExtensionHost, ASilentMountNeverHoldsTheFileManager) {
    // The mount takes its time (it answers only when the test ends); the
    // lookup's bound is shortened from its five seconds.
    drive_.serve([](const json::object&) -> std::optional<std::string> { return std::nullopt; });
    set_limit_(300);
    const auto member = drive_.path("MYLIB/QRPGLESRC/SLOW.RPGLE");
    const int before = updates_;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(menu({member}).empty()) << "request " << i;
    wait_for_update(before);
    EXPECT_TRUE(menu({member}).empty()) << "a mount that did not answer gives no menu";
    EXPECT_EQ(drive_.connections(), 1u) << "1,000 requests, one lookup";
    drive_.release();
}

// ------------------------------------------------- the shared lookup

TEST(SharedLookup, OneAnswerPerSelectionAndFiveSecondsAndTheLastOneWhileAFreshOneComes) {
    auto now = std::chrono::steady_clock::time_point{};
    commands_menu::Registry registry([&] { return now; });
    const std::vector<std::string> a{"/d/LIB/F/A"}, a_again{"/d//LIB/./F/A"}, b{"/d/LIB/F/B"};
    auto first = registry.entry_for(a);
    EXPECT_EQ(registry.entry_for(a_again), first) << "an equal selection shares the entry";
    EXPECT_NE(registry.entry_for(b), first);
    EXPECT_TRUE(first->start());
    EXPECT_FALSE(first->start()) << "one lookup per entry";
    first->store({0x1A2B, {actions::Action{actions::ActionKind::SaveToFile, "save-to-file", "", "Save", true, {}}}});
    now += 4999ms;
    EXPECT_EQ(registry.entry_for(a), first);
    now += 1ms;
    auto fresh = registry.entry_for(a);
    EXPECT_NE(fresh, first) << "five seconds old: asked again";
    EXPECT_FALSE(fresh->answer());
    ASSERT_TRUE(fresh->shown()) << "the last answer is shown while the fresh one comes";
    EXPECT_EQ(fresh->shown()->mount_id, 0x1A2Bu);
    fresh->store({});
    EXPECT_TRUE(fresh->shown()->actions.empty());

    // The registry stays bounded.
    for (int i = 0; i < 70; ++i) registry.entry_for({"/d/x" + std::to_string(i)});
    EXPECT_LE(registry.size(), commands_menu::kMaxEntries);
    now += 5s;
    registry.entry_for({"/d/y"});
    EXPECT_EQ(registry.size(), 1u) << "old entries go at the next new one";
}

TEST(SharedLookup, CommandLinesAndNames) {
    using K = actions::ActionKind;
    const std::vector<std::string> two{"/d/A \"1\"", "/d/B\\2"};
    auto save = commands_menu::action_call({K::SaveToFile, "save-to-file", "", "Save", true, {}}, 0x1A2B, two);
    ASSERT_TRUE(save);
    EXPECT_EQ(save->input, R"(["/d/A \"1\"","/d/B\\2"])");
    auto library = commands_menu::action_call({K::CopyLibrary, "copy-library", "", "Copy", true, {}}, 7, two);
    EXPECT_EQ(library->args, (std::vector<std::string>{"--copy-library", "--mount-id", "00000007", "--path", two[0],
                                                       "--path", two[1]}));
    EXPECT_FALSE(library->input);
    EXPECT_FALSE(commands_menu::action_call({K::Command, "c", "r", "C", true, {}}, 7, two)) << "one item only";
    EXPECT_EQ(commands_menu::canonical_name(K::Command, "compile"), commands_menu::canonical_name(K::Command, "compile"));
    EXPECT_NE(commands_menu::canonical_name(K::Command, "save-to-file"),
              commands_menu::canonical_name(K::SaveToFile, "save-to-file"));
    EXPECT_TRUE(commands_menu::same_selection({"/d/a/b"}, {"\\d\\a\\\\b\\"}));
    EXPECT_FALSE(commands_menu::same_selection({"/d/a/b"}, {"/d/a/B"}));
}

}  // namespace
