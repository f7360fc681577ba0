// quovanta-commands: the Nautilus extension of the drive. For items on a
// running drive the context menu gets "ZID i by Quovanta" with the mount's
// actions for the selection, and one save package gets "Restore with
// Quovanta…"; each entry starts quovanta-command (beside this module) and
// does not wait for it.
//
// Nautilus asks for the entries on its UI thread, which must never wait for
// a mount: the answer shown is the one the selection's shared lookup has
// already stored (or, while a fresh one is asked, the previous one of an
// equal selection); a selection without one gets no entries at once, its
// lookup runs on a thread of its own within a short bound, and the menu is
// told to ask again when the answer is there. A mount that does not answer
// within the bound gives no entries.

#include "windows-shell-commands/nautilus/menu_core.hpp"

#include "windows-shell-common/hand_off.hpp"

#include <gio/gio.h>
#include <glib-object.h>
#include <gmodule.h>
// A C header whose entry points this module defines: C linkage for them.
extern "C" {
#include <nautilus-extension.h>
}

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <memory>
#include <thread>

namespace {

// The bound of one lookup; the test host shortens it.
std::atomic<long> lookup_limit_ms{5000};

commands_menu::Registry& registry() {
    static commands_menu::Registry instance;
    return instance;
}

// quovanta-command in the folder of this module (a link to the module in
// the file manager's extensions folder is followed to where it lies).
std::string runner_path() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&runner_path), &info) == 0 || info.dli_fname == nullptr) return {};
    char* resolved = ::realpath(info.dli_fname, nullptr);
    if (resolved == nullptr) return {};
    std::string path = resolved;
    std::free(resolved);
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1) + "quovanta-command";
}

// Starts the runner without waiting for it; the selected paths go to its
// standard input for "--paths-stdin". GLib reaps it when it ends.
void start_runner(const commands_menu::RunnerCall& call) {
    const std::string program = runner_path();
    if (program.empty()) return;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : call.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    gint input = -1;
    GError* error = nullptr;
    const gboolean started = g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr,
                                                      nullptr, nullptr, call.input ? &input : nullptr, nullptr,
                                                      nullptr, &error);
    if (!started) {
        g_warning("quovanta-commands: the command runner did not start: %s", error->message);
        g_error_free(error);
        return;
    }
    if (input < 0) return;
    // Written off the UI thread: the runner reads its list at once, but a
    // full pipe must not hold the file manager.
    std::thread([input, text = *call.input] {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(input, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(input);
    }).detach();
}

// What an entry starts, kept with its menu item.
struct ItemCall {
    commands_menu::RunnerCall call;
};

void on_activate(NautilusMenuItem* item, gpointer) {
    auto* call = static_cast<ItemCall*>(g_object_get_data(G_OBJECT(item), "quovanta-call"));
    if (call != nullptr) start_runner(call->call);
}

NautilusMenuItem* new_item(const std::string& name, std::string_view title, std::string_view tip,
                           std::optional<commands_menu::RunnerCall> call) {
    NautilusMenuItem* item = nautilus_menu_item_new(name.c_str(), std::string(title).c_str(),
                                                    tip.empty() ? nullptr : std::string(tip).c_str(), nullptr);
    if (call) {
        g_object_set_data_full(G_OBJECT(item), "quovanta-call", new ItemCall{std::move(*call)},
                               [](gpointer p) { delete static_cast<ItemCall*>(p); });
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), nullptr);
    }
    return item;
}

// The selection's local paths; none when an item has no local path.
std::optional<std::vector<std::string>> selection_paths(GList* files) {
    std::vector<std::string> out;
    for (GList* l = files; l != nullptr; l = l->next) {
        if (out.size() >= commands_menu::kMaxSelection) return std::nullopt;
        GFile* location = nautilus_file_info_get_location(NAUTILUS_FILE_INFO(l->data));
        if (location == nullptr) return std::nullopt;
        char* path = g_file_get_path(location);
        g_object_unref(location);
        if (path == nullptr) return std::nullopt;
        out.emplace_back(path);
        g_free(path);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

struct ProviderClass {
    GObjectClass parent_class;
};
struct Provider {
    GObject parent_instance;
};

GType provider_type = 0;

// Tells Nautilus, on its own thread (always queued there, never called on
// the worker), that the entries of a selection changed.
void announce_answer(GObject* provider) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            nautilus_menu_provider_emit_items_updated_signal(NAUTILUS_MENU_PROVIDER(data));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(provider), g_object_unref);
}

void start_lookup(GObject* provider, std::shared_ptr<commands_menu::Entry> entry) {
    if (!entry->start()) return;
    g_object_ref(provider);
    std::thread([provider, entry = std::move(entry)] {
        entry->store(commands_menu::look_up(entry->paths(), std::chrono::milliseconds(lookup_limit_ms.load())));
        announce_answer(provider);
        g_object_unref(provider);
    }).detach();
}

GList* get_file_items(NautilusMenuProvider* provider, GList* files) {
    const auto paths = selection_paths(files);
    if (!paths) return nullptr;
    GList* items = nullptr;
    if (paths->size() == 1 && hand_off::is_save_package_path((*paths)[0]) &&
        nautilus_file_info_get_file_type(NAUTILUS_FILE_INFO(files->data)) == G_FILE_TYPE_REGULAR) {
        items = g_list_append(items, new_item(std::string(commands_menu::kRestoreName), commands_menu::kRestoreTitle,
                                              commands_menu::kRestoreTip, commands_menu::restore_call((*paths)[0])));
    }
    auto entry = registry().entry_for(*paths);
    const auto answer = entry->shown();
    if (!entry->answer()) start_lookup(G_OBJECT(provider), entry);
    if (answer && !answer->actions.empty()) {
        NautilusMenuItem* root =
            new_item(std::string(commands_menu::kRootName), commands_menu::kRootTitle, "", std::nullopt);
        NautilusMenu* submenu = nautilus_menu_new();
        for (const auto& action : answer->actions) {
            NautilusMenuItem* sub = new_item(commands_menu::canonical_name(action.kind, action.id), action.title, "",
                                             commands_menu::action_call(action, answer->mount_id, *paths));
            nautilus_menu_append_item(submenu, sub);
            g_object_unref(sub);
        }
        nautilus_menu_item_set_submenu(root, submenu);
        g_object_unref(submenu);
        items = g_list_append(items, root);
    }
    return items;
}

void menu_provider_init(gpointer iface, gpointer) {
    static_cast<NautilusMenuProviderInterface*>(iface)->get_file_items = get_file_items;
}

void register_provider(GTypeModule* module) {
    static const GTypeInfo info = {sizeof(ProviderClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   sizeof(Provider), 0, nullptr, nullptr};
    provider_type = g_type_module_register_type(module, G_TYPE_OBJECT, "QuovantaCommandsProvider", &info,
                                                static_cast<GTypeFlags>(0));
    static const GInterfaceInfo menu_info = {menu_provider_init, nullptr, nullptr};
    g_type_module_add_interface(module, provider_type, NAUTILUS_TYPE_MENU_PROVIDER, &menu_info);
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module) { register_provider(module); }

G_MODULE_EXPORT void nautilus_module_shutdown(void) {}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* num_types) {
    static GType list[1];
    list[0] = provider_type;
    *types = list;
    *num_types = 1;
}

// For the test host: the bound of one lookup in milliseconds.
G_MODULE_EXPORT void quovanta_commands_set_lookup_limit(long milliseconds) { lookup_limit_ms.store(milliseconds); }

}  // extern "C"
