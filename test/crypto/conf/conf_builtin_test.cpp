// The built-in modules: the object identifiers a section defines, the TLS
// command sections kept for the TLS layer, and the providers section with
// its parameters, activation, soft loads and recorded providers, on the
// provider framework and through library initialisation.
#include "test/crypto/conf/conf_test.h"
#include "test/support/active_providers.h"

#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include "crypto/conf/conf_provider.h"
#include "internal/conf.h"
#include "internal/dispatch_table.h"
#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/provider.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace conf = kvrl::conf;

using kvrl_test::drain_errors;
using kvrl_test::has_error;
using kvrl_test::load_text;
using kvrl_test::newest_error;

using Commands = std::vector<std::pair<std::string, std::string>>;

// What the TLS layer reads: the commands of a named section of the
// instance linked to a context; nothing when there is none.
const CONF_IMODULE *linked_ssl_conf(KVRL_LIB_CTX *ctx) {
    return static_cast<const CONF_IMODULE *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_SSL_CONF_IMODULE));
}

std::optional<Commands> tls_commands(KVRL_LIB_CTX *ctx, const char *name) {
    const CONF_IMODULE *md = linked_ssl_conf(kvrl_lib_ctx_get_concrete(ctx));
    size_t idx = 0;
    if (!conf::conf_ssl_find_section(md, name, &idx)) {
        return std::nullopt;
    }
    const char *section = nullptr;
    size_t count = 0;
    const conf::SslCommand *cmds = conf::conf_ssl_section_commands(md, idx, &section, &count);
    EXPECT_STREQ(name, section);
    Commands out;
    for (size_t i = 0; i < count; ++i) {
        const char *cmd = nullptr, *arg = nullptr;
        conf::conf_ssl_command_at(cmds, i, &cmd, &arg);
        out.emplace_back(cmd, arg);
    }
    return out;
}

class BuiltinModule : public kvrl_test::ConfFiles {
  protected:
    void TearDown() override {
        NCONF_free(conf_);
        ConfFiles::TearDown();
    }
    int run(const std::string &text, uint32_t flags = 0) {
        NCONF_free(conf_);
        conf_ = load_text(text).conf;
        ERR_clear_all();
        return CONF_modules_load(conf_, nullptr, flags);
    }
    CONF *conf_ = nullptr;
};

const char kTls[] =
    "kovrel_conf = mods\n"
    "[mods]\n"
    "ssl_conf = tls\n"
    "[tls]\n"
    "system_default = defaults\n"
    "other = more\n"
    "[defaults]\n"
    "MinProtocol = TLSv1.2\n"
    "1.Options = ServerPreference\n"
    "2.Options = -SessionTicket\n"
    "[more]\n"
    "CipherString = DEFAULT\n";

TEST_F(BuiltinModule, TlsCommandSections) {
    ASSERT_EQ(1, run(kTls)) << ERR_reason_text(ERR_peek_newest_code());
    EXPECT_EQ((Commands{{"MinProtocol", "TLSv1.2"}, {"Options", "ServerPreference"}, {"Options", "-SessionTicket"}}),
              tls_commands(nullptr, "system_default"));
    EXPECT_EQ((Commands{{"CipherString", "DEFAULT"}}), tls_commands(nullptr, "other"));
    EXPECT_FALSE(tls_commands(nullptr, "more").has_value());
    // The commands go with their instance.
    CONF_modules_end_all();
    EXPECT_FALSE(tls_commands(nullptr, "system_default").has_value());
}

// A second configuration of the same context keeps its sections unlinked:
// the first one stays what the TLS layer sees.
TEST_F(BuiltinModule, TheFirstTlsConfigurationOfAContextStays) {
    ASSERT_EQ(1, run(kTls));
    ASSERT_EQ(1, run("kovrel_conf=mods\n[mods]\nssl_conf=tls\n[tls]\nsystem_default=x\n[x]\nA=B\n"));
    EXPECT_EQ(3u, tls_commands(nullptr, "system_default").value_or(Commands{}).size());
}

