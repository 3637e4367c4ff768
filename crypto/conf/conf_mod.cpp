// Configuration modules: the registry of modules and of their configured
// instances, running the modules a configuration names, loading a
// configuration file into a library context, the start-up load, the
// start-up settings and the small text helpers of module code.
//
// Both lists are published by read-copy-update: readers take the published
// list under the read side; writers copy it, change the copy, publish the
// copy and free the old list after a synchronisation.  Init and finish
// functions run outside the lock.
#include "internal/conf.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/x509_vfy.h>

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/rand.h"
#include "internal/ctype.h"
#include "internal/dso.h"
#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/platform.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <array>
#include <atomic>
#include <cstring>

namespace kvrl::conf {
namespace {

struct Registry {
    CRYPTO_ONCE_WORD lock_once;
    KVRL_RCU_LOCK *lock;
    KOVREL_SK *modules;    // CONF_MODULE, in registration order
    KOVREL_SK *instances;  // CONF_IMODULE, in creation order
    CRYPTO_ONCE_WORD builtin_once;
    int builtin_done;
    int config_loaded;
};
KVRL_OPENER_DATA kvrl::OpenerVar<Registry> g_registry;

constexpr const char kDefaultFile[] = "kovrel.cnf";

// The built-in modules, in the order of their registration: object
// identifiers, string table rows, algorithm settings, TLS sections,
// providers, random generators.
using Registrar = int (*)();
constexpr std::array<Registrar, 6> kBuiltinModules{
    kvrl_add_oid_conf_module, kvrl_add_stbl_conf_module,     EVP_add_alg_module,
    kvrl_add_ssl_conf_module, kvrl_add_provider_conf_module, kvrl_random_add_conf_module,
};

void do_init_module_list_lock() {
    Registry &r = *g_registry;
    r.lock = kvrl_rcu_lock_create();
    if (r.lock == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, ERR_R_CRYPTO_LIB);
    }
}

KVRL_RCU_LOCK *registry_lock() {
    Registry &r = *g_registry;
    (void)CRYPTO_once_run(&r.lock_once, do_init_module_list_lock);
    return r.lock;
}

KOVREL_SK *published(KOVREL_SK *const *list) {
    return static_cast<KOVREL_SK *>(kvrl_rcu_read_ptr(reinterpret_cast<void *const *>(list)));
}

void publish(KOVREL_SK **list, KOVREL_SK *value) {
    kvrl_rcu_assign_ptr(reinterpret_cast<void **>(list), reinterpret_cast<void *const *>(&value));
}

// The writer's side of a published list: a copy to change, which replaces
// the list when committed; the old list goes after the readers are gone.
class ListUpdate {
  public:
    ListUpdate(KVRL_RCU_LOCK *lock, KOVREL_SK **list) : lock_(lock), list_(list) {
        kvrl_rcu_enter_write(lock_);
        old_ = published(list_);
        copy_ = old_ != nullptr ? KOVREL_sk_copy(old_) : KOVREL_sk_create();
    }
    ~ListUpdate() {
        if (!committed_) {
            kvrl_rcu_leave_write(lock_);
            KOVREL_sk_release(copy_);
        }
    }
    ListUpdate(const ListUpdate &) = delete;
    ListUpdate &operator=(const ListUpdate &) = delete;

    KOVREL_SK *copy() const { return copy_; }
    // Publishes the copy (none when it is empty and empty_is_none).
    void commit(bool empty_is_none = false) {
        KOVREL_SK *now = copy_;
        if (empty_is_none && KOVREL_sk_count(now) == 0) {
            KOVREL_sk_release(now);
            now = nullptr;
        }
        publish(list_, now);
        committed_ = true;
        kvrl_rcu_leave_write(lock_);
        kvrl_rcu_synchronize(lock_);
        KOVREL_sk_release(old_);
    }

