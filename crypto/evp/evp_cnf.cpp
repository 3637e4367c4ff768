// The configuration module "alg_section": its section's settings become
// the default property query of the configuration's library context.
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/x509v3.h>

#include "internal/conf.h"
#include "internal/err.h"
#include "internal/evp_fetch.h"

#include <cstring>

// Applies the settings of the configured section one by one, in file order, to the library
// context. A failure or an unknown name stops the loop with 0, but settings already applied stay
// in force. Order matters: fips_mode is merged into the current query, while default_properties
// replaces it whole, so a fips_mode line placed before default_properties is lost. Both calls pass
// loadconfig as 0, since a configuration is already being processed.
extern "C" int alg_module_init(CONF_IMODULE *md, const CONF *cnf) {
    KOVREL_SK *section = NCONF_get_section(cnf, CONF_imodule_get_value(md));
    if (section == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_ERROR_LOADING_SECTION);
        return 0;
    }
    KVRL_LIB_CTX *libctx = NCONF_get0_libctx(cnf);
    for (int i = 0; i < KOVREL_sk_count(section); ++i) {
        const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(section, i));
        if (std::strcmp(v->name, "fips_mode") == 0) {
            int on = 0;
            if (X509V3_get_value_bool(v, &on) == 0) {
                return 0;  // the reader has reported the word
            }
            if (evp_default_properties_set_fips_int(libctx, on != 0 ? 1 : 0, 0) == 0) {
                KVRL_RAISE(ERR_LIB_EVP, EVP_R_SET_DEFAULT_PROPERTY_FAILURE);
                return 0;
            }
        } else if (std::strcmp(v->name, "default_properties") == 0) {
            if (evp_set_default_properties_int(libctx, v->value, 0, 0) == 0) {
                KVRL_RAISE(ERR_LIB_EVP, EVP_R_SET_DEFAULT_PROPERTY_FAILURE);
                return 0;
            }
        } else {
            KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_UNKNOWN_OPTION, "name=%s, value=%s", v->name, v->value);
            return 0;
        }
    }
    return 1;
}

// The null is the finish callback: the module has nothing to undo when it is unloaded.
extern "C" int EVP_add_alg_module(void) { return CONF_module_add("alg_section", alg_module_init, nullptr); }