TEST_F(BuiltinModule, TlsSectionErrors) {
    struct Case {
        const char *text;
        int reason;
        const char *data;
    };
    const Case cases[] = {
        {"kovrel_conf=mods\n[mods]\nssl_conf=tls\n", CONF_R_SSL_SECTION_NOT_FOUND, "section=tls"},
        {"kovrel_conf=mods\n[mods]\nssl_conf=tls\n[tls]\n", CONF_R_SSL_SECTION_EMPTY, "section=tls"},
        {"kovrel_conf=mods\n[mods]\nssl_conf=tls\n[tls]\nsystem_default=missing\n",
         CONF_R_SSL_COMMAND_SECTION_NOT_FOUND, "name=system_default, value=missing"},
        {"kovrel_conf=mods\n[mods]\nssl_conf=tls\n[tls]\na=x\nsystem_default=empty\n[x]\nk=v\n[empty]\n",
         CONF_R_SSL_COMMAND_SECTION_EMPTY, "name=system_default, value=empty"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(-1, run(c.text)) << c.text;
        const char *data = nullptr;
        int flags = 0;
        EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, c.reason), ERR_peek_oldest_with_data(&data, &flags)) << c.text;
        EXPECT_STREQ(c.data, data);
        // A failed instance leaves nothing for the TLS layer.
        EXPECT_EQ(nullptr, linked_ssl_conf(kvrl_lib_ctx_get_concrete(nullptr)));
    }
}

// The object identifiers a configuration defines: a dotted text alone,
// a long name and a dotted text split at the last comma (blanks around
// the long name dropped), a leading comma.
TEST_F(BuiltinModule, ObjectIdentifierSections) {
    ASSERT_EQ(1, run("kovrel_conf=mods\n[mods]\noid_section=oids\n[oids]\n"
                     "kvOidAlone = 1.3.6.1.4.1.59999.10.1\n"
                     "kvOidLong = \"  My Long Name , 1.3.6.1.4.1.59999.10.2\"\n"
                     "kvOidTwo = One, Two, 1.3.6.1.4.1.59999.10.3\n"
                     "kvOidComma = ,1.3.6.1.4.1.59999.10.4\n"))
        << ERR_reason_text(ERR_peek_newest_code());
    struct Case {
        const char *sn, *ln, *oid;
    };
    const Case cases[] = {
        {"kvOidAlone", "kvOidAlone", "1.3.6.1.4.1.59999.10.1"},
        {"kvOidLong", "My Long Name", "1.3.6.1.4.1.59999.10.2"},
        {"kvOidTwo", "One, Two", "1.3.6.1.4.1.59999.10.3"},
        {"kvOidComma", "kvOidComma", "1.3.6.1.4.1.59999.10.4"},
    };
    for (const Case &c : cases) {
        const int nid = OBJ_sn2nid(c.sn);
        ASSERT_NE(NID_UNDEF, nid) << c.sn;
        EXPECT_STREQ(c.ln, OBJ_nid2ln(nid)) << c.sn;
        EXPECT_EQ(nid, OBJ_txt2nid(c.oid)) << c.sn;
    }
}

