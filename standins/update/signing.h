#pragma once
// Packages the way the publisher makes them, for tests and the run command:
// a throwaway key pair with a self-signed certificate for a publisher name,
// trusted on this machine (the verifier's trust file below the machine
// root), a package zip and a manifest signed with the key. Nothing here is
// kept beyond the object's life but the files it writes.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mfverify {

class Publisher {
 public:
  // A fresh P-256 key pair and a certificate with the common name
  // `commonName`, valid for a day; check ok().
  explicit Publisher(const std::string& commonName);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  bool ok() const;
  // Writes the certificate as the machine's only trusted publisher (mode
  // 0600, replacing the trust file).
  bool Trust() const;
  // Adds the certificate to the trust file.
  bool AddTrust() const;
  // The manifest text for `channel` and `version` of the files of `folder`
  // named in `names` (digests of their bytes now), signed.
  bool SignManifest(const std::string& channel, int32_t version, const std::string& folder,
                    const std::vector<std::string>& names, std::string& manifest) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> m_keys;
};

// A zip archive of (member name, bytes); false when it cannot be written.
bool WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members);

// What a package is published as: its channel and version.
struct PackageRelease {
  std::string channel;
  int32_t version = 0;
};

// A package folder as the update agent leaves it: `jar` (a zip of
// `members`) and the manifest `manifestName` listing it for `release`,
// signed by `publisher`.
bool WriteSignedPackage(const std::string& folder, const std::string& jar,
                        const std::vector<std::pair<std::string, std::string>>& members, const Publisher& publisher,
                        const std::string& manifestName, const PackageRelease& release);

}  // namespace mfverify
