/*
 * Maps a disconnect reason to a fixed text; the view points at a string literal, so it stays valid
 * for the whole run, and a value outside the enumerators reads as "inputClosed".
 */
#include "mount/src/sql_service/interfaces.hpp"

namespace voduzo::sql_service {

std::string_view to_string(DisconnectReason reason) {
    switch (reason) {
        case DisconnectReason::InputClosed: return "inputClosed";
        case DisconnectReason::InputUnavailable: return "inputUnavailable";
        case DisconnectReason::OutputUnavailable: return "outputUnavailable";
        case DisconnectReason::ProtocolRejected: return "protocolRejected";
        case DisconnectReason::MountStopping: return "mountStopping";
    }
    return "inputClosed";
}

}  // namespace voduzo::sql_service
