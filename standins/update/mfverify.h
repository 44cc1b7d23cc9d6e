#pragma once
// The manifest verifier libmfverify.so: checks that a package folder's
// signed manifest (standins/update/manifest.h) comes from the expected
// publisher and that every file it lists is in the folder with its digest.
//
// - The signer's certificate must chain to a certificate of the trust file
//   kTrustedPublishersFile below the machine root (PEM, owned by the
//   verifying account and writable by it only), its subject's common name
//   must equal the expected publisher name, and its key must verify the
//   SHA-256 signature over the manifest's signed part.
// - Every listed file must be a regular file (no link) of the package
//   folder whose SHA-256 digest equals the listed one.
//
// Calls, in C, as the update handler makes them (loaded by absolute path):
//   CreateManifestContext(&context, packageFolder, manifestPath, publisher)
//     reads and parses the manifest: 0, or a positive code.
//   VerifyManifest(context, 0, 0, 0, 0): 0 when everything checks out, else
//     a code below.
//   DeleteManifestContext(context) frees it (null is allowed).
//   MfverifyDoNothing() does nothing (a caller's probe that the library loads).
// A context belongs to one thread at a time.
#include <cstdint>

namespace mfverify {

// Below the machine root.
inline constexpr const char* kTrustedPublishersFile = "update/mfverify-trust.pem";

enum Result : int32_t {
  kOk = 0,
  kBadArgument = 1,
  kManifestUnreadable = 2,
  kManifestMalformed = 3,
  kTrustUnreadable = 10,
  kCertificateUntrusted = 11,
  kPublisherMismatch = 12,
  kBadSignature = 13,
  kFileMissing = 14,
  kDigestMismatch = 15,
};

}  // namespace mfverify

extern "C" {
int32_t CreateManifestContext(void** context, const char* packageFolder, const char* manifestPath,
                              const char* publisher);
int32_t VerifyManifest(void* context, int32_t, int32_t, int32_t, int32_t);
void DeleteManifestContext(void* context);
void MfverifyDoNothing(void);

// Their types, for a caller that binds them by name.
typedef int32_t (*CreateManifestContextFn)(void** context, const char* packageFolder, const char* manifestPath,
                                           const char* publisher);
typedef int32_t (*VerifyManifestFn)(void* context, int32_t, int32_t, int32_t, int32_t);
typedef void (*DeleteManifestContextFn)(void* context);
typedef void (*MfverifyDoNothingFn)(void);
}
