// The configuration layer inside the library: the records behind the
// public handles, the table of sections and entries, the start-up load,
// and what the built-in modules keep for the layers that read them (the
// TLS command sections, the provider configuration of a library context).
#pragma once

#include <kovrel/conf.h>

#include <cstddef>
#include <cstdint>

// The operations of a configuration method.  Only the built-in method
// exists: applications get it and pass it back, but never call its members
// (they would run outside every entry, without the opener's data).
struct conf_method_st {
    const char *name;
    CONF *(*create)(const CONF_METHOD *meth);
    int (*init)(CONF *conf);
    int (*destroy)(CONF *conf);
    int (*destroy_data)(CONF *conf);
    int (*load_bio)(CONF *conf, BIO *bp, long *eline);
    int (*dump)(const CONF *conf, BIO *bp);
    int (*is_number)(const CONF *conf, char c);
    int (*to_int)(const CONF *conf, char c);
    int (*load)(CONF *conf, const char *name, long *eline);
};

struct conf_st {
    const CONF_METHOD *meth;
    const uint16_t *classes;   // 128 class words, indexed by byte
    KOVREL_LHASH_TABLE *data;  // CONF_VALUE records, or null before the first load
    int32_t dollarid;          // ".pragma dollarid": "$" is a name character
    int32_t abspath;           // ".pragma abspath": includes must be absolute
    char *includedir;          // ".pragma includedir", or null
    KVRL_LIB_CTX *libctx;
};

struct conf_module_st {
    void *dso;  // the DSO the module came from (it owns it), or null
    char *name;
    CONF_init_fn init;
    CONF_finish_fn finish;
    int32_t links;  // live instances
    void *usr_data;
};

struct conf_imodule_st {
    CONF_MODULE *pmod;
    KVRL_LIB_CTX *libctx;  // the context an "ssl_conf" instance is linked to
    char *name;            // the key of the module line
    char *value;           // its value: the module's section
    uint32_t flags;
    void *usr_data;
};

// The start-up settings of the configuration stage.  They are allocated
// from the runtime's pool (not the library's allocator), so that they can
// exist before the library is initialised.
struct kvrl_init_config_st {
    char *filename;
    char *appname;
    uint32_t flags;
};

namespace kvrl::conf {

// Character classes of the configuration syntax.  Bytes of 0x80 and above
// have no class.
enum : uint16_t {
    kDigit = 0x0001,
    kUpper = 0x0002,
    kLower = 0x0004,
    kEnd = 0x0008,
    kBlank = 0x0010,
    kEscape = 0x0020,
    kQuote = 0x0040,
    kComment = 0x0080,
    kUnderscore = 0x0100,
    kPunct = 0x0200,
    kDoubleQuote = 0x0400,   // a quote in which the character doubled stands for itself
    kFirstComment = 0x0800,  // a comment only as the first non-blank character
    kDollar = 0x1000,
    kNameChar = kDigit | kUpper | kLower | kUnderscore,
    kKeyChar = kNameChar | kPunct,
};

// The built-in method ("Kovrel default") and its class table.
const CONF_METHOD *default_method();
const uint16_t *default_classes();

// Nested includes (a file including a file ...) stop at this depth with
// an error, so a file that includes itself fails at once.
constexpr int kMaxIncludeDepth = 16;

// The table of sections and entries.  A section record has name null and
// its entry list (KOVREL_SK of CONF_VALUE) as value; entry records borrow
// their section's name.
// 1 when the object has a table afterwards; 0 for null or when none can
// be made.
int kvrl_conf_table_create(CONF *conf);
// Frees the include directory and the whole table (nothing for null).
void kvrl_conf_table_free(CONF *conf);
// A new empty section; only for names the table does not hold.
CONF_VALUE *kvrl_conf_section_create(CONF *conf, const char *section);
CONF_VALUE *kvrl_conf_section_find(const CONF *conf, const char *section);
KOVREL_SK *kvrl_conf_section_entries(const CONF *conf, const char *section);
// Adds the entry to the section and the table; an earlier entry of that
// section and name is replaced and freed.  On failure the entry is still
// the caller's.
int kvrl_conf_entry_add(CONF *conf, CONF_VALUE *section, CONF_VALUE *entry);
// Frees an entry record that is in no table.
void entry_free(CONF_VALUE *entry);
// The value of name: in section (then the environment when the section is
// "ENV"), then in "default".  A null conf reads only the environment.
// Raises nothing.
const char *kvrl_conf_lookup(const CONF *conf, const char *section, const char *name);
// Reads a number without leaving errors behind: 0 when the value is absent
// or too large.
long kvrl_conf_get_number_quiet(const CONF *conf, const char *section, const char *name);

// "1", "yes", "YES", "true", "TRUE", "on", "ON" give 1; "0", "no", "NO",
// "false", "FALSE", "off", "OFF" give 0; false (value untouched) for any
// other text and for null.
int kvrl_conf_parse_bool(const char *text, int *value);

// The configuration stage: loads the configuration once per opener (a
// second call answers 1), with the settings' file, application name and
// flags, or with the default file and flags.
int config_int(const KOVREL_INIT_CONFIG *settings);
// Marks the configuration loaded without loading it; returns value.
int mark_loaded(int value);
// The library's clean-up: every instance finished, every module dropped.
void kvrl_conf_modules_cleanup();

// The built-in modules' registrations (CONF_module_add's result).
int kvrl_add_oid_conf_module();
int kvrl_add_stbl_conf_module();
int kvrl_add_ssl_conf_module();
int kvrl_add_provider_conf_module();

// What "ssl_conf" keeps for the TLS layer: named sections of commands.
struct SslCommand {
    char *name;  // the key after its first "."
    char *arg;
};
struct SslSection {
    char *name;
    SslCommand *commands;
    size_t count;
};
struct SslConf {
    SslSection *sections;
    size_t count;
};
// The TLS layer finds the instance through its library context and then
// asks, in this order: the index of a section by name (0 when there is
// none), that section's commands, each command in turn.
int conf_ssl_find_section(const CONF_IMODULE *md, const char *name, size_t *idx);
const SslCommand *conf_ssl_section_commands(const CONF_IMODULE *md, size_t idx, const char **name, size_t *count);
void conf_ssl_command_at(const SslCommand *commands, size_t idx, const char **cmd, const char **arg);

// The providers module's data of a library context: the providers that the
// configuration activated, under a lock held for each whole activation.
// The context makes it with itself and frees it with itself.
struct ProviderConfState;
ProviderConfState *provider_conf_state_new();
void provider_conf_state_free(ProviderConfState *state);

// The order of NCONF_list_sections's stack (section names by strcmp): its
// comparator, which KOVREL_sk_set_comparator hands back, so it has entries
// of its own.
int section_order(const void *a, const void *b);

}  // namespace kvrl::conf
