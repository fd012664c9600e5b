/*
 * Builds http_session's code for both transports, plain TCP and TLS.
 */
#include "http_session.hpp"

namespace relay {
template class http_session<plain_stream>;
template class http_session<tls_stream>;
}  // namespace relay
