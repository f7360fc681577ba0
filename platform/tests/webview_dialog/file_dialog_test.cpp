// The GTK shell's file dialogs as a user meets them: GTK's own chooser on
// an X server of the test's own (Xvfb), modal to its window, with the
// title, starting folder, proposed name and filters asked for, closed by a
// confirmed choice or a cancel.
//
// A program of its own: GTK's file chooser makes GLib outgrow its first
// quark block, which GLib leaves allocated on purpose (its lookups take no
// lock); GLib is stripped, so only its library name can tell the leak
// checker so, which the shell's other tests keep checking.

#include "platform/src/webview/gtk_shell.hpp"
#include "platform/tests/support/x_display.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0.so\n";
}

namespace platform::webview {
namespace {

using platform::testing::pump_until;

[[maybe_unused]] auto* const display = ::testing::AddGlobalTestEnvironment(new platform::testing::XDisplay);

class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        char data[] = "/tmp/qv-dialog-data-XXXXXX";
        ASSERT_NE(mkdtemp(data), nullptr);
        data_dir_ = data;
        std::map<std::string, Asset, std::less<>> table{
            {"/index.html", Asset{.bytes = "<!doctype html><title>owner</title>", .mime = "text/html"}}};
        auto shell = GtkShell::create(GtkShellOptions{.data_folder = data_dir_,
                                                      .schemes = {Scheme{"quovanta", table_source(std::move(table))}}});
        ASSERT_TRUE(shell) << shell.error()->display();
        shell_ = std::move(*shell);
    }
    void TearDown() override {
        shell_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(data_dir_, ignored);
    }
    void open(const std::string& label, const std::string& url) {
        ASSERT_TRUE(shell_->create_window(WindowOptions{.label = label, .url = url}));
        ASSERT_TRUE(shell_->show(label));
    }
    std::unique_ptr<GtkShell> shell_;
    std::string data_dir_;
};

// The file chooser that is showing, if any.
GtkFileChooser* showing_file_chooser() {
    GtkFileChooser* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_FILE_CHOOSER(item->data);
    g_list_free(toplevels);
    return found;
}

// The chooser's own widget inside the dialog.
GtkWidget* chooser_widget(GtkWidget* widget) {
    if (GTK_IS_FILE_CHOOSER_WIDGET(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next) found = chooser_widget(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
}

// What the chooser does when the user confirms a choice it has checked.
void confirm_choice(GtkFileChooser* chooser) {
    g_signal_emit_by_name(chooser_widget(GTK_WIDGET(chooser)), "response-requested");
}

TEST_F(GtkShellTest, FileDialogsAreGtksOwnModalToTheirWindow) {
    // The chooser's settings kept in memory: no settings service is started
    // for it on the test's session bus (one would outlive the test).
    setenv("GSETTINGS_BACKEND", "memory", 1);
    open("owner", "quovanta://localhost/index.html");
    char folder_template[] = "/tmp/qv-dialog-XXXXXX";
    const std::string folder = mkdtemp(folder_template);
    using Chosen = base::Result<std::optional<std::vector<std::string>>>;

    // Saving: the proposed name in the starting folder, the filters offered.
    std::optional<Chosen> saved;
    shell_->show_file_dialog(FileDialogOptions{.parent_label = "owner", .mode = FileDialogMode::SaveFile,
                                               .title = "Export", .directory = folder, .file_name = "report.txt",
                                               .filters = {{"Text", {"txt", "tar.gz"}}, {"All", {"*"}}}},
                             [&](Chosen chosen) { saved = std::move(chosen); });
    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] { return (chooser = showing_file_chooser()) != nullptr; }));
    GtkWindow* dialog = GTK_WINDOW(chooser);
    EXPECT_STREQ(gtk_window_get_title(dialog), "Export");
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    std::vector<std::string> names;
    for (GSList* f = filters; f; f = f->next) names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(filters);
    EXPECT_EQ(names, (std::vector<std::string>{"Text", "All"}));
    // What each filter lets the user see: its extensions in any letter case.
    GSList* offered = gtk_file_chooser_list_filters(chooser);
    const auto shown = [&](int filter, const char* name) {
        GtkFileFilterInfo info{};
        info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
        info.display_name = name;
        info.filename = name;
        return gtk_file_filter_filter(GTK_FILE_FILTER(g_slist_nth_data(offered, filter)), &info) != FALSE;
    };
    for (const char* name : {"report.txt", "REPORT.TXT", "notes.Txt", "backup.tar.gz", "BACKUP.TAR.GZ"})
        EXPECT_TRUE(shown(0, name)) << name;
    for (const char* name : {"picture.png", "txt", "report.txt.bak", "backup.gz"}) EXPECT_FALSE(shown(0, name)) << name;
    EXPECT_TRUE(shown(1, "picture.png"));
    g_slist_free(offered);
    EXPECT_NE(gtk_window_get_transient_for(dialog), nullptr);
    confirm_choice(chooser);
    ASSERT_TRUE(pump_until([&] { return saved.has_value(); }));
    ASSERT_TRUE(*saved);
    ASSERT_TRUE(saved->value());
    EXPECT_EQ(*saved->value(), (std::vector<std::string>{folder + "/report.txt"}));

    // Opening several files, cancelled: no paths at all.
    std::optional<Chosen> cancelled;
    shell_->show_file_dialog(FileDialogOptions{.parent_label = "owner", .mode = FileDialogMode::OpenFiles},
                             [&](Chosen chosen) { cancelled = std::move(chosen); });
    ASSERT_TRUE(pump_until([&] { return (chooser = showing_file_chooser()) != nullptr; }));
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return cancelled.has_value(); }));
    ASSERT_TRUE(*cancelled);
    EXPECT_FALSE(cancelled->value());
    EXPECT_TRUE(pump_until([] { return showing_file_chooser() == nullptr; }));

    std::optional<Chosen> orphan;
    shell_->show_file_dialog(FileDialogOptions{.parent_label = "nobody"}, [&](Chosen chosen) { orphan = std::move(chosen); });
    ASSERT_TRUE(orphan);
    EXPECT_FALSE(*orphan);
    rmdir(folder.c_str());
}

}  // namespace
}  // namespace platform::webview
