// exchstore: fills and lists the simulated mail store of the machine root
// named by VELMORAN_ROOT, the way an administrator sets up a mail server.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "standins/exchange/infostore/host.h"
#include "standins/exchange/store/ado.h"
#include "standins/exchange/store/mail_store.h"
#include "standins/exchange/store/store_generator.h"

namespace {

using namespace velmoran::exchange;

const char* kUsage =
    "usage: exchstore create NAME mailbox|public [TREE]\n"
    "       exchstore mailbox STORE DOMAIN ALIAS [SERVER]\n"
    "       exchstore folder URL NAME\n"
    "       exchstore item FOLDER-URL NAME FILE\n"
    "       exchstore read ITEM-URL [OUT-FILE]\n"
    "       exchstore server FOLDER-URL SERVER\n"
    "       exchstore set URL PROPERTY VALUE\n"
    "       exchstore list URL\n"
    "       exchstore place STORE GROUP-URL GROUP-NAME STORE-URL [FOLDER-TREE-URL]\n"
    "       exchstore state STORE online|dismounted enabled|disabled\n"
    "       exchstore generate [--mailboxes N] [--items N] [--subfolders N] [--sizes MIN-MAX]\n"
    "                 [--infected PER-MILLE] [--hidden PER-MILLE] [--public N] [--documents N]\n"
    "                 [--seed N] [--domain D] [--export DIR] [--aliases A,B,...] [--testfiles DIR]\n";

int Fail(const std::string& what, HRESULT hr) {
  std::fprintf(stderr, "exchstore: %s failed: 0x%08X\n", what.c_str(), static_cast<unsigned>(hr));
  return 1;
}

// The store holding a URL, and the parsed URL.
HRESULT Holder(const std::string& text, store::StoreUrl& url, std::unique_ptr<store::MailStore>& s) {
  if (!store::ParseStoreUrl(text, url)) return E_INVALIDARG;
  return store::MailStore::OpenFor(url, s);
}

int List(const std::string& url) {
  ado::Connection conn;
  conn.put_Provider(ado::kExOleDbProvider);
  HRESULT hr = conn.Open(url, "", "", ado::adOptionUnspecified);
  if (FAILED(hr)) return Fail("open " + url, hr);
  ado::Recordset set;
  hr = set.Open("select \"DAV:isfolder\", \"DAV:href\" from scope('deep traversal of \"" + url + "\"')", &conn, -1, -1,
                -1);
  if (FAILED(hr)) return Fail("query", hr);
  Variant rows;
  hr = set.GetRows(ado::adGetRowsRest, rows);
  if (hr == ado::ADO_E_NO_CURRENT_RECORD) return 0;
  if (FAILED(hr)) return Fail("rows", hr);
  LONG last = -1;
  rows.Array()->GetUBound(2, last);
  for (LONG r = 0; r <= last; ++r) {
    const Variant* folder = rows.Array()->At({0, r});
    const Variant* href = rows.Array()->At({1, r});
    std::printf("%s %s\n", folder->Bool() && *folder->Bool() ? "folder" : "item  ", href->String()->c_str());
  }
  return 0;
}

// The item as the Information Store host serves it (after its scan).
int Read(const std::string& url, const std::string& outFile) {
  infostore::ReadResult r = infostore::ReadThroughHost(url);
  if (r.hr == infostore::EXCHIS_E_DENIED) {
    std::fprintf(stderr, "exchstore: %s: access denied (infected)\n", url.c_str());
    return 3;
  }
  if (FAILED(r.hr)) return Fail("read " + url, r.hr);
  if (outFile.empty()) {
    std::fwrite(r.content.data(), 1, r.content.size(), stdout);
    return 0;
  }
  std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
  out.write(r.content.data(), static_cast<std::streamsize>(r.content.size()));
  return out ? 0 : Fail("write " + outFile, E_FAIL);
}

// Fills the store: one line per infected item's URL, then a summary.
int Generate(const std::vector<std::string>& a) {
  store::GeneratorOptions o;
  for (size_t i = 1; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const std::string& key = a[i];
    const std::string& value = a[i + 1];
    char* end = nullptr;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    const bool number = !value.empty() && end != nullptr && *end == '\0' && n <= 0xFFFFFFFFul;
    if (key == "--domain")
      o.domain = value;
    else if (key == "--export")
      o.exportDir = value;
    else if (key == "--testfiles")
      o.testFilesDir = value;
    else if (key == "--aliases") {
      for (size_t start = 0; start <= value.size();) {
        const size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start) o.aliases.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    }
    else if (key == "--sizes") {
      unsigned long lo = 0, hi = 0;
      if (std::sscanf(value.c_str(), "%lu-%lu", &lo, &hi) != 2 || lo > hi || hi > 0x7FFFFFFFul) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      o.minAttachmentBytes = static_cast<uint32_t>(lo);
      o.maxAttachmentBytes = static_cast<uint32_t>(hi);
    } else if (!number) {
      std::fputs(kUsage, stderr);
      return 2;
    } else if (key == "--mailboxes")
      o.mailboxes = static_cast<uint32_t>(n);
    else if (key == "--items")
      o.itemsPerMailbox = static_cast<uint32_t>(n);
    else if (key == "--subfolders")
      o.subfoldersPerMailbox = static_cast<uint32_t>(n);
    else if (key == "--infected")
      o.infectedPerMille = static_cast<uint32_t>(n);
    else if (key == "--hidden")
      o.hiddenPerMille = static_cast<uint32_t>(n);
    else if (key == "--public")
      o.publicFolders = static_cast<uint32_t>(n);
    else if (key == "--documents")
      o.documentsPerFolder = static_cast<uint32_t>(n);
    else if (key == "--seed")
      o.seed = n;
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  store::GeneratorResult r;
  const HRESULT hr = store::GenerateStore(o, r);
  if (FAILED(hr)) return Fail("generate", hr);
  for (const std::string& url : r.infected) std::printf("infected %s\n", url.c_str());
  std::printf("%u items, %llu bytes, %zu infected\n", r.items, static_cast<unsigned long long>(r.bytes),
              r.infected.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::unique_ptr<store::MailStore> s;
  store::StoreUrl url;
  HRESULT hr = E_INVALIDARG;
  const std::string& cmd = a[0];
  if (cmd == "create" && (a.size() == 3 || a.size() == 4) && (a[2] == "mailbox" || a[2] == "public")) {
    hr = store::MailStore::Create(a[1], a[2] == "public" ? store::StoreKind::Public : store::StoreKind::Mailbox, s,
                                  a.size() == 4 ? a[3] : store::kDefaultPublicTree);
  } else if (cmd == "mailbox" && (a.size() == 4 || a.size() == 5)) {
    hr = store::MailStore::Open(a[1], s);
    if (SUCCEEDED(hr)) hr = s->CreateMailbox(a[2], a[3], a.size() == 5 ? a[4] : "");
  } else if (cmd == "folder" && a.size() == 3) {
    hr = Holder(a[1], url, s);
    if (SUCCEEDED(hr)) hr = s->CreateFolder(url, a[2]);
  } else if (cmd == "item" && a.size() == 4) {
    std::ifstream in(a[3], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    hr = in ? Holder(a[1], url, s) : E_INVALIDARG;
    store::StoreObject added;
    if (SUCCEEDED(hr)) hr = s->AddItem(url, a[2], content.str(), &added);
    // The Information Store host, when it runs, scans new items ahead.
    if (SUCCEEDED(hr)) infostore::NotifyDelivered(added.url.ToString());
  } else if (cmd == "server" && a.size() == 3) {
    hr = Holder(a[1], url, s);
    if (SUCCEEDED(hr)) hr = s->SetServer(url, a[2]);
  } else if (cmd == "set" && a.size() == 4) {
    hr = Holder(a[1], url, s);
    if (SUCCEEDED(hr)) hr = s->SetProperty(url, a[2], a[3]);
  } else if (cmd == "place" && (a.size() == 5 || a.size() == 6)) {
    hr = store::MailStore::Open(a[1], s);
    store::StoragePlacement placement;
    if (SUCCEEDED(hr)) hr = s->GetPlacement(placement);
    placement.groupUrl = a[2];
    placement.groupName = a[3];
    placement.url = a[4];
    if (a.size() == 6) placement.folderTreeUrl = a[5];
    if (SUCCEEDED(hr)) hr = s->SetPlacement(placement);
  } else if (cmd == "state" && a.size() == 4 && (a[2] == "online" || a[2] == "dismounted") &&
             (a[3] == "enabled" || a[3] == "disabled")) {
    hr = store::MailStore::Open(a[1], s);
    store::StoragePlacement placement;
    if (SUCCEEDED(hr)) hr = s->GetPlacement(placement);
    placement.status = a[2] == "online" ? store::kStoreOnline : store::kStoreDismounted;
    placement.enabled = a[3] == "enabled";
    if (SUCCEEDED(hr)) hr = s->SetPlacement(placement);
  } else if (cmd == "read" && (a.size() == 2 || a.size() == 3)) {
    return Read(a[1], a.size() == 3 ? a[2] : std::string());
  } else if (cmd == "list" && a.size() == 2) {
    return List(a[1]);
  } else if (cmd == "generate") {
    return Generate(a);
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return FAILED(hr) ? Fail(cmd, hr) : 0;
}
