// The manifest verifier libmfverify.so: its four calls (mfverify.h).
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/paths.h"
#include "standins/update/manifest.h"
#include "standins/update/mfverify.h"

namespace mfverify {
namespace {

struct Context {
  std::string folder;
  std::string publisher;
  Manifest manifest;
  std::string text;
};

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Reads a whole regular file of at most `limit` bytes without following a
// link; with `ownerOnly` the file must be the caller's and writable by it
// alone.
bool ReadSmallFile(const std::string& path, size_t limit, bool ownerOnly, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit;
  if (ok && ownerOnly) ok = st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  out.clear();
  char buf[8192];
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) ok = false;
  }
  close(fd);
  return ok;
}

int32_t LoadTrust(X509_STORE* store) {
  std::string pem;
  const std::string path = (plat::MachineRoot() / kTrustedPublishersFile).string();
  if (!ReadSmallFile(path, kMaxManifestBytes, true, pem)) return kTrustUnreadable;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return kTrustUnreadable;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added > 0 ? kOk : kTrustUnreadable;
}

bool SubjectNameIs(X509* cert, const std::string& expected) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) return false;
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return false;
  const bool same = std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)) == expected;
  OPENSSL_free(utf8);
  return same;
}

int32_t Verify(const Context& c) {
  const auto* der = reinterpret_cast<const unsigned char*>(c.manifest.certificate.data());
  X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(c.manifest.certificate.size())));
  if (!cert ||
      der != reinterpret_cast<const unsigned char*>(c.manifest.certificate.data()) + c.manifest.certificate.size())
    return kCertificateUntrusted;
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return kTrustUnreadable;
  if (const int32_t rc = LoadTrust(store.get()); rc != kOk) return rc;
  // A trusted certificate is an anchor itself, whoever issued it.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1 || X509_verify_cert(ctx.get()) != 1)
    return kCertificateUntrusted;
  if (!SubjectNameIs(cert.get(), c.publisher)) return kPublisherMismatch;

  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  MdCtxPtr md(EVP_MD_CTX_new());
  if (key == nullptr || !md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(c.manifest.signature.data()),
                       c.manifest.signature.size(), reinterpret_cast<const unsigned char*>(c.text.data()),
                       c.manifest.signedLength) != 1)
    return kBadSignature;

  for (const ManifestFile& f : c.manifest.files) {
    Digest d;
    if (!FileSha256(c.folder + "/" + f.name, d)) return kFileMissing;
    if (d != f.sha256) return kDigestMismatch;
  }
  return kOk;
}

}  // namespace

}  // namespace mfverify

using namespace mfverify;

extern "C" __attribute__((visibility("default"))) int32_t CreateManifestContext(void** context,
                                                                                const char* packageFolder,
                                                                                const char* manifestPath,
                                                                                const char* publisher) {
  if (context == nullptr || packageFolder == nullptr || manifestPath == nullptr || publisher == nullptr)
    return kBadArgument;
  *context = nullptr;
  auto c = std::make_unique<Context>();
  c->folder = packageFolder;
  c->publisher = publisher;
  if (!ReadSmallFile(manifestPath, kMaxManifestBytes, false, c->text)) return kManifestUnreadable;
  std::string error;
  if (!ReadManifest(c->text, c->manifest, error)) return kManifestMalformed;
  *context = c.release();
  return kOk;
}

extern "C" __attribute__((visibility("default"))) int32_t VerifyManifest(void* context, int32_t, int32_t, int32_t,
                                                                         int32_t) {
  if (context == nullptr) return kBadArgument;
  return Verify(*static_cast<const Context*>(context));
}

extern "C" __attribute__((visibility("default"))) void DeleteManifestContext(void* context) {
  delete static_cast<Context*>(context);
}

extern "C" __attribute__((visibility("default"))) void MfverifyDoNothing(void) {}