// A line that cannot make its object ends the module; the objects of the
// lines before it stay.
TEST_F(BuiltinModule, ObjectIdentifierSectionErrors) {
    struct Case {
        const char *text;
        int reason;
        const char *data;  // "" for none
    };
    const Case cases[] = {
        {"kovrel_conf=mods\n[mods]\noid_section=missing\n", ASN1_R_ERROR_LOADING_SECTION, ""},
        {"kovrel_conf=mods\n[mods]\noid_section=o\n[o]\nkvOidFirst=1.3.6.1.4.1.59999.11.1\nkvOidEmpty=name,\n",
         ASN1_R_ADDING_OBJECT, ""},
        {"kovrel_conf=mods\n[mods]\noid_section=o\n[o]\nkvOidBlank=\" , 1.3.6.1.4.1.59999.11.2\"\n",
         ASN1_R_ADDING_OBJECT, ""},
        {"kovrel_conf=mods\n[mods]\noid_section=o\n[o]\nSHA256=1.3.6.1.4.1.59999.11.3\n", ASN1_R_ADDING_OBJECT, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(-1, run(c.text)) << c.text;
        // The module's error (after the object layer's own, where it
        // raised one), then the run's.
        std::optional<std::string> data;
        bool module_failed = false;
        for (;;) {
            const char *d = nullptr;
            int flags = 0;
            const uint32_t e = ERR_take_oldest_full(nullptr, nullptr, nullptr, &d, &flags);
            if (e == 0) {
                break;
            }
            if (e == ERR_PACK(ERR_LIB_ASN1, c.reason)) {
                data = d != nullptr && (flags & ERR_DATA_TEXT) != 0 ? d : "";
            }
            module_failed |= e == ERR_PACK(ERR_LIB_CONF, CONF_R_MODULE_INITIALIZATION_ERROR);
        }
        ASSERT_TRUE(data.has_value()) << c.text;
        EXPECT_EQ(c.data, *data) << c.text;
        EXPECT_TRUE(module_failed) << c.text;
    }
    EXPECT_NE(NID_UNDEF, OBJ_sn2nid("kvOidFirst"));
    EXPECT_EQ(NID_UNDEF, OBJ_sn2nid("kvOidEmpty"));
    EXPECT_EQ(NID_UNDEF, OBJ_txt2nid("1.3.6.1.4.1.59999.11.3"));
}

// The first lookup that misses the built-in objects loads the
// configuration, so the objects the file defines answer it.
TEST_F(BuiltinModule, ConfiguredObjectsAnswerTheFirstMiss) {
    put("kovrel.cnf",
        "kovrel_conf=mods\n[mods]\noid_section=oids\n[oids]\nkvOidFile=Filed Object, 1.3.6.1.4.1.59999.12.1\n");
    set_env("KOVREL_CONF", "Vossik:kovrel.cnf");
    const int nid = OBJ_txt2nid("Filed Object");
    EXPECT_NE(NID_UNDEF, nid);
    EXPECT_EQ(nid, OBJ_sn2nid("kvOidFile"));
}

// The parameters of a provider section: values, subsections named by a
// value (their entries "<key>.<entry>", to any depth), the directives too.
TEST_F(BuiltinModule, ProviderParametersWithSubsections) {
    ASSERT_EQ(1, run("[p]\nidentity=mine\na=1\nsub=subsect\n[subsect]\nx=2\ndeeper=deep\n[deep]\ny=3\n"));
    KVRL_PROVIDER_INFO record{};
    KVRL_PROVIDER_INFO *info = &record;
    EXPECT_EQ(1, conf::provider_conf_collect_params(nullptr, info, nullptr, "p", conf_));
    EXPECT_EQ(1, conf::provider_conf_collect_params(nullptr, info, "pre", "subsect", conf_));
    std::vector<std::string> got;
    for (int i = 0; i < KOVREL_sk_count(info->parameters); ++i) {
        const auto *pair = static_cast<const infopair *>(KOVREL_sk_get(info->parameters, i));
        got.push_back(std::string(pair->name) + "=" + pair->value);
    }
    kvrl_provider_info_release(info);
    EXPECT_EQ(
        (std::vector<std::string>{"identity=mine", "a=1", "sub.x=2", "sub.deeper.y=3", "pre.x=2", "pre.deeper.y=3"}),
        got);
}

TEST_F(BuiltinModule, ProviderParameterLoopsAndLongNames) {
    ASSERT_EQ(1, run("[p]\na=q\n[q]\nb=p\n"));
    KVRL_PROVIDER_INFO record{};
    KVRL_PROVIDER_INFO *info = &record;
    ERR_clear_all();
    EXPECT_EQ(-1, conf::provider_conf_collect_params(nullptr, info, nullptr, "p", conf_));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_RECURSIVE_SECTION_REFERENCE), ERR_peek_newest_code());
    const std::string k300(300, 'k');
    ASSERT_EQ(1, run("[p]\n" + k300 + "=q\n[q]\n" + std::string(210, 'j') + "=1\n" + std::string(211, 'm') + "=2\n"));
    EXPECT_EQ(-1, conf::provider_conf_collect_params(nullptr, info, nullptr, "p", conf_));
    EXPECT_EQ(0u, ERR_peek_newest_code()) << "a name too long raises nothing";
    EXPECT_EQ(1, KOVREL_sk_count(info->parameters)) << "the 511-byte name passed";
    kvrl_provider_info_release(info);
}

