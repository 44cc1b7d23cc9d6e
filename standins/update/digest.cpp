// The SHA-256 digest of a file (manifest.h).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "standins/update/manifest.h"

namespace mfverify {

bool FileSha256(const std::string& path, Digest& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
  char buf[65536];
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n)) == 1;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(md.get(), out.data(), &len) == 1 && len == out.size();
  close(fd);
  return ok;
}

}  // namespace mfverify
