#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/local_socket.h"
#include "platform/paths.h"
#include "standins/submit/nvsubmit.h"

namespace velmoran::submit {
namespace {

constexpr uint32_t kBlockBytes = 64 * 1024;

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string Hex(const unsigned char* bytes, unsigned size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// A text for one log line: control characters become blanks.
std::string LogText(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return out;
}

// Reads the stream's size and goes back to its start; false when it cannot.
bool StreamSize(const SubmitStreamFunctions* s, void* ref, uint64_t& size) {
  if (s->seek(ref, 0, 1) != 0) return false;
  const int64_t end = s->tell(ref);
  if (end < 0 || s->seek(ref, 0, 0) != 0) return false;
  size = static_cast<uint64_t>(end);
  return true;
}

class SubmitLog {
 public:
  explicit SubmitLog(const std::string& path) {
    if (path.empty()) return;
    m_fd = Open(path);
    struct stat st {};
    if (m_fd >= 0 && ::fstat(m_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kSubmitLogRotateBytes) {
      ::close(m_fd);
      ::rename(path.c_str(), (path + ".1").c_str());
      m_fd = Open(path);
    }
  }
  ~SubmitLog() {
    if (m_fd >= 0) ::close(m_fd);
  }
  SubmitLog(const SubmitLog&) = delete;
  SubmitLog& operator=(const SubmitLog&) = delete;

  void Line(const std::string& text, bool stamped = true) {
    if (m_fd < 0) return;
    std::string line;
    if (stamped) {
      const std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
      line = stamp;
    }
    line += text + "\n";
    if (::write(m_fd, line.data(), line.size()) < 0) {
      // The log is the caller's aid; a full disk does not stop a submission.
    }
  }

 private:
  static int Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int m_fd = -1;
};

// What the transfer's callbacks share.
struct Transfer {
  const SubmitStreamFunctions* streams = nullptr;
  void* sample = nullptr;
  uint64_t left = 0;
  bool readFailed = false;
  SubmitAbortFunction abort = nullptr;
  SubmitProgressFunction progress = nullptr;
  int lastPercent = -1;
  bool aborted = false;
};

size_t ReadSample(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const uint64_t want = std::min<uint64_t>({size * count, t->left, kBlockBytes});
  if (want == 0) return 0;
  if (t->streams->read(t->sample, buffer, static_cast<uint32_t>(want)) != want) {
    t->readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  t->left -= want;
  return static_cast<size_t>(want);
}

int SeekSample(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset != 0 || t->streams->seek(t->sample, 0, 0) != 0) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->progress != nullptr && ultotal > 0) {
    const int percent = static_cast<int>(ulnow * 100 / ultotal);
    if (percent != t->lastPercent) {
      t->lastPercent = percent;
      t->progress(nullptr, percent);
    }
  }
  if (t->abort != nullptr && t->abort() != 0) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

size_t DiscardAnswer(char*, size_t size, size_t count, void*) { return size * count; }

// The local server's socket and the descriptor curl connects there.
struct LocalServer {
  std::filesystem::path socket;
  int fd = -1;
};

// The local server's socket only through a trusted folder, and the sample
// only once the server is seen to run under a trusted account.
curl_socket_t OpenLocalServer(void* server, curlsocktype, curl_sockaddr*) {
  auto* s = static_cast<LocalServer*>(server);
  s->fd = plat::LocalClientSocket(s->socket);
  return s->fd < 0 ? CURL_SOCKET_BAD : s->fd;
}

int CheckLocalServer(void* server, char*, char*, int, int) {
  return plat::PeerTrusted(static_cast<LocalServer*>(server)->fd) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

class SubmitObject final : public CSubmitApi {
 public:
  virtual ~SubmitObject() = default;

  int SetOption(int group, int option, const char* text) override {
    if (text == nullptr) return NVS_E_ARGUMENT;
    try {
      m_options[{group, option}] = text;
    } catch (const std::bad_alloc&) {
      return NVS_E_MEMORY;
    }
    return NVS_OK;
  }

  int LoadCertificate(void* ref, const SubmitStreamFunctions* streams) override {
    if (ref == nullptr || streams == nullptr) return NVS_E_ARGUMENT;
    uint64_t size = 0;
    if (!StreamSize(streams, ref, size)) return NVS_E_READ;
    if (size > kSubmitMaxCertificateBytes) return NVS_E_TOO_LARGE;
    std::string pem(size, '\0');
    if (size > 0 && streams->read(ref, pem.data(), static_cast<uint32_t>(size)) != size) return NVS_E_READ;
    m_certificates = pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos ? std::move(pem) : std::string();
    return NVS_OK;
  }

  int SubmitSample(const char* productName, const char* productVersion, const char* osText, int kind, int type,
                   const char* dbVersion, const char* detection, const char* sampleInfo,
                   const SubmitStreamFunctions* streams, SubmitAbortFunction abort, SubmitProgressFunction progress,
                   void* sample) override {
    if (streams == nullptr || sample == nullptr) return NVS_E_ARGUMENT;
    const std::string url = Option(NVS_GROUP_CONNECTION, NVS_OPTION_URL);
    if (url.empty()) return NVS_E_ARGUMENT;
    if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) return NVS_E_ADDRESS;
    uint64_t size = 0;
    if (!StreamSize(streams, sample, size)) return NVS_E_READ;
    if (size > kSubmitMaxSampleBytes) return NVS_E_TOO_LARGE;

    SubmitLog log(Option(NVS_GROUP_GENERAL, NVS_OPTION_LOG_FILE));
    log.Line("Submitting sample '" + LogText(sampleInfo) + "' (" + std::to_string(size) + " bytes, kind " +
             std::to_string(kind) + ")");
    std::string hash;
    if (!Hash(streams, sample, size, hash) || streams->seek(sample, 0, 0) != 0) {
      log.Line("Result=" + std::to_string(NVS_E_READ) + " the sample could not be read");
      return NVS_E_READ;
    }
    log.Line("Hash=" + hash, false);

    Transfer t;
    t.streams = streams;
    t.sample = sample;
    t.left = size;
    t.abort = abort;
    t.progress = progress;
    long status = 0;
    const int rc = Post(url, t, size, hash,
                        {{"product", productName},
                         {"version", productVersion},
                         {"os", osText},
                         {"kind", std::to_string(kind)},
                         {"type", std::to_string(type)},
                         {"dbversion", dbVersion},
                         {"detection", detection},
                         {"name", sampleInfo}},
                        status);
    log.Line("Result=" + std::to_string(rc) + " HTTP=" + std::to_string(status));
    return rc;
  }

 private:
  std::string Option(int group, int option) const {
    auto it = m_options.find({group, option});
    return it == m_options.end() ? std::string() : it->second;
  }

  uint32_t Seconds(int option, uint32_t fallback) const {
    const std::string text = Option(NVS_GROUP_CONNECTION, option);
    const unsigned long value = text.empty() ? 0 : std::strtoul(text.c_str(), nullptr, 10);
    return value == 0 ? fallback : static_cast<uint32_t>(std::min<unsigned long>(value, 86400));
  }

  static bool Hash(const SubmitStreamFunctions* s, void* ref, uint64_t size, std::string& out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      return false;
    }
    std::vector<char> block(kBlockBytes);
    bool ok = true;
    for (uint64_t left = size; ok && left > 0;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, kBlockBytes));
      ok = s->read(ref, block.data(), n) == n && EVP_DigestUpdate(ctx, block.data(), n) == 1;
      left -= n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (ok) out = Hex(digest, length);
    return ok;
  }

  int Post(const std::string& url, Transfer& t, uint64_t size, const std::string& hash,
           const std::vector<std::pair<const char*, std::string>>& fields, long& status) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return NVS_E_MEMORY;
    curl_mime* form = curl_mime_init(curl);
    auto text = [&](const char* name, const std::string& value) {
      curl_mimepart* part = curl_mime_addpart(form);
      curl_mime_name(part, name);
      curl_mime_data(part, value.c_str(), value.size());
    };
    for (const auto& [name, value] : fields) text(name, value);
    text("sha256", hash);
    if (Option(NVS_GROUP_CONNECTION, NVS_OPTION_TEST_MODE) == "1") text("test", "1");
    curl_mimepart* file = curl_mime_addpart(form);
    curl_mime_name(file, "sample");
    curl_mime_filename(file, "sample");
    curl_mime_type(file, "application/octet-stream");
    curl_mime_data_cb(file, static_cast<curl_off_t>(size), ReadSample, SeekSample, nullptr, &t);

    // "scheme://(local)/path" goes as "scheme://localhost/path" to the local server's socket.
    const size_t host = url.find("://") + 3;
    const size_t hostEnd = std::min(url.find('/', host), url.size());
    const bool local = url.compare(host, hostEnd - host, kSubmitLocalHost) == 0;
    const std::string target = local ? url.substr(0, host) + "localhost" + url.substr(hostEnd) : url;
    LocalServer server{plat::MachineRoot() / kSubmitLocalSocket};
    if (local) {
      curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, server.socket.c_str());
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenLocalServer);
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &server);
      curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, CheckLocalServer);
      curl_easy_setopt(curl, CURLOPT_PREREQDATA, &server);
    }
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardAnswer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(Seconds(NVS_OPTION_CONNECT_TIMEOUT, 0)));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT,
                     static_cast<long>(Seconds(NVS_OPTION_SEND_TIMEOUT, kSubmitDefaultSendTimeoutSeconds)));
    const std::string proxy = Option(NVS_GROUP_CONNECTION, NVS_OPTION_PROXY);
    const std::string proxyUser = Option(NVS_GROUP_CONNECTION, NVS_OPTION_PROXY_USER);
    const std::string proxyPassword = Option(NVS_GROUP_CONNECTION, NVS_OPTION_PROXY_PASSWORD);
    if (!proxy.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
      if (!proxyUser.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
      }
    } else {
      curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy from the environment either
    }
    curl_blob ca{};
    if (!m_certificates.empty()) {
      ca.data = m_certificates.data();
      ca.len = m_certificates.size();
      ca.flags = CURL_BLOB_NOCOPY;
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_mime_free(form);
    curl_easy_cleanup(curl);
    if (t.aborted) return NVS_E_ABORTED;
    if (t.readFailed) return NVS_E_READ;
    if (rc != CURLE_OK) return NVS_E_TRANSFER;
    return status >= 200 && status < 300 ? NVS_OK : NVS_E_REFUSED;
  }

  std::map<std::pair<int, int>, std::string> m_options;
  std::string m_certificates;
};

}  // namespace
}  // namespace velmoran::submit

extern "C" {

__attribute__((visibility("default"))) CSubmitApi* NVS_GetSubmitObj() {
  return new (std::nothrow) velmoran::submit::SubmitObject();
}

__attribute__((visibility("default"))) void NVS_ReleaseSubmitObj(CSubmitApi* object) {
  delete static_cast<velmoran::submit::SubmitObject*>(object);
}

}  // extern "C"