TEST_F(BuiltinModule, ProviderSectionErrors) {
    struct Case {
        const char *text;
        const char *data;  // of the providers module's error, null for none
    };
    const Case cases[] = {
        {"kovrel_conf=mods\n[mods]\nproviders=provs\n", nullptr},
        {"kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nbase=missing\n", "section=missing not found"},
        {"kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nbase=b\n[b]\nactivate=On\n",
         "directive activate set to unrecognized value"},
        {"kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nbase=b\n[b]\nx.soft_load=maybe\n",
         "directive soft_load set to unrecognized value"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(-1, run(c.text)) << c.text;
        const char *data = nullptr;
        int flags = 0;
        EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, CRYPTO_R_PROVIDER_SECTION_ERROR), ERR_peek_oldest_with_data(&data, &flags))
            << c.text;
        if (c.data != nullptr) {
            EXPECT_STREQ(c.data, data);
        }
    }
}

// A provider section without "activate" and without entries records nothing.
TEST_F(BuiltinModule, AnEmptyProviderSectionRecordsNothing) {
    EXPECT_EQ(1, run("kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nlater=l\n[l]\n"))
        << ERR_reason_text(ERR_peek_newest_code());
}

// A configuration that activates a provider switches the fallbacks off
// before it tries, so a context whose configured provider did not come up
// gets no default provider either; the failure stops the module.
TEST_F(BuiltinModule, AnActivationSwitchesTheFallbacksOffFirst) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_get0_global_default();
    EXPECT_EQ(-1, run("kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nkvnone=p\n[p]\nactivate=1\n"));
    const auto errors = drain_errors();
    EXPECT_TRUE(has_error(errors, ERR_LIB_CRYPTO, ERR_LIB_DSO | ERR_REASON_COMMON)) << "no module is loaded";
    EXPECT_TRUE(has_error(errors, ERR_LIB_CONF, CONF_R_MODULE_INITIALIZATION_ERROR));
    EXPECT_FALSE(kvrl::provider::fallbacks_allowed(ctx));
    EXPECT_EQ(0, KVRL_PROVIDER_available(ctx, "default"));
    EXPECT_EQ(0, KVRL_PROVIDER_available(ctx, "kvnone"));
}

// A soft load whose provider does not come up is passed over: the module
// succeeds, so its errors go and the earlier ones stay; the next provider
// line still runs.  The fallbacks are off all the same.
TEST_F(BuiltinModule, AFailedSoftLoadIsPassedOver) {
    NCONF_free(conf_);
    conf_ = load_text(
                "kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nkvnone=p\nlater=l\n"
                "[p]\nactivate=1\nsoft_load=yes\n[l]\nx=1\n")
                .conf;
    ERR_clear_all();
    KVRL_RAISE_DATA(ERR_LIB_BIO, ERR_R_INTERNAL_ERROR, "earlier");
    EXPECT_EQ(1, CONF_modules_load(conf_, nullptr, 0)) << ERR_reason_text(ERR_peek_newest_code());
    const char *data = nullptr;
    int flags = 0;
    EXPECT_EQ(ERR_PACK(ERR_LIB_BIO, ERR_R_INTERNAL_ERROR),
              ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags));
    EXPECT_STREQ("earlier", data);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_FALSE(kvrl::provider::fallbacks_allowed(KVRL_LIB_CTX_get0_global_default()));
}

// Library initialisation reads the configuration file and runs both
// sections: the TLS layer then finds its commands.
TEST_F(BuiltinModule, TheTlsSectionThroughInitialisation) {
    put("kovrel.cnf", "kovrel_conf=mods\n[mods]\nssl_conf=tls\n[tls]\nsystem_default=s\n[s]\nMinProtocol=TLSv1.3\n");
    set_env("KOVREL_CONF", nullptr);
    ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ(0u, ERR_peek_newest_code()) << ERR_reason_text(ERR_peek_newest_code());
    EXPECT_EQ((Commands{{"MinProtocol", "TLSv1.3"}}),
              tls_commands(KVRL_LIB_CTX_get0_global_default(), "system_default"));
}

// An application's provider: its init reads its configuration pair
// "greeting" through the core, as a provider reads its parameters.
struct AppSeen {
    int inits = 0;
    std::string greeting;
};
AppSeen g_app;

