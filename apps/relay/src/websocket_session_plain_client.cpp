/*
 * Emits the code for unencrypted peer sessions that the header declares extern.
 */
#include "websocket_session.hpp"

namespace relay {
template class websocket_session<plain_stream, client_logic>;
}  // namespace relay
