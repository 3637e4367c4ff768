/*
 * Kovrel TLS configuration commands: a context or a connection set up
 * from name/value pairs, the same way from a section of the configuration
 * file ("CipherString = ...") and from command-line arguments
 * ("-cipher ...").
 *
 * A state (SSL_CONF_STATE) holds the mode (file names or command-line
 * names), the role the commands are for, an optional prefix of the names
 * and the target object; the commands set the same fields as the public
 * setters of <kovrel/ssl.h>.  A command that fails leaves the commands
 * before it in effect.
 *
 * The configuration file may also name sections of such commands (module
 * "ssl_conf"); SSL_CTX_config_section and SSL_config_section apply one by
 * name, and every new context gets the section "system_default" when the
 * loaded configuration has one.
 */
#ifndef KOVREL_SSL_CONF_H
#define KOVREL_SSL_CONF_H

#include <kovrel/ssl.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SSL_CONF_STATE SSL_CONF_STATE;

/* Flags of a state. */
#define SSL_CONF_FLAG_CMDLINE 0x1U          /* command-line names ("-cipher") */
#define SSL_CONF_FLAG_FILE 0x2U             /* file names ("CipherString"), letter case ignored */
#define SSL_CONF_FLAG_CLIENT 0x4U           /* the commands of a client */
#define SSL_CONF_FLAG_SERVER 0x8U           /* the commands of a server */
#define SSL_CONF_FLAG_SHOW_ERRORS 0x10U     /* unknown names and bad values raise errors */
#define SSL_CONF_FLAG_CERTIFICATE 0x20U     /* certificate, key and store commands allowed */
#define SSL_CONF_FLAG_REQUIRE_PRIVATE 0x40U /* finishing loads a missing key from the certificate file */

/* Value types of a command (SSL_CONF_cmd_value_kind). */
#define SSL_CONF_TYPE_UNKNOWN 0
#define SSL_CONF_TYPE_STRING 1
#define SSL_CONF_TYPE_FILE 2
#define SSL_CONF_TYPE_DIR 3
#define SSL_CONF_TYPE_NONE 4
#define SSL_CONF_TYPE_STORE 5

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ssl_conf.h>

#endif
