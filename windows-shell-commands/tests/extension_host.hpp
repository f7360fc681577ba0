/*
 * Drives a built extension module without a file manager running. A caller loads the module once
 * and checks the error text, then makes a Files for each selection and hands its list to the
 * provider. The menu items that come back can be passed to activate_entry and stay the caller's to
 * free. The GObject types behind this are registered on first use and last for the whole process.
 */
#pragma once
// The file manager's side of the Nautilus extension, for the test host and
// the menu's benchmark: file items of its own (a NautilusFileInfo over real
// paths), and the built module loaded with GModule, its types registered
// through nautilus_module_initialize/list_types and its menu provider made.

#include <gio/gio.h>
#include <glib-object.h>
#include <gmodule.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <functional>
#include <string>
#include <vector>

namespace extension_host {

// ------------------------------------------------------ file items

struct TestFileInfo {
    // The parent comes first so that a pointer to this struct is also a valid GObject pointer,
    // which the casts below rely on. The path is the item's own copy.
    GObject parent;
    char* path;
    GFileType type;
};
struct TestFileInfoClass {
    GObjectClass parent;
};

// Returns a new reference that the caller has to release. Making a GFile does no input or output,
// so the path needn't exist.
inline GFile* test_get_location(NautilusFileInfo* info) {
    return g_file_new_for_path(reinterpret_cast<TestFileInfo*>(info)->path);
}
inline GFileType test_get_file_type(NautilusFileInfo* info) { return reinterpret_cast<TestFileInfo*>(info)->type; }

// Fills in just these two methods; a module that needs more from its file items needs them added
// here.
inline void test_file_info_iface_init(gpointer iface, gpointer) {
    auto* i = static_cast<NautilusFileInfoInterface*>(iface);
    i->get_location = test_get_location;
    i->get_file_type = test_get_file_type;
}

inline void test_file_info_finalize(GObject* object) {
    g_free(reinterpret_cast<TestFileInfo*>(object)->path);
    // Chains up last, after the item's own memory is released. GObject is the direct parent, so
    // its class can be looked up by type.
    G_OBJECT_CLASS(g_type_class_peek(G_TYPE_OBJECT))->finalize(object);
}

inline GType test_file_info_type() {
    // A function-local static runs the registration once, even with several threads or source
    // files calling; GObject refuses a second type of the same name.
    static GType type = [] {
        static const GTypeInfo info = {sizeof(TestFileInfoClass), nullptr, nullptr,
                                       [](gpointer klass, gpointer) { G_OBJECT_CLASS(klass)->finalize = test_file_info_finalize; },
                                       nullptr, nullptr, sizeof(TestFileInfo), 0, nullptr, nullptr};
        GType t = g_type_register_static(G_TYPE_OBJECT, "QvTestFileInfo", &info, static_cast<GTypeFlags>(0));
        static const GInterfaceInfo iface = {test_file_info_iface_init, nullptr, nullptr};
        // The interface has to be added before the first item is made.
        g_type_add_interface_static(t, NAUTILUS_TYPE_FILE_INFO, &iface);
        return t;
    }();
    return type;
}

// The items of a selection, freed with the list.
struct Files {
    // Holds one reference per item, so the list is valid only while this object lives and must
    // outlast the provider's call. No paths leaves it null, which GLib takes as an empty list.
    GList* list = nullptr;
    Files(const std::vector<std::string>& paths, GFileType type = G_FILE_TYPE_REGULAR) {
        for (const auto& p : paths) {
            auto* info = static_cast<TestFileInfo*>(g_object_new(test_file_info_type(), nullptr));
            info->path = g_strdup(p.c_str());
            info->type = type;
            list = g_list_append(list, info);
        }
    }
    ~Files() { g_list_free_full(list, g_object_unref); }
};

// Activates the first entry titled `title` among `items` and their
// submenus; whether one was found.
inline bool activate_entry(GList* items, const std::string& title) {
    bool found = false;
    // A std::function because the lambda calls itself for submenus. An entry is tried before its
    // own submenu, and the walk goes on after a match, with the flag blocking a second activation.
    std::function<void(GList*)> walk = [&](GList* list) {
        for (GList* l = list; l != nullptr; l = l->next) {
            gchar* label = nullptr;
            NautilusMenu* sub = nullptr;
            // Hands out a copy of the label and a new reference to the submenu, so both are
            // released below.
            g_object_get(l->data, "label", &label, "menu", &sub, nullptr);
            if (!found && label != nullptr && title == label) {
                nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(l->data));
                found = true;
            }
            g_free(label);
            if (sub != nullptr) {
                GList* subitems = nautilus_menu_get_items(sub);
                walk(subitems);
                nautilus_menu_item_list_free(subitems);
                g_object_unref(sub);
            }
        }
    };
    walk(items);
    return found;
}

