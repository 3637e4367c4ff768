// The responder's settings from a section of a configuration file, one
// key per call, and the loading of the certificates and key they name.
#include "internal/ts.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

void lookup_failure(const char *section, const char *key) {
    KVRL_RAISE_DATA(ERR_LIB_TS, TS_R_VAR_LOOKUP_FAILURE, "%s::%s", section != nullptr ? section : "", key);
}

void invalid(const char *section, const char *key) {
    KVRL_RAISE_DATA(ERR_LIB_TS, TS_R_VAR_BAD_VALUE, "%s::%s", section != nullptr ? section : "", key);
}

// The key's value, or null without leaving the configuration's own error
// behind (a missing optional key is no error).
const char *value_of(const CONF *conf, const char *section, const char *key) {
    ERR_place_mark();
    const char *v = NCONF_get_string(conf, section, key);
    ERR_unwind_to_mark();
    return v;
}

void free_values(KOVREL_SK *list) {
    KOVREL_sk_release_all(list, [](void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); });
}
using ConfValues = kvrl::Owned<KOVREL_SK, free_values>;

// A comma-separated list's items (name[:value]); null when it does not parse.
KOVREL_SK *parse_list(const char *text) {
    ERR_place_mark();
    KOVREL_SK *list = X509V3_parse_list(text);
    ERR_unwind_to_mark();
    return list;
}

const char *item_text(const CONF_VALUE *v) { return v->value != nullptr ? v->value : v->name; }

// "yes" adds the flag, "no" does nothing, anything else is bad.
int set_yes_no(const CONF *conf, const char *section, const char *key, int flag, TS_RESP_CTX *ctx) {
    const char *v = value_of(conf, section, key);
    if (v == nullptr || std::strcmp(v, "no") == 0) {
        return 1;
    }
    if (std::strcmp(v, "yes") == 0) {
        TS_RESP_CTX_add_flags(ctx, flag);
        return 1;
    }
    invalid(section, key);
    return 0;
}

// A whole non-negative decimal number that fits an int.
bool parse_count(const char *text, int &out) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > INT_MAX) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

const EVP_MD *digest_named(const char *name) {
    ERR_place_mark();
    const EVP_MD *md = name != nullptr ? EVP_get_digestbyname(name) : nullptr;
    ERR_unwind_to_mark();
    return md;
}

}  // namespace

extern "C" {

X509 *TS_CONF_load_cert(const char *file) {
    kvrl::own::Bio bio(BIO_new_file(file, "r"));
    X509 *x = bio != nullptr ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_CANNOT_LOAD_CERTIFICATE);
    }
    return x;
}

KOVREL_SK *TS_CONF_load_certs(const char *file) {
    kvrl::own::Bio bio(BIO_new_file(file, "r"));
    if (bio == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_CANNOT_LOAD_CERTIFICATE);
        return nullptr;
    }
    KOVREL_SK *infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    kvrl::Owned<KOVREL_SK, X509_chain_free> certs(KOVREL_sk_create());
    bool ok = infos != nullptr && certs != nullptr;
    for (int i = 0; ok && i < KOVREL_sk_count(infos); ++i) {
        auto *info = static_cast<X509_INFO *>(KOVREL_sk_get(infos, i));
        if (info->certificate == nullptr) {
            continue;
        }
        if (KOVREL_sk_append(certs.get(), info->certificate) <= 0) {
            ok = false;
            break;
        }
        info->certificate = nullptr;
    }
    KOVREL_sk_release_all(infos, [](void *i) { X509_INFO_free(static_cast<X509_INFO *>(i)); });
    if (!ok) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_CANNOT_LOAD_CERTIFICATE);
        return nullptr;
    }
    return certs.release();
}

EVP_PKEY *TS_CONF_load_key(const char *file, const char *pass) {
    kvrl::own::Bio bio(BIO_new_file(file, "r"));
    EVP_PKEY *key =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>(pass)) : nullptr;
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, TS_R_CANNOT_LOAD_PRIVATE_KEY);
    }
    return key;
}

