#ifndef VELMORAN_STANDINS_ANTISPAM_CSDK_H
#define VELMORAN_STANDINS_ANTISPAM_CSDK_H
/*
 * The anti-spam and outbreak-detection SDK (library asapsdk): a main object
 * made from a connection string asks a classification service over HTTP
 * about one message at a time.
 *
 * Handles: every object is an int handle; 0 means failure. A handle is
 * released with its own close call; objects that another object uses (the
 * envelope of a message, the stream attached to it) stay alive until both are
 * released. The reason for the last failure of the calling thread is read
 * with CSDKException_*.
 *
 * Strings: calls that return text return a string handle; csdkstring_getstring
 * gives its text (valid until csdkstring_close), csdkstring_close releases it.
 *
 * Connection string: fields "Name=Value" joined by ";" (names compared without
 * regard to case, values trimmed, unknown names ignored):
 *   ServerAddress  host name or IPv4 address of the service; one "%d" stands
 *                  for a cache host number (1 to 3, tried in turn); "(local)"
 *                  is the classification service of this machine, reached
 *                  on its Unix socket (protocol.h) only when the socket's
 *                  folder and the service run as root or as the caller's
 *                  own account
 *   Port (80; not used with "(local)"), URI (path of the classification request)
 *   VODCacheMaxEntries, ClassCacheMaxEntries (10000 each; 0 turns a cache off)
 *   TempDir, MaxZipRecursiveDepth (accepted; the caches live in memory)
 *   AntiSpamEnabled (1; 0 asks for outbreak detection only)
 *   ProxyAccess (0/1), ProxyServerAddress, ProxyPort (80),
 *   ProxyAuth (NoAuth, Basic, Digest, NTLM, Negotiate), ProxyUserName,
 *   ProxyUserDomain, ProxyPassword
 * A service elsewhere is reached at http://ServerAddress:Port; its status at "/ping"
 * and classifications as POST to URI (protocol.h). No credential ever appears
 * in a status description or an error text.
 *
 * Threads: CSDKThread_Attach and CSDKThread_Detach bracket the classifications
 * of a thread (a classification on a thread that is not attached fails); the
 * status calls work on any thread.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CSDK_API __attribute__((visibility("default")))
#else
#define CSDK_API
#endif

/* Communication statuses. */
#define CSDK_COMM_CONNECTED 1   /* the service answered */
#define CSDK_COMM_UNKNOWN 2     /* not asked yet */
#define CSDK_COMM_UNREACHABLE 3 /* no connection: refused, no route, unknown host, time-out */
#define CSDK_COMM_REFUSED 4     /* the service (or the proxy) answered with an error status */
#define CSDK_COMM_BAD_ANSWER 5  /* the answer could not be read */

/* Service bits of CSDKMain_GetServices. */
#define CSDK_SERVICE_ANTISPAM 0x1
#define CSDK_SERVICE_VOD 0x2

/* Message classes. */
#define CSDK_CLASS_NONE 0
#define CSDK_CLASS_UNKNOWN 1
#define CSDK_CLASS_SUSPECT 2
#define CSDK_CLASS_BULK 3
#define CSDK_CLASS_CONFIRMED 4

/* Failure types (CSDKException_GetType); the code's meaning per type. */
#define CSDK_ERROR_NONE 0
#define CSDK_ERROR_ARGUMENT 1   /* a bad handle or argument; code 0 */
#define CSDK_ERROR_SETTINGS 2   /* the connection string; code 0 */
#define CSDK_ERROR_COMM 3       /* code: the communication status */
#define CSDK_ERROR_SERVICE 4    /* code: the HTTP status the service answered */
#define CSDK_ERROR_STREAM 5     /* a stream callback failed; code 0 */
#define CSDK_ERROR_STATE 6      /* thread not attached, limit reached; code 0 */

/* Stream callbacks: the context is the value given to CSDKStream_SetContext. */
typedef int (*CSDKReadCallback)(intptr_t context, void* buffer, uint32_t size, uint32_t* read); /* non-zero: ok */
typedef int (*CSDKSeekCallback)(intptr_t context, int64_t position);  /* from the start; non-zero: ok */
typedef int64_t (*CSDKGetSizeCallback)(intptr_t context);             /* -1 on failure */

CSDK_API int CSDKMain_Create(const char* connectionString);
CSDK_API int CSDKMain_Close(int main);
CSDK_API int CSDKMain_GetCommStatus(int main);      /* asks the service */
CSDK_API int CSDKMain_GetLastCommStatus(int main);  /* no question */
CSDK_API int CSDKMain_GetLastCommStatusWithDesc(int main, int* status); /* string handle */
CSDK_API int CSDKMain_GetServices(int main);        /* bits, -1 while not connected */
CSDK_API int CSDKMain_GetVersion(int main);         /* string handle */
CSDK_API int CSDKMain_Authenticate(int main);       /* 0: authenticated, else a status */
CSDK_API int CSDKMain_CreateMessage(int main);
CSDK_API int CSDKMain_ClassifyMessage(int main, int message, int queryOnly); /* class result */

CSDK_API int CSDKThread_Attach(void);
CSDK_API int CSDKThread_Detach(void);

CSDK_API int CSDKMessage_GetEnvelope(int message);
CSDK_API int CSDKMessage_SetStream(int message, int stream);
CSDK_API int CSDKMessage_Close(int message);

CSDK_API int CSDKEnvelope_SetSenderIP(int envelope, const char* address);
CSDK_API int CSDKEnvelope_SetMailfrom(int envelope, const char* address);
CSDK_API int CSDKEnvelope_GetRecipients(int envelope);
CSDK_API int CSDKEnvelope_Close(int envelope);

CSDK_API int CSDKRecipients_Add(int recipients, const char* address);
CSDK_API int CSDKRecipients_Close(int recipients);

CSDK_API int CSDKStream_Create(void);
CSDK_API int CSDKStream_SetContext(int stream, intptr_t context);
CSDK_API int CSDKStream_SetReadCallback(int stream, CSDKReadCallback callback);
CSDK_API int CSDKStream_SetSeekCallback(int stream, CSDKSeekCallback callback);
CSDK_API int CSDKStream_SetGetSizeCallback(int stream, CSDKGetSizeCallback callback);
CSDK_API int CSDKStream_Close(int stream);

CSDK_API int CSDKClass_GetClass(int result);             /* 0 to 4, -1 for a bad handle */
CSDK_API int CSDKClass_GetVirusThreatLevel(int result);  /* 0 to 3, -1 for a bad handle */
CSDK_API int CSDKClass_GetRefId(int result);             /* string handle */
CSDK_API int CSDKClass_Close(int result);

CSDK_API int CSDKException_GetType(void);
CSDK_API int CSDKException_GetErrorCode(void);
CSDK_API int CSDKException_GetErrorDescription(void);   /* string handle */

CSDK_API const char* csdkstring_getstring(int string);  /* "" for a bad handle */
CSDK_API int csdkstring_close(int string);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELMORAN_STANDINS_ANTISPAM_CSDK_H */