  private:
    KVRL_RCU_LOCK *lock_;
    KOVREL_SK **list_;
    KOVREL_SK *old_;
    KOVREL_SK *copy_;
    bool committed_ = false;
};

void free_module(CONF_MODULE *m) {
    DSO_free(static_cast<DSO *>(m->dso));
    KVRL_FREE(m->name);
    KVRL_FREE(m);
}

CONF_MODULE *module_register(DSO *dso, const char *name, CONF_init_fn init, CONF_finish_fn finish) {
    KVRL_RCU_LOCK *lock = registry_lock();
    if (lock == nullptr) {
        return nullptr;
    }
    Owned<CONF_MODULE, free_module> m(static_cast<CONF_MODULE *>(KVRL_ZALLOC(sizeof(CONF_MODULE))));
    if (m == nullptr || (m->name = KVRL_STRDUP(name)) == nullptr) {
        return nullptr;
    }
    m->init = init;
    m->finish = finish;
    m->dso = dso;
    ListUpdate update(lock, &g_registry->modules);
    if (update.copy() == nullptr || KOVREL_sk_append(update.copy(), m.get()) == 0) {
        return nullptr;
    }
    update.commit();
    return m.release();
}

void do_add_builtin_modules() { g_registry->builtin_done = KOVREL_add_builtin_conf_modules() > 0 ? 1 : 0; }

bool builtins_registered() {
    Registry &r = *g_registry;
    (void)CRYPTO_once_run(&r.builtin_once, do_add_builtin_modules);
    return r.builtin_done != 0;
}

// The module of a module line: its key up to the last "." ("ssl_conf.2"
// is "ssl_conf"), which the first registered module whose name begins
// with it answers.
CONF_MODULE *module_lookup(const char *key) {
    KVRL_RCU_LOCK *lock = registry_lock();
    if (lock == nullptr) {
        return nullptr;
    }
    const char *dot = std::strrchr(key, '.');
    const size_t len = dot != nullptr ? static_cast<size_t>(dot - key) : std::strlen(key);
    CONF_MODULE *found = nullptr;
    (void)kvrl_rcu_enter_read(lock);
    KOVREL_SK *list = published(&g_registry->modules);
    for (int i = 0; found == nullptr && i < KOVREL_sk_count(list); ++i) {
        auto *m = static_cast<CONF_MODULE *>(KOVREL_sk_get(list, i));
        if (std::strncmp(m->name, key, len) == 0) {
            found = m;
        }
    }
    kvrl_rcu_leave_read(lock);
    return found;
}

// Module code named by a configuration comes from a shared object: the
// "path" of the module's section, else the key itself.  The module is
// registered with the shared object, which it then owns.
CONF_MODULE *module_load_dso(const CONF *cnf, const char *name, const char *value) {
    const char *path = kvrl_conf_lookup(cnf, value, "path");
    if (path == nullptr) {
        path = name;
    }
    int reason = CONF_R_ERROR_LOADING_DSO;
    DSO *dso = DSO_load(nullptr, path, nullptr, 0);
    if (dso != nullptr) {
        reason = CONF_R_MISSING_INIT_FUNCTION;
        auto init = reinterpret_cast<CONF_init_fn>(DSO_bind_func(dso, "KOVREL_init"));
        if (init != nullptr) {
            auto finish = reinterpret_cast<CONF_finish_fn>(DSO_bind_func(dso, "KOVREL_finish"));
            if (CONF_MODULE *md = module_register(dso, name, init, finish); md != nullptr) {
                return md;
            }
            reason = 0;
        }
        DSO_free(dso);
    }
    KVRL_RAISE_DATA(ERR_LIB_CONF, reason, "module=%s, path=%s", name, path);
    return nullptr;
}

void free_instance(CONF_IMODULE *md) {
    KVRL_FREE(md->name);
    KVRL_FREE(md->value);
    KVRL_FREE(md);
}

void finish_instance(CONF_IMODULE *md) {
    if (md->pmod->finish != nullptr) {
        kvrl::call_app(md->pmod->finish, md);
    }
    std::atomic_ref<int32_t>(md->pmod->links).fetch_sub(1);
    free_instance(md);
}

// A configured instance: init called, the instance listed.  -1 on failure
// (the finish of an init that was called has run).
int module_init(CONF_MODULE *pmod, const char *name, const char *value, const CONF *cnf) {
    Owned<CONF_IMODULE, free_instance> md(static_cast<CONF_IMODULE *>(KVRL_ZALLOC(sizeof(CONF_IMODULE))));
    if (md == nullptr || (md->name = KVRL_STRDUP(name)) == nullptr || (md->value = KVRL_STRDUP(value)) == nullptr) {
        return -1;
    }
    md->pmod = pmod;
    int r = 1;
    if (pmod->init != nullptr && (r = kvrl::call_app(pmod->init, md.get(), cnf)) <= 0) {
        if (pmod->finish != nullptr) {
            kvrl::call_app(pmod->finish, md.get());
        }
        return -1;
    }
    KVRL_RCU_LOCK *lock = registry_lock();
    bool listed = false;
    if (lock != nullptr) {
        ListUpdate update(lock, &g_registry->instances);
        if (update.copy() != nullptr && KOVREL_sk_append(update.copy(), md.get()) != 0) {
            std::atomic_ref<int32_t>(pmod->links).fetch_add(1);
            update.commit();
            listed = true;
        }
    }
    if (!listed) {
        KVRL_RAISE(ERR_LIB_CONF, ERR_R_CRYPTO_LIB);
        if (pmod->finish != nullptr) {
            kvrl::call_app(pmod->finish, md.get());
        }
        return -1;
    }
    (void)md.release();
    return r;
}

int module_run(const CONF *cnf, const char *name, const char *value, uint32_t flags) {
    if (!builtins_registered()) {
        return -1;
    }
    CONF_MODULE *md = module_lookup(name);
    if (md == nullptr && (flags & CONF_MFLAGS_NO_DSO) == 0) {
        md = module_load_dso(cnf, name, value);
    }
    if (md == nullptr) {
        if ((flags & CONF_MFLAGS_SILENT) == 0) {
            KVRL_RAISE_DATA(ERR_LIB_CONF, CONF_R_UNKNOWN_MODULE_NAME, "module=%s", name);
        }
        return -1;
    }
    const int r = module_init(md, name, value, cnf);
    if (r <= 0 && (flags & CONF_MFLAGS_SILENT) == 0) {
        KVRL_RAISE_DATA(ERR_LIB_CONF, CONF_R_MODULE_INITIALIZATION_ERROR, "module=%s, value=%s retcode=%-8d", name,
                        value, r);
    }
    return r;
}

bool conf_modules_end_instances() {
    KVRL_RCU_LOCK *lock = registry_lock();
    if (lock == nullptr) {
        return false;
    }
    kvrl_rcu_enter_write(lock);
    KOVREL_SK *list = published(&g_registry->instances);
    publish(&g_registry->instances, nullptr);
    kvrl_rcu_leave_write(lock);
    kvrl_rcu_synchronize(lock);
    // The newest first: a later instance may rely on an earlier one.
    while (KOVREL_sk_count(list) > 0) {
        finish_instance(static_cast<CONF_IMODULE *>(KOVREL_sk_take_last(list)));
    }
    KOVREL_sk_release(list);
    return true;
}

bool is_space(char c) { return kvrl_char_class_test(static_cast<unsigned char>(c), KVRL_CHAR_SPACE) != 0; }

char *runtime_copy(const char *s) {
    if (s == nullptr) {
        return nullptr;
    }
    const size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(sys::runtime_malloc(n));
    if (p != nullptr) {
        std::memcpy(p, s, n);
    }
    return p;
}

[[nodiscard]] bool replace_runtime_text(char **field, const char *s) {
    char *copy = runtime_copy(s);
    if (s != nullptr && copy == nullptr) {
        return false;
    }
    sys::runtime_free(*field);
    *field = copy;
    return true;
}

// The yes and no words of module settings, in these letter cases only.
constexpr std::array<const char *, 7> kYes{"1", "yes", "YES", "true", "TRUE", "on", "ON"};
constexpr std::array<const char *, 7> kNo{"0", "no", "NO", "false", "FALSE", "off", "OFF"};

bool is_no_such_file(uint32_t e) {
    return ERR_CODE_LIB(e) == ERR_LIB_CONF && ERR_CODE_REASON(e) == CONF_R_NO_SUCH_FILE;
}

}  // namespace

