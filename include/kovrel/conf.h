/*
 * Kovrel configuration: the configuration file, the objects that hold what
 * it says, and the modules that act on it.
 *
 * Files.  A configuration file is text in lines: "[section]" headers,
 * "name = value" entries, "#" comments, a backslash at the end of a line to
 * join it with the next, quotes and backslash escapes in values, references
 * to earlier values ($name, ${name}, $(name), ${section::name}; the section
 * "ENV" reaches the environment), ".include" of a file or of every ".cnf"
 * and ".conf" file of a directory (read in byte order of their names), and
 * ".pragma" lines (dollarid, abspath, includedir).  A name not found in its
 * section is looked up in the section "default".  Errors of a load carry
 * "line N" in their data, N the physical line where reading stopped.
 *
 * Objects.  A CONF holds the sections of everything loaded into it; the
 * texts and lists the lookups give are the object's, valid until it is
 * cleared, freed or the entry is replaced.  The CONF_ calls of the older
 * form work on a bare table of entries (KOVREL_LHASH_TABLE of CONF_VALUE),
 * which belongs to the caller and goes with CONF_release.
 *
 * Modules.  The section named by "kovrel_conf" (or the application's name)
 * in the section "default" lists module lines "module = section"; running
 * the modules calls each module's init with its instance.  The built-in
 * modules are "ssl_conf" (command sections kept for the TLS layer) and
 * "providers" (loads, configures and activates providers).  Module code is
 * never loaded from a file on this platform.  Init and finish functions
 * and the CONF_parse_list callback may be 68k code.
 */
#ifndef KOVREL_CONF_H
#define KOVREL_CONF_H

#include <stdint.h>

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/lhash.h>
#include <kovrel/stack.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A configuration object and its method (the built-in one: "Kovrel default"). */
typedef struct conf_st CONF;
typedef struct conf_method_st CONF_METHOD;

/* An entry of a configuration: a section record has name null and value
 * the section's list of entries (a KOVREL_SK of CONF_VALUE, in the order of
 * the file); an entry record has its section's name, its name and value. */
typedef struct {
    char *section;
    char *name;
    char *value;
} CONF_VALUE;

/* A registered module and one configured instance of it. */
typedef struct conf_module_st CONF_MODULE;
typedef struct conf_imodule_st CONF_IMODULE;

/* A module's init: above 0 on success.  Its finish is called for every
 * instance whose init was called, also when the init failed. */
typedef int (*CONF_init_fn)(CONF_IMODULE *md, const CONF *cnf);
typedef void (*CONF_finish_fn)(CONF_IMODULE *md);
/* CONF_parse_list's callback: one element (null and 0 for an empty one);
 * 0 or below stops the walk. */
typedef int (*CONF_list_fn)(const char *elem, int len, void *arg);

/* Module-run flags. */
#define CONF_MFLAGS_IGNORE_ERRORS 0x01       /* a failing module does not stop the run */
#define CONF_MFLAGS_IGNORE_RETURN_CODES 0x02 /* the file loaders answer 1 (errors stay queued) */
#define CONF_MFLAGS_SILENT 0x04              /* raise nothing for unknown or failed modules */
#define CONF_MFLAGS_NO_DSO 0x08              /* never look for module code in a file */
#define CONF_MFLAGS_IGNORE_MISSING_FILE 0x10 /* a missing file is no failure */
#define CONF_MFLAGS_DEFAULT_SECTION 0x20     /* unknown application name: use "kovrel_conf" */
#define CONF_MFLAGS_DEFAULT 0x32             /* the flags of the start-up load */

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/conf.h>

#endif
