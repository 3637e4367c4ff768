// The configuration file's TLS command sections: applied by name to a
// context or a connection, and the section "system_default" to every new
// context.
#include "ssl_conf.h"

#include "ssl_methods.h"

#include <kovrel/err.h>
#include <kovrel/provider.h>

#include "internal/conf.h"
#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"

namespace {

constexpr char kSystemSection[] = "system_default";

// The sections the "ssl_conf" module recorded for the library context,
// else those of the global default context.
const CONF_IMODULE *sections_of(KVRL_LIB_CTX *libctx) {
    const auto *md = static_cast<const CONF_IMODULE *>(
        kvrl_lib_ctx_get_data(kvrl_lib_ctx_get_concrete(libctx), KVRL_LIB_CTX_SSL_CONF_IMODULE));
    if (md == nullptr) {
        md = static_cast<const CONF_IMODULE *>(
            kvrl_lib_ctx_get_data(KVRL_LIB_CTX_get0_global_default(), KVRL_LIB_CTX_SSL_CONF_IMODULE));
    }
    return md;
}

// Runs the section's commands on the target; the number of failures.
int run_section(SSL *s, SSL_CTX *ctx, const kvrl::conf::SslCommand *cmds, size_t count, bool system, bool diagnostics) {
    kvrl::Owned<SSL_CONF_STATE, SSL_CONF_STATE_free> cctx(SSL_CONF_STATE_new());
    if (cctx == nullptr) {
        return -1;
    }
    uint32_t flags = SSL_CONF_FLAG_FILE;
    if (!system) {
        flags |= SSL_CONF_FLAG_CERTIFICATE | SSL_CONF_FLAG_REQUIRE_PRIVATE;
    }
    const SSL_PROTOCOL_METHOD *meth = nullptr;
    KVRL_LIB_CTX *libctx = nullptr;
    if (s != nullptr) {
        meth = s->method;
        libctx = s->ctx != nullptr ? s->ctx->libctx : nullptr;
        SSL_CONF_STATE_set_ssl(cctx.get(), s);
    } else {
        meth = ctx->method;
        libctx = ctx->libctx;
        SSL_CONF_STATE_set_ssl_ctx(cctx.get(), ctx);
    }
    if (diagnostics) {
        flags |= SSL_CONF_FLAG_SHOW_ERRORS;
    }
    if (meth->accept != ssl_undefined_function) {
        flags |= SSL_CONF_FLAG_SERVER;
    }
    if (meth->connect != ssl_undefined_function) {
        flags |= SSL_CONF_FLAG_CLIENT;
    }
    (void)SSL_CONF_STATE_set_flags(cctx.get(), flags);

    // Commands that load files and decode keys fetch from the target's
    // library context.
    KVRL_LIB_CTX *previous = libctx != nullptr ? KVRL_LIB_CTX_set0_default(libctx) : nullptr;
    int errors = 0;
    for (size_t i = 0; i < count; ++i) {
        const char *cmd = nullptr;
        const char *arg = nullptr;
        kvrl::conf::conf_ssl_command_at(cmds, i, &cmd, &arg);
        if (SSL_CONF_cmd(cctx.get(), cmd, arg) <= 0) {
            ++errors;
        }
    }
    if (SSL_CONF_STATE_finish(cctx.get()) == 0) {
        ++errors;
    }
    if (previous != nullptr) {
        (void)KVRL_LIB_CTX_set0_default(previous);
    }
    return errors;
}

}  // namespace

int ssl_do_config(SSL *s, SSL_CTX *ctx, const char *name, int system) {
    kvrl::err::Mark mark;
    bool sys = system != 0;
    bool diagnostics = false;
    int errors = 0;
    if (s == nullptr && ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        errors = 1;
    } else if (name == nullptr && !sys) {
        KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_INVALID_CONFIGURATION_NAME, "name not specified (name == NULL)");
        errors = 1;
    } else {
        if (name == nullptr) {
            name = kSystemSection;
        }
        KVRL_LIB_CTX *libctx = s != nullptr ? (s->ctx != nullptr ? s->ctx->libctx : nullptr) : ctx->libctx;
        const CONF_IMODULE *md = sections_of(libctx);
        size_t idx = 0;
        if (!kvrl::conf::conf_ssl_find_section(md, name, &idx)) {
            if (!sys) {
                KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_INVALID_CONFIGURATION_NAME, "name=%s", name);
            }
            errors = 1;
        } else {
            const char *section = nullptr;
            size_t count = 0;
            const kvrl::conf::SslCommand *cmds = kvrl::conf::conf_ssl_section_commands(md, idx, &section, &count);
            diagnostics = KVRL_LIB_CTX_get_conf_diagnostics(libctx) != 0;
            errors = cmds != nullptr ? run_section(s, ctx, cmds, count, sys, diagnostics) : 1;
            if (errors < 0) {
                // Not even a state: reported whatever the mode.
                sys = false;
                errors = 1;
            }
        }
    }
    if (errors == 0 || (sys && !diagnostics)) {
        mark.unwind();
        return 1;
    }
    mark.keep();
    return 0;
}

int ssl_ctx_apply_system_section(SSL_CTX *ctx) { return ssl_do_config(nullptr, ctx, nullptr, 1); }

extern "C" {

int SSL_config_section(SSL *s, const char *name) { return ssl_do_config(s, nullptr, name, 0); }

int SSL_CTX_config_section(SSL_CTX *ctx, const char *name) { return ssl_do_config(nullptr, ctx, name, 0); }

}  // extern "C"