int kvrl_conf_parse_bool(const char *text, int *value) {
    if (text == nullptr) {
        return 0;
    }
    for (const char *w : kYes) {
        if (std::strcmp(text, w) == 0) {
            *value = 1;
            return 1;
        }
    }
    for (const char *w : kNo) {
        if (std::strcmp(text, w) == 0) {
            *value = 0;
            return 1;
        }
    }
    return 0;
}

int config_int(const KOVREL_INIT_CONFIG *settings) {
    Registry &r = *g_registry;
    if (r.config_loaded) {
        return 1;
    }
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_get0_global_default();
    const int ret = settings != nullptr
                        ? CONF_modules_load_path_ex(ctx, settings->filename, settings->appname, settings->flags)
                        : CONF_modules_load_path_ex(ctx, nullptr, nullptr, CONF_MFLAGS_DEFAULT);
    // Once per opener, also when it failed: a failed load is not retried.
    r.config_loaded = 1;
    return ret;
}

int mark_loaded(int value) {
    g_registry->config_loaded = 1;
    return value;
}

void kvrl_conf_modules_cleanup() {
    CONF_modules_drop(1);
    Registry &r = *g_registry;
    kvrl_rcu_lock_destroy(r.lock);
    r.lock = nullptr;
    KOVREL_sk_release(r.modules);
    r.modules = nullptr;
    KOVREL_sk_release(r.instances);
    r.instances = nullptr;
}

}  // namespace kvrl::conf

