// DTLS-SRTP protection profiles: the built-in table and the list parser
// that the public setters and the use_srtp extension share.
#ifndef KOVREL_SSL_D1_SRTP_H
#define KOVREL_SSL_D1_SRTP_H

#include <kovrel/ssl.h>
#include <kovrel/stack.h>

extern "C" {

// Parses colon-separated profile names into a new list and replaces *out
// with it: 0 on success, 1 on failure ("srtp unknown protection profile"
// for an unknown or empty name, "bad srtp protection profile list" for a
// repeated one, "srtp could not allocate profiles"), *out unchanged.
int ssl_ctx_make_profiles(const char *text, KOVREL_SK **out);

}  // extern "C"

#endif
