// The built-in modules: the TLS command sections kept for the TLS layer,
// and the providers section with its parameters, activation and soft loads.
#include "test/crypto/conf/conf_test.h"

#include "crypto/conf/conf_framework.h"
#include "crypto/conf/conf_provider.h"
#include "internal/conf.h"
#include "internal/err.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace conf = kvrl::conf;
namespace fw = kvrl::conf::framework;

using kvrl_test::drain_errors;
using kvrl_test::has_error;
using kvrl_test::load_text;
using kvrl_test::newest_error;

using Commands = std::vector<std::pair<std::string, std::string>>;

// What the TLS layer reads: the commands of a named section of the
// instance linked to a context; nothing when there is none.
std::optional<Commands> tls_commands(KVRL_LIB_CTX *ctx, const char *name) {
    const CONF_IMODULE *md = fw::ssl_conf_module(fw::concrete(ctx));
    size_t idx = 0;
    if (!conf::ssl_find_section(md, name, &idx)) {
        return std::nullopt;
    }
    const char *section = nullptr;
    size_t count = 0;
    const conf::SslCommand *cmds = conf::ssl_section_commands(md, idx, &section, &count);
    EXPECT_STREQ(name, section);
    Commands out;
    for (size_t i = 0; i < count; ++i) {
        const char *cmd = nullptr, *arg = nullptr;
        conf::ssl_command_at(cmds, i, &cmd, &arg);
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
        EXPECT_EQ(nullptr, fw::ssl_conf_module(fw::concrete(nullptr)));
    }
}

// The parameters of a provider section: values, subsections named by a
// value (their entries "<key>.<entry>", to any depth), the directives too.
TEST_F(BuiltinModule, ProviderParametersWithSubsections) {
    ASSERT_EQ(1, run("[p]\nidentity=mine\na=1\nsub=subsect\n[subsect]\nx=2\ndeeper=deep\n[deep]\ny=3\n"));
    fw::ProviderInfo *info = fw::info_create("p", nullptr);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(1, conf::provider_conf_collect_params(nullptr, info, nullptr, "p", conf_));
    EXPECT_EQ(1, conf::provider_conf_collect_params(nullptr, info, "pre", "subsect", conf_));
    std::vector<std::string> got;
    for (size_t i = 0; i < fw::info_pair_count(info); ++i) {
        const char *n = nullptr, *v = nullptr;
        fw::info_pair(info, i, &n, &v);
        got.push_back(std::string(n) + "=" + v);
    }
    fw::info_release(info);
    EXPECT_EQ(
        (std::vector<std::string>{"identity=mine", "a=1", "sub.x=2", "sub.deeper.y=3", "pre.x=2", "pre.deeper.y=3"}),
        got);
}

TEST_F(BuiltinModule, ProviderParameterLoopsAndLongNames) {
    ASSERT_EQ(1, run("[p]\na=q\n[q]\nb=p\n"));
    fw::ProviderInfo *info = fw::info_create("p", nullptr);
    ERR_clear_all();
    EXPECT_EQ(-1, conf::provider_conf_collect_params(nullptr, info, nullptr, "p", conf_));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_RECURSIVE_SECTION_REFERENCE), ERR_peek_newest_code());
    const std::string k300(300, 'k');
    ASSERT_EQ(1, run("[p]\n" + k300 + "=q\n[q]\n" + std::string(210, 'j') + "=1\n" + std::string(211, 'm') + "=2\n"));
    EXPECT_EQ(-1, conf::provider_conf_collect_params(nullptr, info, nullptr, "p", conf_));
    EXPECT_EQ(0u, ERR_peek_newest_code()) << "a name too long raises nothing";
    EXPECT_EQ(1u, fw::info_pair_count(info)) << "the 511-byte name passed";
    fw::info_release(info);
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

// An activation that fails leaves the fallbacks switched on: a context
// whose configured provider did not come up still gets the default one.
TEST_F(BuiltinModule, AFailedActivationKeepsTheFallbacks) {
    const int stops = fw::standin_fallback_stops();
    EXPECT_EQ(-1, run("kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nkvnone=p\n[p]\nactivate=1\n"));
    EXPECT_EQ(stops, fw::standin_fallback_stops());
    EXPECT_TRUE(has_error(drain_errors(), ERR_LIB_CONF, CONF_R_MODULE_INITIALIZATION_ERROR));
}

