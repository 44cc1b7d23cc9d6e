#pragma once
// The quarantine manager's sample submission client: a thin layer over the
// outside submission library (standins/submit/nvsubmit.h). initSS keeps the
// product and server data and loads the library once, sendSample runs one
// submission on the caller's thread, getSampleHash reads back the sample's
// hash from the library's log.
//
// The library is taken from the running program itself when it exports the
// two entry points, else loaded by absolute path from the program directory
// (kSubmitLibraryName), never through the loader's search order. The key
// file (kSubmitKeyName) and the library's log (kSubmitLogName) lie in the
// same directory.
//
// getSampleHash reads only what the library wrote after the last
// sendSample started (the log's length and identity are noted then), and of
// that the last "Hash=" line: an older line of another sample is never
// taken. A log moved aside meanwhile is read from its start.
//
// Threads: called from one thread (the sample-submission thread); the
// process-wide texts, the loaded library and the noted log position are
// guarded by one lock so that a test's thread may call as well.
#include <cstddef>
#include <string>

namespace vlt {

constexpr const char* kSubmitLibraryName = "libnvsubmit.so";
constexpr const char* kSubmitKeyName = "nvsubmit.pub";
constexpr const char* kSubmitLogName = "SsLog.log";
// The longest log tail getSampleHash reads.
constexpr size_t kMaxSubmitLogTailBytes = 4u << 20;

// Results besides the library's own.
constexpr int kSsOk = 0;
constexpr int kSsOutOfMemory = 100;
constexpr int kSsMissingArgument = 103;
constexpr int kSsKeyFileUnreadable = 108;
constexpr int kSsSetupFailed = 107;
constexpr int kSsSampleUnreadable = 313;

// The directory of the program (with a trailing "/"): the library, the key
// file and the log are found there.
std::string SubmitProgramDirectory();

int initSS(const char* productName, const char* productVersion, const char* osText, const char* serverAddress,
           const char* keyPath);
// `proxyAuthentication`: the proxy needs a user and password.
int sendSample(const std::string& samplePath, int kind, int type, int sendTimeoutSeconds,
               int connectionTimeoutSeconds, const char* detection, const char* dbVersion, const char* sampleInfo,
               const char* logPath, bool useProxy, const char* proxyAddress, bool proxyAuthentication,
               const char* proxyUser, const char* proxyPassword, bool deleteAfter, bool testMode);
// The text from "Hash=" to the end of its line, cut to `capacity`
// characters; empty when there is none. Always 0.
int getSampleHash(std::string& hash, size_t capacity);

namespace submit::test {
// Another program directory (empty: the running program's).
void SetProgramDirectory(const std::string& directory);
// Forgets the library and the texts, as in a new process.
void Reset();
}  // namespace submit::test

}  // namespace vlt