const char *TS_CONF_get_tsa_section(CONF *conf, const char *section) {
    if (section != nullptr) {
        return section;
    }
    const char *v = value_of(conf, "tsa", "default_tsa");
    if (v == nullptr) {
        lookup_failure("tsa", "default_tsa");
    }
    return v;
}

int TS_CONF_set_serial(CONF *conf, const char *section, TS_serial_cb cb, TS_RESP_CTX *ctx) {
    const char *v = value_of(conf, section, "serial");
    if (v == nullptr) {
        lookup_failure(section, "serial");
        return 0;
    }
    TS_RESP_CTX_set_serial_cb(ctx, cb, const_cast<char *>(v));
    return 1;
}

int TS_CONF_set_signer_cert(CONF *conf, const char *section, const char *cert, TS_RESP_CTX *ctx) {
    if (cert == nullptr && (cert = value_of(conf, section, "signer_cert")) == nullptr) {
        lookup_failure(section, "signer_cert");
        return 0;
    }
    X509 *x = TS_CONF_load_cert(cert);
    if (x == nullptr) {
        return 0;
    }
    const int ok = TS_RESP_CTX_set_signer_cert(ctx, x);
    X509_free(x);
    return ok;
}

int TS_CONF_set_certs(CONF *conf, const char *section, const char *certs, TS_RESP_CTX *ctx) {
    if (certs == nullptr && (certs = value_of(conf, section, "certs")) == nullptr) {
        return 1;
    }
    KOVREL_SK *list = TS_CONF_load_certs(certs);
    if (list == nullptr) {
        return 0;
    }
    const int ok = TS_RESP_CTX_set_certs(ctx, list);
    X509_chain_free(list);
    return ok;
}

int TS_CONF_set_signer_key(CONF *conf, const char *section, const char *key, const char *pass, TS_RESP_CTX *ctx) {
    if (key == nullptr && (key = value_of(conf, section, "signer_key")) == nullptr) {
        lookup_failure(section, "signer_key");
        return 0;
    }
    EVP_PKEY *k = TS_CONF_load_key(key, pass);
    if (k == nullptr) {
        return 0;
    }
    const int ok = TS_RESP_CTX_set_signer_key(ctx, k);
    EVP_PKEY_release(k);
    return ok;
}

int TS_CONF_set_signer_digest(CONF *conf, const char *section, const char *md, TS_RESP_CTX *ctx) {
    if (md == nullptr && (md = value_of(conf, section, "signer_digest")) == nullptr) {
        lookup_failure(section, "signer_digest");
        return 0;
    }
    const EVP_MD *digest = digest_named(md);
    if (digest == nullptr) {
        invalid(section, "signer_digest");
        return 0;
    }
    return TS_RESP_CTX_set_signer_digest(ctx, digest);
}

int TS_CONF_set_def_policy(CONF *conf, const char *section, const char *policy, TS_RESP_CTX *ctx) {
    if (policy == nullptr && (policy = value_of(conf, section, "default_policy")) == nullptr) {
        lookup_failure(section, "default_policy");
        return 0;
    }
    ERR_place_mark();
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(policy, 0));
    ERR_unwind_to_mark();
    if (oid == nullptr) {
        invalid(section, "default_policy");
        return 0;
    }
    return TS_RESP_CTX_set_def_policy(ctx, oid.get());
}

int TS_CONF_set_other_policies(CONF *conf, const char *section, TS_RESP_CTX *ctx) {
    const char *v = value_of(conf, section, "other_policies");
    if (v == nullptr) {
        return 1;
    }
    ConfValues list(parse_list(v));
    if (list == nullptr) {
        invalid(section, "other_policies");
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(list.get()); ++i) {
        const auto *item = static_cast<const CONF_VALUE *>(KOVREL_sk_get(list.get(), i));
        ERR_place_mark();
        kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(item_text(item), 0));
        ERR_unwind_to_mark();
        if (oid == nullptr) {
            invalid(section, "other_policies");
            return 0;
        }
        if (!TS_RESP_CTX_add_policy(ctx, oid.get())) {
            return 0;
        }
    }
    return 1;
}

