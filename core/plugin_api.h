/*
 * The plugin interface of the kelmar daemon ("Corvane" plugin interface, version 3).
 *
 * A plugin is a shared library named with --plugin PATH [ARGUMENTS]. The daemon loads it at
 * start-up, opens it at its initialisation point and calls it at the hook points whose type
 * bits it asked for. Every call gets the argument array (argv[0] is the library path) and
 * the environment (name=value strings, null-terminated). A plugin compiles against this
 * header alone; it is plain C so that C and C++ plugins use it the same way.
 *
 * Entry points looked up by name (export them with C linkage):
 *   required: one of corvane_plugin_open_v1/v2/v3, one of corvane_plugin_func_v1/v2/v3,
 *             corvane_plugin_close_v1
 *   optional: corvane_plugin_abort_v1, corvane_plugin_client_constructor_v1,
 *             corvane_plugin_client_destructor_v1, corvane_plugin_min_version_required_v1,
 *             corvane_plugin_select_initialization_point_v1
 * The daemon prefers v3 over v2 over v1 when a library exports several.
 */
#ifndef KELMAR_PLUGIN_H
#define KELMAR_PLUGIN_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this header describes (see min_version_required_v1). */
#define CORVANE_PLUGIN_VERSION 3
/* The structure version passed to the v3 entry points. */
#define CORVANE_PLUGINv3_STRUCTVER 2

/* Hook types; bit n of a type mask stands for type n. */
#define CORVANE_PLUGIN_UP 0                    /* adapter up: dev tun_mtu link_mtu local remote context */
#define CORVANE_PLUGIN_DOWN 1                  /* adapter down: same arguments */
#define CORVANE_PLUGIN_ROUTE_UP 2              /* routes added */
#define CORVANE_PLUGIN_IPCHANGE 3              /* peer address known or changed: address port */
#define CORVANE_PLUGIN_TLS_VERIFY 4            /* per certificate: "depth subject" */
#define CORVANE_PLUGIN_AUTH_USER_PASS_VERIFY 5 /* username/password in the environment */
#define CORVANE_PLUGIN_CLIENT_CONNECT 6        /* argv[1]: a file for per-client options */
#define CORVANE_PLUGIN_CLIENT_DISCONNECT 7
#define CORVANE_PLUGIN_LEARN_ADDRESS 8         /* operation address [common_name] */
#define CORVANE_PLUGIN_CLIENT_CONNECT_V2 9     /* per-client options in the return list ("config") */
#define CORVANE_PLUGIN_TLS_FINAL 10            /* a key exchange completed */
#define CORVANE_PLUGIN_ENABLE_PF 11            /* success enables the packet filter ("pf_file") */
#define CORVANE_PLUGIN_ROUTE_PREDOWN 12        /* before the routes are deleted */
#define CORVANE_PLUGIN_N 13

#define CORVANE_PLUGIN_MASK(x) (1 << (x))

/* Results of the func entry points. */
#define CORVANE_PLUGIN_FUNC_SUCCESS 0
#define CORVANE_PLUGIN_FUNC_ERROR 1
#define CORVANE_PLUGIN_FUNC_DEFERRED 2

/* Initialisation points (select_initialization_point_v1). */
#define CORVANE_PLUGIN_INIT_PRE_CONFIG_PARSE 1 /* may contribute options ("config" return items) */
#define CORVANE_PLUGIN_INIT_PRE_DAEMON 2       /* the default */
#define CORVANE_PLUGIN_INIT_POST_DAEMON 3
#define CORVANE_PLUGIN_INIT_POST_UID_CHANGE 4

/* The TLS library identifier passed to open_v3. */
#define CORVANE_PLUGIN_SSLAPI_NONE 0
#define CORVANE_PLUGIN_SSLAPI_OPENSSL 1

/* The plugin's own handle, returned by open and passed back on every call. */
typedef void* corvane_plugin_handle_t;

/* A list of name/value pairs a plugin returns; the daemon frees it with free() (names
 * and values too), so allocate every node and string with malloc(). */
struct corvane_plugin_string_list {
  struct corvane_plugin_string_list* next;
  char* name;
  char* value;
};

