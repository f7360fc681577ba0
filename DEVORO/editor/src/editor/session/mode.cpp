#include "DEVORO/editor/src/editor/session/mode.hpp"

namespace devoro::editor::session {

std::string_view transaction_state_word(sql::SqlTransactionState state) {
    switch (state) {
        case sql::SqlTransactionState::NoCommitment:
            return "noCommitment";
        case sql::SqlTransactionState::Idle:
            return "idle";
        case sql::SqlTransactionState::Active:
            return "active";
        case sql::SqlTransactionState::NeedsRollback:
            return "needsRollback";
        case sql::SqlTransactionState::Unknown:
            return "unknown";
    }
    return "unknown";
}

boost::json::object mode_to_json(bool manual_mode, const sql::SqlSession* database) {
    boost::json::object o;
    o["mode"] = manual_mode ? "manual" : "normal";
    std::string_view state = "unknown";
    if (database != nullptr) {
        const bool uncertain = database->retired || database->incomplete_exchange();
        if (!(database->manual_commitment && uncertain)) state = transaction_state_word(database->transaction_state);
    }
    o["state"] = state;
    return o;
}

}  // namespace devoro::editor::session
