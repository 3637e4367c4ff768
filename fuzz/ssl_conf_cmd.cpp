// Configuration commands over arbitrary names and values on a fresh
// context (or a connection of it, or no target): every result is one of
// the documented ones and agrees with the command's value type, and the
// finishing step succeeds.  Certificate commands stay off, so that no
// input names a file to open.
//
// Input: a flags byte (mode, roles, errors shown), a target byte, then
// commands as name NUL value NUL (a value of a single 0xFF byte is null).
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_conf.h>

#include <string>
#include <vector>

namespace {

constexpr size_t kMaxCommands = 32;

// The next NUL-terminated field, or false at the end of the input.
bool next_field(std::span<const uint8_t> &in, std::string *out) {
    if (in.empty()) {
        return false;
    }
    size_t n = 0;
    while (n < in.size() && in[n] != 0) {
        ++n;
    }
    out->assign(reinterpret_cast<const char *>(in.data()), n);
    in = in.subspan(n < in.size() ? n + 1 : n);
    return true;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 2 || data.size() > 4096) {
        return;
    }
    const uint8_t f = data[0];
    uint32_t flags = (f & 1) != 0 ? SSL_CONF_FLAG_CMDLINE : SSL_CONF_FLAG_FILE;
    flags |= (f & 2) != 0 ? SSL_CONF_FLAG_CLIENT : 0;
    flags |= (f & 4) != 0 ? SSL_CONF_FLAG_SERVER : 0;
    flags |= (f & 8) != 0 ? SSL_CONF_FLAG_SHOW_ERRORS : 0;
    const uint8_t target = data[1] % 3;
    std::span<const uint8_t> in = data.subspan(2);

    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    FUZZ_CHECK(ctx != nullptr);
    SSL *s = target == 1 ? SSL_new(ctx) : nullptr;
    SSL_CONF_STATE *cctx = SSL_CONF_STATE_new();
    FUZZ_CHECK(cctx != nullptr);
    (void)SSL_CONF_STATE_set_flags(cctx, flags);
    if (target == 0) {
        SSL_CONF_STATE_set_ssl_ctx(cctx, ctx);
    } else if (target == 1) {
        FUZZ_CHECK(s != nullptr);
        SSL_CONF_STATE_set_ssl(cctx, s);
    }

    std::string name;
    std::string value;
    for (size_t i = 0; i < kMaxCommands && next_field(in, &name); ++i) {
        const bool have_value = next_field(in, &value) && value != "\xff";
        const char *v = have_value ? value.c_str() : nullptr;
        const int kind = SSL_CONF_cmd_value_kind(cctx, name.c_str());
        const int r = SSL_CONF_cmd(cctx, name.c_str(), v);
        FUZZ_CHECK(r == 2 || r == 1 || r == 0 || r == -2 || r == -3);
        FUZZ_CHECK((kind == SSL_CONF_TYPE_UNKNOWN) == (r == -2));
        FUZZ_CHECK((kind == SSL_CONF_TYPE_NONE) == (r == 1));
        FUZZ_CHECK(r != -3 || v == nullptr);
        FUZZ_CHECK(kind != SSL_CONF_TYPE_FILE && kind != SSL_CONF_TYPE_DIR && kind != SSL_CONF_TYPE_STORE);
        if ((flags & SSL_CONF_FLAG_SHOW_ERRORS) == 0 && r != 0) {
            FUZZ_CHECK(ERR_peek_oldest_code() == 0);
        }
        ERR_clear_all();
    }
    FUZZ_CHECK(SSL_CONF_STATE_finish(cctx) == 1);
    // The context still makes connections.
    SSL *after = SSL_new(ctx);
    SSL_release(after);
    SSL_CONF_STATE_free(cctx);
    SSL_release(s);
    SSL_CTX_release(ctx);
    ERR_clear_all();
}
