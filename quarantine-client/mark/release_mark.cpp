#include "quarantine-client/mark/release_mark.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "foundation/trace/trace.h"
#include "platform/paths.h"

namespace velmoran::mark {

namespace {

using Key = std::array<uint8_t, kMarkKeyBytes>;

struct KeyCache {
  std::mutex mutex;
  std::string root;  // the machine root the key was read under
  Key key{};
};

KeyCache& TheCache() {
  static KeyCache cache;
  return cache;
}

// Closed to others: owned by this account, written by nobody else.
bool TrustedFolder(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

bool ReadKey(int fd, Key& key) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kMarkKeyBytes)) {
    return false;
  }
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = read(fd, key.data() + got, key.size() - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Writes a fresh secret under a name of its own and links it into place,
// so that two first users never see a half-written file and the first
// link wins.
void CreateKeyFile(const std::string& path) {
  Key fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return;
  std::string temp = path + "." + std::to_string(getpid()) + ".new";
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && fsync(fd) == 0;
  close(fd);
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (written) (void)link(temp.c_str(), path.c_str());
  unlink(temp.c_str());
}

bool LoadKey(Key& key) {
  std::filesystem::path dir = plat::MachineRoot() / std::filesystem::path(kMarkKeyFile).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (!TrustedFolder(dir.string())) {
    NVTRACE("", TRACE_ERROR, 1, "Release mark folder '%s' is open to other accounts\n", dir.c_str());
    return false;
  }
  std::string path = (plat::MachineRoot() / kMarkKeyFile).string();
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    CreateKeyFile(path);
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return false;
  bool ok = ReadKey(fd, key);
  close(fd);
  if (!ok) NVTRACE("", TRACE_ERROR, 1, "Release mark secret '%s' refused\n", path.c_str());
  return ok;
}

bool CurrentKey(Key& key) {
  KeyCache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  std::string root = plat::MachineRoot().string();
  if (cache.root != root || root.empty()) {
    Key loaded{};
    if (!LoadKey(loaded)) return false;
    cache.key = loaded;
    cache.root = root;
    OPENSSL_cleanse(loaded.data(), loaded.size());
  }
  key = cache.key;
  return true;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool InstallationHmac(std::string_view data, uint8_t (&digest)[kInstallationHmacBytes]) {
  return InstallationHmac({}, data, digest);
}

bool InstallationHmac(std::string_view label, std::string_view data, uint8_t (&digest)[kInstallationHmacBytes]) {
  Key key{};
  if (!CurrentKey(key)) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char sha256[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256, 0),
                               OSSL_PARAM_construct_end()};
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(label.data()), label.size()) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &length, sizeof out) == 1 && length == kInstallationHmacBytes;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  OPENSSL_cleanse(key.data(), key.size());
  if (ok) std::copy_n(out, kInstallationHmacBytes, digest);
  return ok;
}

bool MakeReleaseMark(std::string_view sender, std::string_view clusterId, std::string_view idText,
                     std::string& mark) {
  mark.clear();
  std::string data;
  data.reserve(kMarkSenderMaxBytes + clusterId.size() + idText.size() + 2);
  for (char c : sender.substr(0, kMarkSenderMaxBytes)) data.push_back(AsciiUpper(c));
  data.push_back('\0');
  data.append(clusterId);
  data.push_back('\0');
  data.append(idText);
  uint8_t digest[kInstallationHmacBytes];
  if (!InstallationHmac(data, digest)) return false;
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : digest) {
    mark.push_back(kHex[b >> 4]);
    mark.push_back(kHex[b & 0x0F]);
  }
  return true;
}

bool VerifyReleasedMessageId(std::string_view messageId, std::string_view sender, std::string_view clusterId,
                             uint64_t* quarantineId) {
  constexpr std::string_view kPrefix = kReleasedIdPrefix;
  if (messageId.size() < kPrefix.size() + kMarkHexChars + 2 || messageId.substr(0, kPrefix.size()) != kPrefix ||
      messageId.back() != '>') {
    return false;
  }
  size_t dot = messageId.rfind('.');
  if (dot == std::string_view::npos || messageId.size() - dot - 2 != kMarkHexChars) return false;
  std::string_view idText = messageId.substr(0, dot);
  std::string_view stated = messageId.substr(dot + 1, kMarkHexChars);
  if (idText.find('@') == std::string_view::npos) return false;

  uint64_t id = 0;
  size_t i = kPrefix.size();
  size_t digits = 0;
  while (i < idText.size() && idText[i] >= '0' && idText[i] <= '9') {
    uint64_t digit = static_cast<uint64_t>(idText[i] - '0');
    if (id > (UINT64_MAX - digit) / 10) return false;
    id = id * 10 + digit;
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= idText.size() || idText[i] != 'Z') return false;

  std::string expected;
  if (!MakeReleaseMark(sender, clusterId, idText, expected)) return false;
  if (CRYPTO_memcmp(expected.data(), stated.data(), kMarkHexChars) != 0) return false;
  if (quarantineId != nullptr) *quarantineId = id;
  return true;
}

void test::ForgetKey() {
  KeyCache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.root.clear();
  OPENSSL_cleanse(cache.key.data(), cache.key.size());
}

}  // namespace velmoran::mark
