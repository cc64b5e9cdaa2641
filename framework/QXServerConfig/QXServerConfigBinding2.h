/* libqvioconf.so, service runtime: the configuration root and its loading,
 * service start and stop, the service log, environment management and the
 * shared-memory check.  Every name marked QXCONF_EXPORT is offered to the
 * host with C linkage; the rest is shared between the library's own files.
 * No exception leaves any of these functions. */
#ifndef QXSERVERCONFIGBINDING2_H
#define QXSERVERCONFIGBINDING2_H

#include <stdint.h>

#include "QXServerConfigShell.h"
#include "QXServerTypes2.h"
#include "evrec.h"
#include "qvioco.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QXCONF_EXPORT
#define QXCONF_EXPORT __attribute__((visibility("default")))
#endif

/* Source names passed with every message of the library. */
#define QX_SOURCE_HANDLER "framework/QXServerConfig/QXServerConfigHandler2"
#define QX_SOURCE_BINDING "framework/QXServerConfig/QXServerConfigBinding2"

/* Service log severities; an entry is written when its severity is at least
 * the threshold. */
#define QX_SEVERITY_DEBUG 5
#define QX_SEVERITY_INFORMATION 10
#define QX_SEVERITY_HARMLESS 20
#define QX_SEVERITY_WARNING 30
#define QX_SEVERITY_MINOR 40
#define QX_SEVERITY_CRITICAL 50
#define QX_SEVERITY_SEVERE 55
#define QX_SEVERITY_FATAL 60

/* ---- Configuration objects and loading ---------------------------------- */

/* The configuration root for the life of the process, or null before
 * qx_newAgentControllerConfiguration. */
extern QXCONF_EXPORT agentControllerConfiguration_t *baseConfig;
/* Name of the configuration service start loads (heap text), or null. */
extern QXCONF_EXPORT char *activeConfiguration;

/* A new root with its initial values, also stored in baseConfig.  An earlier
 * root record is released (only the record, not what it points to).  Null
 * when memory runs out (baseConfig is then null too). */
QXCONF_EXPORT agentControllerConfiguration_t *qx_newAgentControllerConfiguration(void);
QXCONF_EXPORT agentControllerConfiguration_t *qx_getAgentControllerConfiguration(void);
/* Clears the validity flag (fatal parse error, failed plug-in dependency). */
QXCONF_EXPORT void qx_configurationInvalid(void);
/* 1 while the configuration being read is usable, else 0. */
QXCONF_EXPORT int32_t qx_isConfigurationValid(void);
/* Loads the configuration of that name, created empty when absent.
 * 1 loaded, 0 not (no root, or a null name). */
QXCONF_EXPORT int32_t qx_loadConfigurationByName(const char *name);
/* Restores the recorded environment, makes `configuration` the loaded one and
 * applies its environment.  1 loaded, 0 for a null configuration or root. */
QXCONF_EXPORT int32_t qx_loadConfiguration(qx_configuration_t *configuration);

/* Library-internal: sets the validity flag before each document is read. */
void qx_configurationValid(void);

/* ---- Service start, plug-in loading and stop ---------------------------- */

/* Reads `directory`/serviceconfig.xml, opens the service log, reads every
 * plug-in document and loads the active configuration.  The first two
 * arguments are not used.  0 started, -1 failed. */
QXCONF_EXPORT int32_t qx_processServiceStartConfiguration(void *unused1, void *unused2, const char *directory);
/* 1 loaded or already loaded, 0 failed; a plug-in that fails leaves nothing
 * of its document in the model. */
QXCONF_EXPORT int32_t qx_loadPluginConfiguration(const char *name);
/* Logs the stop and closes the log file; later entries collect in the
 * pre-buffer.  Returns 0. */
QXCONF_EXPORT int32_t qx_processServiceStopConfiguration(void);

/* ---- Service log -------------------------------------------------------- */

/* Builds a Common Base Event for the formatted message when `severity` is at
 * least the threshold and hands it to qx_logServiceCommonBaseEvent.  Any
 * thread may log; messages of any length are logged whole. */
QXCONF_EXPORT void qx_logServiceMessage(const char *source, int32_t line, int32_t severity, const char *format,
                                        ...) __attribute__((format(printf, 4, 5)));
/* Adds the event's line to the pre-buffer when its severity is at least the
 * threshold, then writes the pre-buffer out when the log file is open.  A
 * null event only writes out.  The event stays the caller's. */