// ------------------------------------------------------- the module host

struct TestModule {
    // GTypeModule is abstract, so a small concrete subclass is needed.
    GTypeModule parent;
};
struct TestModuleClass {
    GTypeModuleClass parent;
};

inline GType test_module_type() {
    static GType type = [] {
        static const GTypeInfo info = {sizeof(TestModuleClass), nullptr, nullptr,
                                       [](gpointer klass, gpointer) {
                                           // The library is already open through GModule by then,
                                           // so there is nothing to load; returning FALSE would
                                           // make g_type_module_use fail.
                                           G_TYPE_MODULE_CLASS(klass)->load = [](GTypeModule*) -> gboolean { return TRUE; };
                                           G_TYPE_MODULE_CLASS(klass)->unload = [](GTypeModule*) {};
                                       },
                                       nullptr, nullptr, sizeof(TestModule), 0, nullptr, nullptr};
        return g_type_register_static(G_TYPE_TYPE_MODULE, "QvTestModule", &info, static_cast<GTypeFlags>(0));
    }();
    return type;
}

// The module at `path` loaded as Nautilus loads its extensions (never
// unloaded, as Nautilus never unloads one): its menu provider and its hook
// for the lookup's bound, or the text of what failed.
struct Extension {
    // An empty error means success. Check that and not the hook, which may already be set when a
    // later step fails.
    NautilusMenuProvider* provider = nullptr;
    void (*set_lookup_limit)(long) = nullptr;
    std::string error;
};

inline Extension load(const std::string& path) {
    Extension out;
    // Local binding keeps the module's symbols out of the global namespace, so its functions are
    // fetched by name below.
    GModule* module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
    if (module == nullptr) {
        out.error = g_module_error();
        return out;
    }
    void (*initialize)(GTypeModule*) = nullptr;
    void (*list_types)(const GType**, int*) = nullptr;
    if (!g_module_symbol(module, "nautilus_module_initialize", reinterpret_cast<gpointer*>(&initialize)) ||
        !g_module_symbol(module, "nautilus_module_list_types", reinterpret_cast<gpointer*>(&list_types)) ||
        !g_module_symbol(module, "quovanta_commands_set_lookup_limit", reinterpret_cast<gpointer*>(&out.set_lookup_limit))) {
        out.error = "the module lacks an entry point";
        return out;
    }
    auto* type_module = G_TYPE_MODULE(g_object_new(test_module_type(), nullptr));
    // Comes before initialize, which registers its types with this module. The use is never given
    // back, so they stay available.
    if (!g_type_module_use(type_module)) {
        out.error = "the type module was not taken into use";
        return out;
    }
    initialize(type_module);
    const GType* types = nullptr;
    int count = 0;
    list_types(&types, &count);
    // The count is checked first, so types[0] isn't read from an empty list.
    if (count != 1 || !g_type_is_a(types[0], NAUTILUS_TYPE_MENU_PROVIDER)) {
        out.error = "the module lists no single menu provider";
        return out;
    }
    out.provider = NAUTILUS_MENU_PROVIDER(g_object_new(types[0], nullptr));
    return out;
}

}  // namespace extension_host
