/* kvfile32: the keyed file library's exported interface.
 *
 * Handles and numbers are 32-bit. An environment handle is an opaque value
 * returned by KVK_AllocEnv (never 0: 0 stands for the thread's current
 * environment where an environment may be null). A file handle names one
 * open file. Every handle is validated: any 32-bit value may be passed, and
 * one that names nothing live is refused.
 *
 * Failure: exports that return a number return -1 and leave the reason in
 * the calling thread's error number (KVK_geterrno, KVK_strerr); a success
 * never clears it.
 */
#ifndef KVFILE32_H
#define KVFILE32_H

#include <stdint.h>

#include "open_file.h"

#if defined(_WIN32)
#if defined(KVFILE32_BUILD)
#define KVK_API __declspec(dllexport)
#else
#define KVK_API __declspec(dllimport)
#endif
#else
#define KVK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Environments and errors */
KVK_API int32_t KVK_AllocEnv(void);
KVK_API void KVK_DeAllocEnv(int32_t environment);
KVK_API int32_t KVK_geterrno(void);
KVK_API const char* KVK_strerr(void);

/* Modes. Selectors: 1 burst mode (0/1), 2 dirty reads (0/1), 3 lock mode
 * (1..12; flags 1, 4, 8), 4 read-only fallback (0/1), 5 segment size limit in
 * megabytes (0..2000, 0 counts as 2000), 6 working directory, 7 prefix,
 * 8 runtime library directory. For selectors 6..8 the value is a pointer to
 * a zero-terminated text; it is pointer-wide so that 64-bit builds can pass
 * it. Texts longer than their field are cut to fit. */
KVK_API int32_t KVSetEnvMode(int32_t environment, int32_t selector, intptr_t value);
KVK_API int32_t KVGetEnvMode(int32_t environment, int32_t selector);
KVK_API int32_t KVK_burst(int32_t value);
KVK_API int32_t KVK_BurstMode(int32_t environment, int32_t value);
KVK_API int32_t KVK_dirty(int32_t value);
KVK_API int32_t KVK_CheckLock(int32_t value);
KVK_API int32_t KVK_LockMode(int32_t environment, int32_t value);
KVK_API int32_t KVK_set_max_mb(int32_t megabytes);
KVK_API int32_t KVK_get_max_mb(void);
KVK_API void KVK_setWDir(const char* text);
KVK_API void KVK_setPrefix(const char* text);

#ifdef __cplusplus
}
#endif

#endif