QXCONF_EXPORT void qx_logServiceCommonBaseEvent(zevt_CommonBaseEvent *event);
/* Opens <dir>/servicelog.log for appending, <dir> being the logging
 * directory when one was set, else the first `length` characters of
 * `directory`.  0 opened; -1 when the directory is longer than 241
 * characters (no error recorded) or the file cannot be opened (last error
 * 514; entries keep collecting in the pre-buffer). */
QXCONF_EXPORT int32_t openLogFile(const char *directory, int32_t length);
QXCONF_EXPORT void qx_setLoggingSeverityLevel(int32_t level);
/* 1 adds the file, line and severity elements to each message event. */
QXCONF_EXPORT void qx_setLoggingDetailLevel(int32_t detail);
/* Names the directory of later openings of the log, not of an open one. */
QXCONF_EXPORT void qx_setLoggingDirectory(qx_string_t *directory);
/* Grows the pre-buffer by `increment` bytes keeping its first `keep` bytes
 * (terminator included); a smaller keep drops the content from there on.
 * Takes cbeLogLock; when memory runs out the pre-buffer stays as it was. */
QXCONF_EXPORT void expandPreBuffer(int32_t increment, int32_t keep);

/* Library-internal, for service start and stop: a zeroed pre-buffer of
 * 16384 bytes and the threshold 10 (entries already collected are kept);
 * the two log locks; closing the log file so later entries collect in the
 * pre-buffer. */
void qx_createLogPreBuffer(void);
void qx_createLogLocks(void);
void qx_closeLogFile(void);
/* Library-internal, for the fallback log of a failed start: the log writes
 * to `fd`, already opened and checked as `directory`/servicelog.log, until
 * the next opening.  The logging directory stays as it was, so the fallback
 * serves only the start that needed it. */
void qx_adoptLogFile(int fd, const char *directory);

/* ---- Environment management --------------------------------------------- */

/* Records `value` as the value to restore for `name` unless the name is
 * recorded already; null arguments record nothing. */
QXCONF_EXPORT void qx_backupSystemEnvironment(const char *name, const char *value);
/* The recorded value of exactly `name` (owned by the record), or null (also
 * for a variable recorded as unset). */
QXCONF_EXPORT char *qx_getSystemEnvironment(const char *name);
/* Puts every recorded variable back, in record order: to the value it had
 * before the service first changed it (or the host recorded), and unset
 * when it was unset then. */
QXCONF_EXPORT void qx_restoreSystemEnvironment(void);
/* name = current value + ":" + value (an unset variable counts as empty). */
QXCONF_EXPORT void qx_appendEnvironment(const char *name, const char *value);
/* name = value + ":" + current value. */
QXCONF_EXPORT void qx_prependEnvironment(const char *name, const char *value);
/* Replace (2), append (1) or, for every other position, prepend; silent. */
QXCONF_EXPORT void qx_setServiceEnvironment(qx_string_t *name, qx_string_t *value, _position position);
/* Applies the environment of `configuration`, after that of the
 * configurations it extends; each configuration at most once, each variable
 * set once with its final value.  A variable appended or prepended to (and
 * the search lists PATH, LD_LIBRARY_PATH, PYTHONPATH, CLASSPATH and PERL5LIB
 * however set) is a list of entries between ":"
 * that never keeps an empty one (it would mean the working directory); one
 * left with no entries is unset. */
QXCONF_EXPORT void qx_loadConfigurationEnvironment(qx_configuration_t *configuration);
/* Library-internal, for qx_loadConfiguration: qx_restoreSystemEnvironment
 * and then qx_loadConfigurationEnvironment in one pass that sets each
 * variable at most once. */
void qx_restoreAndLoadEnvironment(qx_configuration_t *configuration);

/* ---- Shared-memory limit check ------------------------------------------ */

/* The bytes a shared-memory segment of `requested` bytes may take: at most
 * the kernel's maximum segment size (clamped to 32 bits) less 8192, and 0
 * when that maximum is below 8192.  Every answer is logged. */
QXCONF_EXPORT uint32_t qx_validateSystemShmMax(uint32_t requested);

/* Library-internal test seam: the file read for the largest segment size
 * (default /proc/sys/kernel/shmmax). */
void qx_setShmMaxPath(const char *path);

/* The kernel's system-control call where the platform still has one; -1
 * with errno ENOSYS elsewhere. */
struct __sysctl_args;
QXCONF_EXPORT int _sysctl(struct __sysctl_args *args);

#ifdef __cplusplus
}
#endif

#endif