namespace conf = kvrl::conf;

extern "C" {

int CONF_module_add(const char *name, CONF_init_fn ifunc, CONF_finish_fn ffunc) {
    return name != nullptr && conf::module_register(nullptr, name, ifunc, ffunc) != nullptr ? 1 : 0;
}

int KOVREL_add_builtin_conf_modules(void) {
    // Every registration is made; the answer is the last one's.
    int r = 0;
    for (const conf::Registrar add : conf::kBuiltinModules) {
        r = add();
    }
    return r;
}

void CONF_modules_end_all(void) { (void)conf::conf_modules_end_instances(); }

void CONF_modules_drop(int all) {
    if (!conf::conf_modules_end_instances()) {
        return;
    }
    KVRL_RCU_LOCK *lock = conf::registry_lock();
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> leaving(KOVREL_sk_create());
    if (leaving == nullptr) {
        return;
    }
    {
        conf::ListUpdate update(lock, &conf::g_registry->modules);
        KOVREL_SK *copy = update.copy();
        if (copy == nullptr) {
            return;
        }
        for (int i = KOVREL_sk_count(copy) - 1; i >= 0; --i) {
            auto *m = static_cast<CONF_MODULE *>(KOVREL_sk_get(copy, i));
            if (all != 0 || (m->dso != nullptr && std::atomic_ref<int32_t>(m->links).load() <= 0)) {
                if (KOVREL_sk_append(leaving.get(), m) == 0) {
                    return;  // nothing moved: the list stays as it was
                }
            }
        }
        for (int i = 0; i < KOVREL_sk_count(leaving.get()); ++i) {
            (void)KOVREL_sk_remove_item(copy, KOVREL_sk_get(leaving.get(), i));
        }
        update.commit(true);
    }
    for (int i = 0; i < KOVREL_sk_count(leaving.get()); ++i) {
        conf::free_module(static_cast<CONF_MODULE *>(KOVREL_sk_get(leaving.get(), i)));
    }
}

const char *CONF_imodule_name(const CONF_IMODULE *md) { return md->name; }
const char *CONF_imodule_get_value(const CONF_IMODULE *md) { return md->value; }
void *CONF_imodule_user_data(const CONF_IMODULE *md) { return md->usr_data; }
void CONF_imodule_set_user_data(CONF_IMODULE *md, void *usr_data) { md->usr_data = usr_data; }
CONF_MODULE *CONF_imodule_module(const CONF_IMODULE *md) { return md->pmod; }
uint32_t CONF_imodule_flags(const CONF_IMODULE *md) { return md->flags; }
void CONF_imodule_set_flags(CONF_IMODULE *md, uint32_t flags) { md->flags = flags; }
void *CONF_module_user_data(CONF_MODULE *pmod) { return pmod->usr_data; }
void CONF_module_set_user_data(CONF_MODULE *pmod, void *usr_data) { pmod->usr_data = usr_data; }

int CONF_modules_load(const CONF *cnf, const char *appname, uint32_t flags) {
    if (cnf == nullptr) {
        return 1;
    }
    KVRL_LIB_CTX *ctx = NCONF_get0_libctx(cnf);
    long diag = 0;
    int diagnostics;
    if (kvrl::err::quietly([&] { return NCONF_get_number_e(cnf, "default", "config_diagnostics", &diag) != 0; })) {
        diagnostics = diag > 0 ? 1 : 0;
        KVRL_LIB_CTX_set_conf_diagnostics(ctx, diagnostics);
    } else {
        diagnostics = KVRL_LIB_CTX_get_conf_diagnostics(ctx);
    }
    if (diagnostics) {
        flags &= ~uint32_t{CONF_MFLAGS_IGNORE_ERRORS | CONF_MFLAGS_IGNORE_RETURN_CODES | CONF_MFLAGS_SILENT |
                           CONF_MFLAGS_IGNORE_MISSING_FILE};
    }
    kvrl::err::Mark mark;
    const char *section = nullptr;
    if (appname != nullptr) {
        section = NCONF_get_string(cnf, nullptr, appname);
    }
    if (appname == nullptr || (section == nullptr && (flags & CONF_MFLAGS_DEFAULT_SECTION) != 0)) {
        section = NCONF_get_string(cnf, nullptr, "kovrel_conf");
    }
    if (section == nullptr) {
        mark.unwind();
        return 1;
    }
    KOVREL_SK *lines = NCONF_get_section(cnf, section);
    if (lines == nullptr) {
        if ((flags & CONF_MFLAGS_SILENT) != 0) {
            mark.unwind();
        } else {
            mark.keep();
            KVRL_RAISE_DATA(ERR_LIB_CONF, CONF_R_KOVREL_CONF_REFERENCES_MISSING_SECTION, "kovrel_conf=%s", section);
        }
        return 0;
    }
    mark.unwind();
    for (int i = 0; i < KOVREL_sk_count(lines); ++i) {
        const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(lines, i));
        kvrl::err::Mark module_mark;
        const int r = conf::module_run(cnf, v->name, v->value, flags);
        if (r <= 0 && (flags & CONF_MFLAGS_IGNORE_ERRORS) == 0) {
            module_mark.keep();
            return r;
        }
        module_mark.unwind();
    }
    return 1;
}

