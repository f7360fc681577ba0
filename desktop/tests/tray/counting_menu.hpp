/*
 * Stands in for a real menu by handing out handles from a counter and noting what was asked,
 * without keeping any tree of entries. Calls that create or change something go through `made` or
 * `count`, which raise `operations`, so a test can compare the number before and after a step.
 */
#pragma once
// A tray menu in memory that counts the operations it is asked for and
// keeps the entries' ids and labels: the tray manager's peer in tests.

#include "desktop/src/tray/menu_facility.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tray::testing {

class CountingMenu final : public tray::MenuFacility {
public:
    tray::MenuResult<tray::MenuHandle> create_submenu(std::string_view, bool) override { return made(""); }
    tray::MenuResult<tray::MenuHandle> create_entry(std::string_view id, std::string_view text, bool,
                                                    const std::optional<tray::Picture>&) override {
        // Stored under `next_` before `made` runs, because `made` hands out that number and moves
        // on to the next.
        labels_[next_] = std::string(text);
        return made(id);
    }
    tray::MenuResult<> insert(tray::MenuHandle, tray::MenuHandle, std::size_t) override { return count(); }
    tray::MenuResult<> remove(tray::MenuHandle, tray::MenuHandle) override { return count(); }
    tray::MenuResult<> set_text(tray::MenuHandle h, std::string_view text) override {
        labels_[h] = std::string(text);
        return count();
    }
    tray::MenuResult<> set_enabled(tray::MenuHandle, bool) override { return count(); }
    tray::MenuResult<> set_picture(tray::MenuHandle, const std::optional<tray::Picture>&) override { return count(); }
    // Releasing is not counted, and the handle's label and id stay readable afterwards.
    void release(tray::MenuHandle) override {}
    std::string menu_id(tray::MenuHandle item) const override { return ids_.contains(item) ? ids_.at(item) : ""; }

    int operations = 0;
    std::vector<std::string> created;
    std::map<tray::MenuHandle, std::string> labels_;

private:
    tray::MenuResult<tray::MenuHandle> made(std::string_view id) {
        ++operations;
        ids_[next_] = std::string(id);
        // Submenus are made with an empty id, so `created` lists just the entries, in order of
        // creation.
        if (!id.empty()) created.emplace_back(id);
        return next_++;
    }
    tray::MenuResult<> count() {
        ++operations;
        return {};
    }
    std::map<tray::MenuHandle, std::string> ids_;
    tray::MenuHandle next_ = 1;
};

}  // namespace tray::testing
