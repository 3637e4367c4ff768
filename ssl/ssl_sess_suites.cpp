// The session code's view of the cipher suites: a suite's id and name and
// the lookup by id, over the suite table.
#include "ssl_ciph.h"
#include "ssl_session.h"

#include <cstdint>

namespace kvrl::ssl {

uint32_t suite_id(const SSL_CIPHER_SUITE *c) { return c != nullptr ? c->id : 0; }

const char *suite_name(const SSL_CIPHER_SUITE *c) { return c != nullptr ? c->name : nullptr; }

const SSL_CIPHER_SUITE *suite_by_id(uint32_t id) { return ssl3_cipher_by_id(id); }

}  // namespace kvrl::ssl
