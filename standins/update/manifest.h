#pragma once
// The update manifest of a scan-server package ("pxs-720-update.mf"): the
// update channel and the package's version, the files of the package folder
// with their SHA-256 digests, the publisher's certificate and a signature by
// its key over everything before the signature line (so channel and version
// are signed with the files). Text, one field per line ("\n" or "\r\n"):
//
//   PXS-Manifest: 1
//   Channel: <channel>                              (1 to kMaxManifestChannelBytes
//                                                    of printable ASCII, no blank)
//   Version: <decimal 1 to 2147483647>              (no sign, no leading zero)
//   File: <64 hexadecimal digits> <file name>      (one per file, at least one)
//   Certificate: <base64 of the DER certificate>
//   Signature: <base64 of the signature>            (last line)
//
// A file name is 1 to kMaxManifestNameBytes bytes of one folder entry: no
// separator, no control character, not "." or "..", listed once. The
// reader takes outside bytes: it bounds every size and never trusts a
// field it has not checked. Shared by the verifier library and the programs
// that act on a verified manifest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mfverify {

constexpr size_t kMaxManifestBytes = 1u << 20;
constexpr size_t kMaxManifestFiles = 1024;
constexpr size_t kMaxManifestNameBytes = 255;
constexpr size_t kMaxCertificateBytes = 16u << 10;
constexpr size_t kMaxSignatureBytes = 1024;
constexpr size_t kMaxManifestChannelBytes = 64;

using Digest = std::array<uint8_t, 32>;

struct ManifestFile {
  std::string name;
  Digest sha256{};
};

struct Manifest {
  std::string channel;
  int32_t version = 0;
  std::vector<ManifestFile> files;
  std::string certificate;  // DER bytes
  std::string signature;    // raw signature bytes
  size_t signedLength = 0;  // bytes of the text the signature covers
};

// Parses a manifest; false with a short reason in `error` when it does not
// follow the format above.
bool ReadManifest(std::string_view text, Manifest& out, std::string& error);

// The entry of a file name (exact bytes), or null.
const ManifestFile* FindManifestFile(const Manifest& manifest, std::string_view name);

// Whether a name may stand for one entry of the package folder.
bool IsPlainFileName(std::string_view name);

// Base64 (standard alphabet, padding required); false on anything else.
bool DecodeBase64(std::string_view text, std::string& out);
std::string EncodeBase64(std::string_view bytes);

// Lower-case hexadecimal of a digest and back.
std::string DigestHex(const Digest& digest);
bool ParseDigestHex(std::string_view text, Digest& out);

}  // namespace mfverify

namespace mfverify {

// The SHA-256 digest of a regular file, read without following a link;
// false when it cannot be read.
bool FileSha256(const std::string& path, Digest& out);

}  // namespace mfverify
