#include "standins/update/signing.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "standins/update/manifest.h"
#include "standins/update/mfverify.h"

namespace mfverify {

struct Publisher::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

Publisher::Publisher(const std::string& commonName) : m_keys(std::make_unique<Keys>()) {
  char curve[] = "P-256";
  m_keys->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  X509* cert = X509_new();
  if (m_keys->key == nullptr || cert == nullptr) {
    X509_free(cert);
    return;
  }
  X509_set_version(cert, 2);
  BIGNUM* serial = BN_new();
  if (serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1)
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, m_keys->key);
  if (X509_sign(cert, m_keys->key, EVP_sha256()) <= 0) {
    X509_free(cert);
    return;
  }
  m_keys->cert = cert;
}

Publisher::~Publisher() = default;

bool Publisher::ok() const { return m_keys->cert != nullptr; }

namespace {

bool WriteTrustFile(X509* cert, bool append) {
  const std::filesystem::path path = plat::MachineRoot() / kTrustedPublishersFile;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  FILE* f = fopen(path.c_str(), append ? "a" : "w");
  if (f == nullptr) return false;
  const bool ok = chmod(path.c_str(), 0600) == 0 && PEM_write_X509(f, cert) == 1;
  return fclose(f) == 0 && ok;
}

}  // namespace

bool Publisher::Trust() const { return ok() && WriteTrustFile(m_keys->cert, false); }
bool Publisher::AddTrust() const { return ok() && WriteTrustFile(m_keys->cert, true); }

bool Publisher::SignManifest(const std::string& channel, int32_t version, const std::string& folder,
                             const std::vector<std::string>& names, std::string& manifest) const {
  if (!ok()) return false;
  std::string text = "PXS-Manifest: 1\nChannel: " + channel + "\nVersion: " + std::to_string(version) + "\n";
  for (const std::string& n : names) {
    Digest d;
    if (!FileSha256(folder + "/" + n, d)) return false;
    text += "File: " + DigestHex(d) + " " + n + "\n";
  }
  unsigned char* der = nullptr;
  const int derLen = i2d_X509(m_keys->cert, &der);
  if (derLen <= 0) return false;
  text += "Certificate: " + EncodeBase64(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(derLen))) +
          "\n";
  OPENSSL_free(der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t sigLen = 0;
  std::string sig;
  bool signedOk =
      md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, m_keys->key) == 1 &&
      EVP_DigestSign(md, nullptr, &sigLen, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  if (signedOk) {
    sig.resize(sigLen);
    signedOk = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                              reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    sig.resize(sigLen);
  }
  EVP_MD_CTX_free(md);
  if (!signedOk) return false;
  manifest = text + "Signature: " + EncodeBase64(sig) + "\n";
  return true;
}

bool WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  archive* a = archive_write_new();
  if (a == nullptr) return false;
  bool ok = archive_write_set_format_zip(a) == ARCHIVE_OK && archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const auto& [name, bytes] : members) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    ok = archive_write_header(a, e) == ARCHIVE_OK &&
         archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

bool WriteSignedPackage(const std::string& folder, const std::string& jar,
                        const std::vector<std::pair<std::string, std::string>>& members, const Publisher& publisher,
                        const std::string& manifestName, const PackageRelease& release) {
  std::string manifest;
  if (!WriteZip(folder + "/" + jar, members) ||
      !publisher.SignManifest(release.channel, release.version, folder, {jar}, manifest))
    return false;
  std::ofstream out(folder + "/" + manifestName, std::ios::binary | std::ios::trunc);
  out << manifest;
  return static_cast<bool>(out.flush());
}

}  // namespace mfverify
