#include "standins/exchange/store/store_generator.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "standins/exchange/store/mail_store.h"
#include "standins/exchange/store/store_time.h"

namespace velmoran::exchange::store {

const char kAntivirusTestFile[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

namespace {

// Names that test how URLs and queries carry them.
const char* const kAwkwardNames[] = {"Q\"uote", "it's", "a%20b", "Zürich", "100% sure"};

class Random {
 public:
  explicit Random(uint64_t seed) : m_state(seed) {}
  uint64_t Next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }

 private:
  uint64_t m_state;
};

std::string Base64Lines(Random& random, uint32_t bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const uint32_t chars = (bytes + 2) / 3 * 4;
  out.reserve(chars + chars / 76 * 2 + 2);
  for (uint32_t i = 0; i < chars; ++i) {
    out += kAlphabet[random.Next() & 63];
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out + "\r\n";
}

// A mail with a text part and one attachment: base64-encoded content, or a
// whole message attached as it is.
std::string Mail(const std::string& subject, const std::string& file, const std::string& encoded,
                 bool message = false, const std::string& boundary = "gen-b") {
  const std::string part = message ? "Content-Type: message/rfc822\r\n"
                                   : "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n";
  return "From: sender@corp.test\r\nTo: owner@corp.test\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" +
         boundary + "\r\nContent-Type: text/plain\r\n\r\nGenerated item.\r\n--" + boundary + "\r\n" + part +
         "Content-Disposition: attachment; filename=\"" + file + "\"\r\n\r\n" + encoded + "--" + boundary + "--\r\n";
}

bool ReadSample(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !out.empty();
}

HRESULT OpenOrCreate(const std::string& name, StoreKind kind, std::unique_ptr<MailStore>& out) {
  HRESULT hr = MailStore::Open(name, out);
  return SUCCEEDED(hr) ? hr : MailStore::Create(name, kind, out);
}

class Filler {
 public:
  Filler(const GeneratorOptions& o, GeneratorResult& r) : m_o(o), m_r(r), m_random(o.seed) {
    m_time =
        o.newestMs != 0
            ? o.newestMs
            : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  }

  // The samples of clamav-testfiles, when asked for.
  HRESULT LoadSamples() {
    if (m_o.testFilesDir.empty()) return S_OK;
    const std::filesystem::path dir(m_o.testFilesDir);
    return ReadSample(dir / "clam.exe", m_clamExe) && ReadSample(dir / "clam.zip", m_clamZip) ? S_OK : E_INVALIDARG;
  }

  // The infected content of the next infected item: its file name, its bytes,
  // and whether it is a message to attach as it is.
  void Infection(std::string& file, std::string& bytes, bool& message) {
    const uint32_t kind = m_clamExe.empty() ? 0 : m_infections++ % 4;
    message = kind == 3;
    switch (kind) {
      case 1: file = "clam.exe", bytes = m_clamExe; break;
      case 2: file = "clam.zip", bytes = m_clamZip; break;
      case 3: file = "forwarded.eml", bytes = Mail("forwarded", "clam.exe", Base64(m_clamExe), false, "gen-inner"); break;
      default: file = "eicar.com", bytes = kAntivirusTestFile; break;
    }
  }

  // One item: a mail, or a document (the attachment's content alone).
  HRESULT Item(MailStore& s, const StoreUrl& folder, const std::string& name, bool document) {
    const bool infected = m_random.Below(1000) < m_o.infectedPerMille;
    const bool hidden = !infected && m_random.Below(1000) < m_o.hiddenPerMille;
    const uint32_t span =
        m_o.maxAttachmentBytes > m_o.minAttachmentBytes ? m_o.maxAttachmentBytes - m_o.minAttachmentBytes : 0;
    const uint32_t size = m_o.minAttachmentBytes + m_random.Below(span + 1);
    std::string file = "data.bin", attachment;
    bool message = false;
    if (infected)
      Infection(file, attachment, message);
    else
      attachment = Base64Lines(m_random, size);
    // In a mail infected content travels base64-encoded, as mail clients
    // send it; an attached message goes as it is.
    const std::string encoded = infected && !message ? Base64(attachment) : attachment;
    const std::string content = document ? attachment : Mail(name, file, encoded, message);
    HRESULT hr = s.AddItem(folder, name, content);
    const StoreUrl url = folder.Child(name);
    if (SUCCEEDED(hr)) hr = s.SetProperty(url, kLastModifiedProperty, FormatStoreTime(m_time -= 60000));
    if (SUCCEEDED(hr) && document) hr = s.SetProperty(url, kContentClassProperty, kDocumentClass);
    if (SUCCEEDED(hr) && hidden) hr = s.SetProperty(url, kHiddenProperty, "1");
    if (FAILED(hr)) return hr;
    ++m_r.items;
    m_r.bytes += content.size();
    if (infected) m_r.infected.push_back(url.ToString());
    if (!m_o.exportDir.empty() && !hidden) {
      const std::string exported = "item" + std::to_string(m_r.items) + ".eml";
      std::ofstream out(std::filesystem::path(m_o.exportDir) / exported, std::ios::binary);
      out << (document ? Mail(name, name, Base64(attachment)) : content);
      if (!out) return E_FAIL;
      if (infected) m_r.infectedFiles.push_back(exported);
    }
    return S_OK;
  }

  std::string Name(const char* base, uint32_t i) {
    // Every seventh name is an awkward one, taking them in turn.
    if (i % 7 == 3) return std::string(kAwkwardNames[m_awkward++ % std::size(kAwkwardNames)]) + " " + std::to_string(i);
    return base + std::to_string(i);
  }

  HRESULT Run() {
    std::error_code ec;
    if (!m_o.exportDir.empty()) std::filesystem::create_directories(m_o.exportDir, ec);
    std::unique_ptr<MailStore> mailboxes, pub;
    HRESULT hr = LoadSamples();
    if (SUCCEEDED(hr)) hr = OpenOrCreate(m_o.mailboxStore, StoreKind::Mailbox, mailboxes);
    if (SUCCEEDED(hr)) hr = OpenOrCreate(m_o.publicStore, StoreKind::Public, pub);
    const uint32_t count = m_o.aliases.empty() ? m_o.mailboxes : static_cast<uint32_t>(m_o.aliases.size());
    for (uint32_t m = 0; SUCCEEDED(hr) && m < count; ++m) {
      const std::string alias = m_o.aliases.empty() ? "user" + std::to_string(m) : m_o.aliases[m];
      hr = mailboxes->CreateMailbox(m_o.domain, alias);
      StoreUrl inbox;
      inbox.domain = m_o.domain;
      inbox.top = kMailboxTop;
      inbox.names = {alias, "Inbox"};
      std::vector<StoreUrl> folders{inbox};
      for (uint32_t f = 0; SUCCEEDED(hr) && f < m_o.subfoldersPerMailbox; ++f) {
        const std::string name = Name("Folder ", f);
        hr = mailboxes->CreateFolder(inbox, name);
        folders.push_back(inbox.Child(name));
      }
      for (uint32_t i = 0; SUCCEEDED(hr) && i < m_o.itemsPerMailbox; ++i)
        hr = Item(*mailboxes, folders[i % folders.size()], Name("Mail ", i), false);
    }
    StoreUrl top;
    top.domain = "localhost";
    top.top = pub ? pub->PublicTree() : kDefaultPublicTree;
    for (uint32_t p = 0; SUCCEEDED(hr) && p < m_o.publicFolders; ++p) {
      const std::string name = Name("Public ", p);
      hr = pub->CreateFolder(top, name);
      for (uint32_t d = 0; SUCCEEDED(hr) && d < m_o.documentsPerFolder; ++d)
        hr = Item(*pub, top.Child(name), Name("Document ", d) + ".bin", true);
    }
    return hr;
  }

 private:
  const GeneratorOptions& m_o;
  GeneratorResult& m_r;
  Random m_random;
  int64_t m_time;
  size_t m_awkward = 0;
  std::string m_clamExe, m_clamZip;
  uint32_t m_infections = 0;
};

}  // namespace

HRESULT GenerateStore(const GeneratorOptions& options, GeneratorResult& result) {
  result = GeneratorResult();
  Filler filler(options, result);
  return filler.Run();
}

}  // namespace velmoran::exchange::store