// A soft load that fails takes back its own errors and no others.
TEST_F(BuiltinModule, AFailedSoftLoadRemovesOnlyItsOwnErrors) {
    NCONF_free(conf_);
    conf_ = load_text("kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nkvnone=p\n[p]\nactivate=1\nsoft_load=yes\n")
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
}

const char kProviders[] =
    "kovrel_conf = mods\n"
    "[mods]\n"
    "providers = provs\n"
    "ssl_conf = tls\n"
    "[provs]\n"
    "default = default_sect\n"
    "base = base_sect\n"
    "[default_sect]\n"
    "activate = 1\n"
    "[base_sect]\n"
    "activate = yes\n"
    "some.setting = value\n"
    "[tls]\n"
    "system_default = tls_sect\n"
    "[tls_sect]\n"
    "MinProtocol = TLSv1.3\n";

// Library initialisation reads the configuration file and runs both
// sections: the TLS layer then finds its commands.
TEST_F(BuiltinModule, TheTlsSectionThroughInitialisation) {
    put("kovrel.cnf", "kovrel_conf=mods\n[mods]\nssl_conf=tls\n[tls]\nsystem_default=s\n[s]\nMinProtocol=TLSv1.3\n");
    set_env("KOVREL_CONF", nullptr);
    ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ(0u, ERR_peek_newest_code()) << ERR_reason_text(ERR_peek_newest_code());
    EXPECT_EQ((Commands{{"MinProtocol", "TLSv1.3"}}), tls_commands(fw::global_default(), "system_default"));
}

TEST_F(BuiltinModule, ProvidersThroughInitialisation) {
    if (!fw::providers_built()) {
        GTEST_SKIP() << "the provider calls (kvrl_provider_find, kvrl_provider_create, "
                        "kvrl_provider_take_activation, kvrl_provider_add_to_store, "
                        "kvrl_provider_store_stop_fallbacks, kvrl_provider_info_add_to_store) are stand-ins "
                        "until the provider framework is part of the library";
    }
    put("kovrel.cnf", kProviders);
    set_env("KOVREL_CONF", "Vossik:kovrel.cnf");
    ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ(0u, ERR_peek_newest_code()) << ERR_reason_text(ERR_peek_newest_code());
    for (const char *name : {"default", "base"}) {
        fw::Provider *p = fw::provider_find(fw::global_default(), name);
        EXPECT_NE(nullptr, p) << name;
        fw::provider_free(p);
    }
    EXPECT_EQ((Commands{{"MinProtocol", "TLSv1.3"}}), tls_commands(fw::global_default(), "system_default"));
}

// Until providers exist, a configuration that asks for them fails, and the
// start-up says so on the queue while it goes on.
TEST_F(BuiltinModule, ProvidersThatCannotBeMadeAreNoSuccess) {
    if (fw::providers_built()) {
        GTEST_SKIP() << "the provider framework is built";
    }
    put("kovrel.cnf", kProviders);
    set_env("KOVREL_CONF", "Vossik:kovrel.cnf");
    ERR_clear_all();
    ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    const auto errors = drain_errors();
    EXPECT_TRUE(has_error(errors, ERR_LIB_CRYPTO, ERR_R_UNSUPPORTED));
    EXPECT_TRUE(has_error(errors, ERR_LIB_CONF, CONF_R_MODULE_INITIALIZATION_ERROR));
}

// A provider to be loaded later whose information cannot be recorded makes
// the section fail: it is not quietly dropped.
TEST_F(BuiltinModule, ProviderInformationThatCannotBeRecordedIsNoSuccess) {
    if (fw::providers_built()) {
        GTEST_SKIP() << "the provider store records information";
    }
    EXPECT_EQ(-1, run("kovrel_conf=mods\n[mods]\nproviders=provs\n[provs]\nlater=l\n[l]\nmodule=Vossik:x\n"));
    EXPECT_TRUE(has_error(drain_errors(), ERR_LIB_CRYPTO, ERR_R_UNSUPPORTED));
}

}  // namespace
