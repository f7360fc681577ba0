// The file manager's part of a menu action, for the install test: loads the
// Nautilus extension at the path given (the installed link in an extensions
// folder) as Nautilus loads it, asks for the menu of one file, waits for the
// drive's answer, and activates the entry of that title in the drive's
// submenu, which starts the runner beside the module. Prints "activated"
// and ends with 0; ends with 1 and the reason when the module does not load
// or the entry is not offered.
//   menu-action-probe <module> <file> <entry title> [<most menu updates>]

#include "extension_host.hpp"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

int updates = 0;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: menu-action-probe <module> <file> <entry title> [<most menu updates>]\n");
        return 2;
    }
    // The provider says its entries changed once per answer; a drive that
    // keeps answering without the entry ends the probe instead of holding it.
    int most_updates = 4;
    if (argc == 5) {
        const std::string_view text = argv[4];
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), most_updates);
        if (ec != std::errc{} || end != text.data() + text.size() || most_updates < 1 || most_updates > 100) {
            std::fprintf(stderr, "menu-action-probe: the most menu updates is a number from 1 to 100\n");
            return 2;
        }
    }
    auto extension = extension_host::load(argv[1]);
    if (!extension.error.empty()) {
        std::fprintf(stderr, "menu-action-probe: %s\n", extension.error.c_str());
        return 1;
    }
    g_signal_connect(extension.provider, "items-updated",
                     G_CALLBACK(+[](NautilusMenuProvider*, gpointer) { ++updates; }), nullptr);
    const std::string title = argv[3];
    for (;;) {
        const int before = updates;
        extension_host::Files files({argv[2]});
        GList* items = nautilus_menu_provider_get_file_items(extension.provider, files.list);
        const bool found = extension_host::activate_entry(items, title);
        g_list_free_full(items, g_object_unref);
        if (found) {
            std::printf("activated\n");
            return 0;
        }
        if (updates >= most_updates) {
            std::fprintf(stderr, "menu-action-probe: the menu of %s has no entry \"%s\"\n", argv[2], title.c_str());
            return 1;
        }
        // The first request starts the lookup; its answer comes as a change.
        while (updates == before) g_main_context_iteration(nullptr, TRUE);
    }
}
