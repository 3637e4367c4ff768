// The "ssl_conf" module: named sections of TLS configuration commands,
// read at configuration time and kept, linked to the library context,
// until the TLS layer applies one of them by name.
//
//     [kovrel_conf_section]  ssl_conf = tls
//     [tls]                  system_default = tls_defaults
//     [tls_defaults]         MinProtocol = TLSv1.2
//                            1.Options = ...   (the command after the first ".")
#include "internal/conf.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>

namespace kvrl::conf {
namespace {

// Copies the named command sections of a parsed configuration into an SslConf owned by the module
// instance, and answers lookups on that copy. Initialisation checks the top section, drops what
// the instance held, links the instance to the library context and fills one SslSection per line;
// a failure on the way releases the copy again. Readers first turn a name into an index, then
// fetch that section's command array, then read single commands from it. What they get are
// pointers into the copy, valid until the instance is released or initialised again.
SslConf *data_of(const CONF_IMODULE *md) { return static_cast<SslConf *>(md->usr_data); }

void ssl_module_release(CONF_IMODULE *md) {
    SslConf *d = data_of(md);
    if (d == nullptr) {
        return;
    }
    // Cleared before the memory is freed, so that a second release of the same instance finds null
    // and returns.
    md->usr_data = nullptr;
    (void)kvrl_lib_ctx_unlink_ssl_conf_module(nullptr, md);
    // Also runs on a half-built copy: the arrays come zeroed, so entries that were never filled
    // hold null pointers and a count of 0.
    for (size_t i = 0; d->sections != nullptr && i < d->count; ++i) {
        SslSection &s = d->sections[i];
        for (size_t j = 0; s.commands != nullptr && j < s.count; ++j) {
            KVRL_FREE(s.commands[j].name);
            KVRL_FREE(s.commands[j].arg);
        }
        KVRL_FREE(s.commands);
        KVRL_FREE(s.name);
    }
    KVRL_FREE(d->sections);
    KVRL_FREE(d);
}

// One command section: its name, and each line's command and argument.
[[nodiscard]] bool read_section(const CONF *cnf, const CONF_VALUE *line, SslSection *s) {
    KOVREL_SK *cmds = NCONF_get_section(cnf, line->value);
    if (cmds == nullptr || KOVREL_sk_count(cmds) == 0) {
        KVRL_RAISE_DATA(ERR_LIB_CONF,
                        cmds == nullptr ? CONF_R_SSL_COMMAND_SECTION_NOT_FOUND : CONF_R_SSL_COMMAND_SECTION_EMPTY,
                        "name=%s, value=%s", line->name, line->value);
        return false;
    }
    const auto n = static_cast<size_t>(KOVREL_sk_count(cmds));
    s->name = KVRL_STRDUP(line->name);
    s->commands = static_cast<SslCommand *>(KVRL_ZALLOC_ARRAY(n, sizeof(SslCommand)));
    if (s->name == nullptr || s->commands == nullptr) {
        return false;
    }
    // Set once the array exists and before it is filled. If a later copy fails, the release walks
    // all n entries, of which the unfilled ones are null.
    s->count = n;
    for (size_t j = 0; j < n; ++j) {
        const auto *c = static_cast<const CONF_VALUE *>(KOVREL_sk_get(cmds, static_cast<int>(j)));
        const char *dot = std::strchr(c->name, '.');
        SslCommand &cmd = s->commands[j];
        // a.b.c is stored as b.c, and a name without a dot is kept whole.
        if ((cmd.name = KVRL_STRDUP(dot != nullptr ? dot + 1 : c->name)) == nullptr ||
            (cmd.arg = KVRL_STRDUP(c->value)) == nullptr) {
            return false;
        }
    }
    return true;
}

int ssl_module_init(CONF_IMODULE *md, const CONF *cnf) {
    const char *section = md->value;
    KOVREL_SK *lines = NCONF_get_section(cnf, section);
    if (lines == nullptr || KOVREL_sk_count(lines) == 0) {
        KVRL_RAISE_DATA(ERR_LIB_CONF, lines == nullptr ? CONF_R_SSL_SECTION_NOT_FOUND : CONF_R_SSL_SECTION_EMPTY,
                        "section=%s", section);
        return 0;
    }
    // Comes after the section check, so a missing or empty section leaves the instance's earlier
    // copy in place.
    ssl_module_release(md);
    auto *d = static_cast<SslConf *>(KVRL_ZALLOC(sizeof(SslConf)));
    if (d == nullptr) {
        return 0;
    }
    md->usr_data = d;
    const auto n = static_cast<size_t>(KOVREL_sk_count(lines));
    d->sections = static_cast<SslSection *>(KVRL_ZALLOC_ARRAY(n, sizeof(SslSection)));
    // A context keeps one link; a second configuration of the same context
    // keeps its sections unlinked.
    KVRL_LIB_CTX *ctx = kvrl_lib_ctx_get_concrete(NCONF_get0_libctx(cnf));
    (void)kvrl_lib_ctx_link_ssl_conf_module(ctx, md);
    bool ok = ctx != nullptr && d->sections != nullptr;
    if (ok) {
        d->count = n;
    }
    for (size_t i = 0; ok && i < n; ++i) {
        ok = read_section(cnf, static_cast<const CONF_VALUE *>(KOVREL_sk_get(lines, static_cast<int>(i))),
                          &d->sections[i]);
    }
    if (!ok) {
        ssl_module_release(md);
        return 0;
    }
    return 1;
}

}  // namespace

int kvrl_add_ssl_conf_module() { return CONF_module_add("ssl_conf", ssl_module_init, ssl_module_release); }

// Linear search with an exact, case-sensitive match; of two sections with the same name the first
// wins. idx is written only when 1 is returned.
int conf_ssl_find_section(const CONF_IMODULE *md, const char *name, size_t *idx) {
    const SslConf *d = md != nullptr ? data_of(md) : nullptr;
    if (d == nullptr || d->sections == nullptr || name == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < d->count; ++i) {
        if (std::strcmp(d->sections[i].name, name) == 0) {
            *idx = i;
            return 1;
        }
    }
    return 0;
}

// idx is not compared with the section count here, so it must come from conf_ssl_find_section on
// the same, unchanged instance. name and count stay unwritten when null is returned for want of
// data.
const SslCommand *conf_ssl_section_commands(const CONF_IMODULE *md, size_t idx, const char **name, size_t *count) {
    const SslConf *d = md != nullptr ? data_of(md) : nullptr;
    if (d == nullptr || d->sections == nullptr) {
        return nullptr;
    }
    const SslSection &s = d->sections[idx];
    *name = s.name;
    *count = s.count;
    return s.commands;
}

// idx must be below the count that conf_ssl_section_commands reported for this array.
void conf_ssl_command_at(const SslCommand *commands, size_t idx, const char **cmd, const char **arg) {
    *cmd = commands[idx].name;
    *arg = commands[idx].arg;
}

}  // namespace kvrl::conf