int app_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    static const KVRL_DISPATCH none[] = {{0, nullptr}};
    ++g_app.inits;
    auto get_params =
        kvrl::dispatch::find_as<int (*)(const KVRL_CORE_HANDLE *, KVRL_PARAM *)>(in, KVRL_FUNC_CORE_GET_PARAMS);
    char *greeting = nullptr;
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_ptr("greeting", &greeting, 0), KVRL_PARAM_make_end()};
    if (get_params == nullptr || !get_params(handle, params)) {
        return 0;
    }
    g_app.greeting = greeting != nullptr ? greeting : "(none)";
    *out = none;
    *provctx = nullptr;
    return 1;
}

using kvrl_test::active_providers;

const char kProvidersAndTls[] =
    "kovrel_conf = mods\n"
    "[mods]\n"
    "providers = provs\n"
    "ssl_conf = tls\n"
    "[provs]\n"
    "default = default_sect\n"
    "base = base_sect\n"
    "kv.app = app_sect\n"
    "later = later_sect\n"
    "[default_sect]\n"
    "activate = 1\n"
    "[base_sect]\n"
    "activate = yes\n"
    "some.setting = value\n"
    "[app_sect]\n"
    "identity = kvapp\n"
    "activate = 1\n"
    "greeting = hello from the file\n"
    "[later_sect]\n"
    "identity = kvlater\n"
    "greeting = kept for later\n"
    "[tls]\n"
    "system_default = tls_sect\n"
    "[tls_sect]\n"
    "MinProtocol = TLSv1.3\n";

// Library initialisation reads the configuration file: the built-in
// providers and an application's provider (registered before) are
// activated with their parameters, the fallbacks are off, a provider only
// recorded gets its parameters when it is loaded later, and the TLS layer
// finds its commands.
TEST_F(BuiltinModule, ProvidersThroughInitialisation) {
    g_app = {};
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_get0_global_default();
    ASSERT_EQ(1, KVRL_PROVIDER_add_builtin(nullptr, "kvapp", app_init));
    ASSERT_EQ(1, KVRL_PROVIDER_add_builtin(nullptr, "kvlater", app_init));
    put("kovrel.cnf", kProvidersAndTls);
    set_env("KOVREL_CONF", "Vossik:kovrel.cnf");
    ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ(0u, ERR_peek_newest_code()) << ERR_reason_text(ERR_peek_newest_code());
    EXPECT_EQ((std::set<std::string>{"base", "default", "kvapp"}), active_providers(ctx));
    EXPECT_FALSE(kvrl::provider::fallbacks_allowed(ctx));
    EXPECT_EQ(1, g_app.inits);
    EXPECT_EQ("hello from the file", g_app.greeting);
    KVRL_PROVIDER *base = kvrl_provider_find(ctx, "base", 1);
    ASSERT_NE(nullptr, base);
    EXPECT_EQ(1, KVRL_PROVIDER_config_flag(base, "activate", 0)) << "the directives are parameters too";
    char *setting = nullptr;
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_ptr("some.setting", &setting, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, KVRL_PROVIDER_copy_config_pairs(base, params));
    EXPECT_STREQ("value", setting);
    kvrl_provider_free(base);
    EXPECT_EQ(nullptr, kvrl_provider_find(ctx, "kvlater", 1)) << "recorded, not loaded";
    EXPECT_EQ((Commands{{"MinProtocol", "TLSv1.3"}}), tls_commands(ctx, "system_default"));
    // The recorded provider, loaded now, gets what the file gave it.
    KVRL_PROVIDER *later = KVRL_PROVIDER_activate_by_name(nullptr, "kvlater");
    ASSERT_NE(nullptr, later) << ERR_reason_text(ERR_peek_newest_code());
    EXPECT_EQ(2, g_app.inits);
    EXPECT_EQ("kept for later", g_app.greeting);
    EXPECT_EQ(1, KVRL_PROVIDER_release(later));
}

