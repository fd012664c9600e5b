/*
 * Emits the code for unencrypted partner-relay sessions that the header declares extern.
 */
#include "websocket_session.hpp"

namespace relay {
template class websocket_session<plain_stream, federation_logic>;
}  // namespace relay