int CONF_modules_load_path_ex(KVRL_LIB_CTX *libctx, const char *filename, const char *appname, uint32_t flags) {
    int diagnostics = KVRL_LIB_CTX_get_conf_diagnostics(libctx);
    kvrl::err::Mark mark;
    kvrl::OwnedBlock<char> default_name;
    int r = 0;
    if (filename == nullptr) {
        default_name.reset(CONF_get1_default_file_name());
        filename = default_name.get();
    }
    if (filename != nullptr && filename[0] == '\0') {
        r = 1;  // an empty default name: no file to read
    } else if (filename != nullptr) {
        kvrl::Owned<CONF, NCONF_free> cnf(NCONF_new_ex(libctx, nullptr));
        if (cnf != nullptr) {
            if (NCONF_load(cnf.get(), filename, nullptr) > 0) {
                r = CONF_modules_load(cnf.get(), appname, flags);
                diagnostics = KVRL_LIB_CTX_get_conf_diagnostics(libctx);
            } else if ((flags & CONF_MFLAGS_IGNORE_MISSING_FILE) != 0 &&
                       conf::is_no_such_file(ERR_peek_newest_code())) {
                r = 1;
            }
        }
    }
    // "Ignore return codes" answers success and takes the errors back,
    // unless diagnostics are on.  Otherwise the errors of a failure stay.
    if ((flags & CONF_MFLAGS_IGNORE_RETURN_CODES) != 0 && !diagnostics) {
        mark.unwind();
        return 1;
    }
    if (r > 0) {
        mark.unwind();
    } else {
        mark.keep();
    }
    return r;
}