// The configuration may come before the application registers its
// provider: the recorded parameters and the registered init function make
// one provider, in either order.  A predefined provider takes recorded
// parameters too.
TEST_F(BuiltinModule, RecordedParametersMeetAProviderRegisteredAfterThem) {
    g_app = {};
    ASSERT_EQ(1, run("kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nkvapp=a\n[a]\ngreeting=early\n"));
    ASSERT_EQ(1, KVRL_PROVIDER_add_builtin(nullptr, "kvapp", app_init));
    KVRL_PROVIDER *p = KVRL_PROVIDER_activate_by_name(nullptr, "kvapp");
    ASSERT_NE(nullptr, p) << ERR_reason_text(ERR_peek_newest_code());
    EXPECT_EQ("early", g_app.greeting);
    EXPECT_EQ(1, KVRL_PROVIDER_release(p));
    // A predefined name keeps its own init function and takes the pairs.
    ASSERT_EQ(1, run("kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nnull=n\n[n]\nflag=on\n"));
    KVRL_PROVIDER *n = KVRL_PROVIDER_activate_by_name(nullptr, "null");
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(1, KVRL_PROVIDER_config_flag(n, "flag", 0));
    EXPECT_EQ(nullptr, KVRL_PROVIDER_ask_operation(n, KVRL_OP_DIGEST, nullptr)) << "still the null provider";
    EXPECT_EQ(1, KVRL_PROVIDER_release(n));
}

// A provider that names a module is recorded with its path; loading it
// later loads nothing (no module is ever loaded) and says so.
TEST_F(BuiltinModule, ARecordedModuleIsNeverLoaded) {
    ASSERT_EQ(1,
              run("kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nkvmod=m\n[m]\nmodule=Vossik:kvmod.library\n"));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(nullptr, KVRL_PROVIDER_activate_by_name(nullptr, "kvmod"));
    const char *data = nullptr;
    int flags = 0;
    EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_LIB_DSO | ERR_REASON_COMMON), ERR_peek_oldest_with_data(&data, &flags));
    EXPECT_STREQ("name=kvmod", data);
}

// A configuration whose provider cannot be loaded: under the start-up's
// flags (return codes ignored) initialisation succeeds and takes the
// errors back, and no provider is active, since the configuration
// switched the fallbacks off.
TEST_F(BuiltinModule, AProviderThatCannotBeLoadedLeavesNoProvider) {
    put("kovrel.cnf", "kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nkvnone=p\n[p]\nactivate=1\n");
    set_env("KOVREL_CONF", "Vossik:kovrel.cnf");
    ERR_clear_all();
    ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    EXPECT_EQ((std::set<std::string>{}), active_providers(nullptr));
}

// A context of the application's own, configured from a file: its
// providers and its TLS link are its own, the default context's untouched.
TEST_F(BuiltinModule, ApplyingAConfigurationToAContext) {
    put("own.cnf",
        "kovrel_conf=mods\n[mods]\nproviders=provs\nssl_conf=tls\n[provs]\nbase=b\n[b]\nactivate=1\n"
        "[tls]\nsystem_default=t\n[t]\nCipherString=DEFAULT\n");
    put("broken.cnf", "kovrel_conf=missing\n");
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(1, KVRL_LIB_CTX_apply_config(ctx, "Vossik:own.cnf")) << ERR_reason_text(ERR_peek_newest_code());
    EXPECT_EQ((std::set<std::string>{"base"}), active_providers(ctx));
    EXPECT_EQ((Commands{{"CipherString", "DEFAULT"}}), tls_commands(ctx, "system_default"));
    EXPECT_EQ(nullptr, linked_ssl_conf(KVRL_LIB_CTX_get0_global_default()));
    EXPECT_EQ(nullptr, kvrl_provider_find(KVRL_LIB_CTX_get0_global_default(), "base", 1));
    // A failure answers 0 and leaves its errors.
    ERR_clear_all();
    EXPECT_EQ(0, KVRL_LIB_CTX_apply_config(ctx, "Vossik:broken.cnf"));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_KOVREL_CONF_REFERENCES_MISSING_SECTION), ERR_peek_newest_code());
    ERR_clear_all();
    EXPECT_EQ(0, KVRL_LIB_CTX_apply_config(ctx, "Vossik:absent.cnf"));
    EXPECT_NE(0u, ERR_peek_newest_code());
    ERR_clear_all();
    // The context goes while its TLS instance lives: the instance's end
    // later finds no context to unlink.
    KVRL_LIB_CTX_free(ctx);
    CONF_modules_end_all();
}

}  // namespace