/* Flags of the log callbacks. */
typedef enum {
  PLOG_ERR = 1 << 0,     /* error (shown at verbosity 1) */
  PLOG_WARN = 1 << 1,    /* warning */
  PLOG_NOTE = 1 << 2,    /* note */
  PLOG_DEBUG = 1 << 3,   /* debug (shown at verbosity 7) */
  PLOG_ERRNO = 1 << 8,   /* append the last system error */
  PLOG_NOMUTE = 1 << 9   /* never muted by --mute */
} corvane_plugin_log_flags_t;

/* Logging into the daemon's log: the line reads "PLUGIN <name>: <message>". */
typedef void (*corvane_plugin_log_t)(corvane_plugin_log_flags_t flags, const char* plugin_name,
                                      const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;
typedef void (*corvane_plugin_vlog_t)(corvane_plugin_log_flags_t flags, const char* plugin_name,
                                       const char* format, va_list arglist)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 0)))
#endif
    ;

/* The callbacks offered to v3 plugins. */
struct corvane_plugin_callbacks {
  corvane_plugin_log_t plugin_log;
  corvane_plugin_vlog_t plugin_vlog;
};

/* open_v3 input, in this order. */
struct corvane_plugin_args_open_in {
  const int type_mask;                          /* the types the daemon offers (0x1FFF) */
  const char** const argv;                      /* argv[0] is the library path */
  const char** const envp;
  struct corvane_plugin_callbacks* callbacks;
  const int ssl_api;                            /* CORVANE_PLUGIN_SSLAPI_OPENSSL */
};

/* open_v3 output: the plugin fills type_mask and handle; return_list points at a slot
 * where it may store a list (for example "config" items at the pre-config point). */
struct corvane_plugin_args_open_return {
  int type_mask;
  corvane_plugin_handle_t handle;
  struct corvane_plugin_string_list** return_list;
};

/* func_v3 input, in this order. current_cert is an OpenSSL X509* at the TLS verify hook
 * (depth -1 and no certificate elsewhere). */
struct corvane_plugin_args_func_in {
  const int type;
  const char** const argv;
  const char** const envp;
  corvane_plugin_handle_t handle;
  void* per_client_context;
  int current_cert_depth;
  void* current_cert;
};

/* func_v3 output: a slot for a return list (client-connect v2 "config" items). */
struct corvane_plugin_args_func_return {
  struct corvane_plugin_string_list** return_list;
};

/* Entry point signatures. */
typedef corvane_plugin_handle_t (*corvane_plugin_open_v1_fn)(unsigned int* type_mask, const char* argv[],
                                                             const char* envp[]);
typedef corvane_plugin_handle_t (*corvane_plugin_open_v2_fn)(unsigned int* type_mask, const char* argv[],
                                                             const char* envp[],
                                                             struct corvane_plugin_string_list** return_list);
typedef int (*corvane_plugin_open_v3_fn)(const int version, struct corvane_plugin_args_open_in const* arguments,
                                         struct corvane_plugin_args_open_return* retptr);
typedef int (*corvane_plugin_func_v1_fn)(corvane_plugin_handle_t handle, const int type, const char* argv[],
                                         const char* envp[]);
typedef int (*corvane_plugin_func_v2_fn)(corvane_plugin_handle_t handle, const int type, const char* argv[],
                                         const char* envp[], void* per_client_context,
                                         struct corvane_plugin_string_list** return_list);
typedef int (*corvane_plugin_func_v3_fn)(const int version, struct corvane_plugin_args_func_in const* arguments,
                                         struct corvane_plugin_args_func_return* retptr);
typedef void (*corvane_plugin_close_v1_fn)(corvane_plugin_handle_t handle);
typedef void (*corvane_plugin_abort_v1_fn)(corvane_plugin_handle_t handle);
typedef void* (*corvane_plugin_client_constructor_v1_fn)(corvane_plugin_handle_t handle);
typedef void (*corvane_plugin_client_destructor_v1_fn)(corvane_plugin_handle_t handle, void* per_client_context);
typedef int (*corvane_plugin_min_version_required_v1_fn)(void);
typedef int (*corvane_plugin_select_initialization_point_v1_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* KELMAR_PLUGIN_H */