int CONF_modules_load_path(const char *filename, const char *appname, uint32_t flags) {
    return CONF_modules_load_path_ex(nullptr, filename, appname, flags);
}

char *CONF_get1_default_file_name(void) {
    if (const char *env = kvrl_getenv_checked("KOVREL_CONF"); env != nullptr) {
        return KVRL_STRDUP(env);
    }
    // The configuration lives in the default certificate area, "Vossik:".
    const char *area = X509_get_default_cert_area();
    if (area == nullptr) {
        return KVRL_STRDUP("");
    }
    const size_t size = std::strlen(area) + std::strlen(conf::kDefaultFile) + 2;
    auto *p = static_cast<char *>(KVRL_MALLOC(size));
    if (p == nullptr) {
        return nullptr;
    }
    KOVREL_str_copy_bounded(p, area, size);
    (void)kvrl::sys::path_join(p, conf::kDefaultFile, size);
    return p;
}

KOVREL_INIT_CONFIG *KOVREL_INIT_CONFIG_new(void) {
    auto *s = static_cast<KOVREL_INIT_CONFIG *>(kvrl::sys::runtime_malloc(sizeof(KOVREL_INIT_CONFIG)));
    if (s != nullptr) {
        *s = KOVREL_INIT_CONFIG{nullptr, nullptr, CONF_MFLAGS_DEFAULT};
    }
    return s;
}

void KOVREL_INIT_CONFIG_free(KOVREL_INIT_CONFIG *settings) {
    if (settings != nullptr) {
        kvrl::sys::runtime_free(settings->filename);
        kvrl::sys::runtime_free(settings->appname);
        kvrl::sys::runtime_free(settings);
    }
}

int KOVREL_INIT_CONFIG_set_filename(KOVREL_INIT_CONFIG *settings, const char *filename) {
    return settings != nullptr && conf::replace_runtime_text(&settings->filename, filename) ? 1 : 0;
}

int KOVREL_INIT_CONFIG_set_appname(KOVREL_INIT_CONFIG *settings, const char *appname) {
    return settings != nullptr && conf::replace_runtime_text(&settings->appname, appname) ? 1 : 0;
}

void KOVREL_INIT_CONFIG_set_flags(KOVREL_INIT_CONFIG *settings, uint32_t flags) {
    if (settings != nullptr) {
        settings->flags = flags;
    }
}

int CONF_parse_list(const char *list, int sep, int nospc, CONF_list_fn cb, void *arg) {
    if (list == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, CONF_R_LIST_CANNOT_BE_NULL);
        return 0;
    }
    if (sep == 0) {
        KVRL_RAISE(ERR_LIB_CONF, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const char *start = list;
    for (;;) {
        if (nospc != 0) {
            while (*start != '\0' && conf::is_space(*start)) {
                ++start;
            }
        }
        const char *p = std::strchr(start, static_cast<char>(sep));
        int r;
        if (p == start || *start == '\0') {
            r = kvrl::call_app(cb, static_cast<const char *>(nullptr), 0, arg);
        } else {
            const char *last = p != nullptr ? p - 1 : start + std::strlen(start) - 1;
            if (nospc != 0) {
                while (conf::is_space(*last)) {
                    --last;
                }
            }
            r = kvrl::call_app(cb, start, static_cast<int>(last - start + 1), arg);
        }
        if (r <= 0) {
            return r;
        }
        if (p == nullptr) {
            return 1;
        }
        start = p + 1;
    }
}

}  // extern "C"