int TS_CONF_set_digests(CONF *conf, const char *section, TS_RESP_CTX *ctx) {
    const char *v = value_of(conf, section, "digests");
    if (v == nullptr) {
        lookup_failure(section, "digests");
        return 0;
    }
    ConfValues list(parse_list(v));
    if (list == nullptr || KOVREL_sk_count(list.get()) == 0) {
        invalid(section, "digests");
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(list.get()); ++i) {
        const auto *item = static_cast<const CONF_VALUE *>(KOVREL_sk_get(list.get(), i));
        const EVP_MD *md = digest_named(item_text(item));
        if (md == nullptr) {
            invalid(section, "digests");
            return 0;
        }
        if (!TS_RESP_CTX_add_md(ctx, md)) {
            return 0;
        }
    }
    return 1;
}

int TS_CONF_set_accuracy(CONF *conf, const char *section, TS_RESP_CTX *ctx) {
    const char *v = value_of(conf, section, "accuracy");
    int parts[3] = {0, 0, 0};
    if (v != nullptr) {
        ConfValues list(parse_list(v));
        if (list == nullptr) {
            invalid(section, "accuracy");
            return 0;
        }
        static constexpr const char *kNames[3] = {"secs", "millisecs", "microsecs"};
        for (int i = 0; i < KOVREL_sk_count(list.get()); ++i) {
            const auto *item = static_cast<const CONF_VALUE *>(KOVREL_sk_get(list.get(), i));
            int which = -1;
            for (int k = 0; k < 3; ++k) {
                if (std::strcmp(item->name, kNames[k]) == 0) {
                    which = k;
                }
            }
            int value = 0;
            if (which < 0 || (item->value != nullptr && !parse_count(item->value, value))) {
                invalid(section, "accuracy");
                return 0;
            }
            parts[which] = value;
        }
    }
    return TS_RESP_CTX_set_accuracy(ctx, parts[0], parts[1], parts[2]);
}

int TS_CONF_set_clock_precision_digits(const CONF *conf, const char *section, TS_RESP_CTX *ctx) {
    long digits = 0;
    ERR_place_mark();
    if (!NCONF_get_number_e(conf, section, "clock_precision_digits", &digits)) {
        digits = 0;
    }
    ERR_unwind_to_mark();
    if (digits < 0 || digits > TS_MAX_CLOCK_PRECISION_DIGITS) {
        invalid(section, "clock_precision_digits");
        return 0;
    }
    return TS_RESP_CTX_set_clock_precision_digits(ctx, static_cast<unsigned>(digits));
}

int TS_CONF_set_ordering(CONF *conf, const char *section, TS_RESP_CTX *ctx) {
    return set_yes_no(conf, section, "ordering", TS_ORDERING, ctx);
}

int TS_CONF_set_tsa_name(CONF *conf, const char *section, TS_RESP_CTX *ctx) {
    return set_yes_no(conf, section, "tsa_name", TS_TSA_NAME, ctx);
}

int TS_CONF_set_ess_cert_id_chain(CONF *conf, const char *section, TS_RESP_CTX *ctx) {
    return set_yes_no(conf, section, "ess_cert_id_chain", TS_ESS_CERT_ID_CHAIN, ctx);
}

int TS_CONF_set_ess_cert_id_alg(CONF *conf, const char *section, TS_RESP_CTX *ctx) {
    const char *name = value_of(conf, section, "ess_cert_id_alg");
    if (name == nullptr) {
        name = "sha256";
    }
    const EVP_MD *md = digest_named(name);
    if (md == nullptr) {
        invalid(section, "ess_cert_id_alg");
        return 0;
    }
    return TS_RESP_CTX_set_ess_cert_id_digest(ctx, md);
}

}  // extern "C"
