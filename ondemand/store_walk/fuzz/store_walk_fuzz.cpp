// The walk over a store filled with hostile names: each input makes a new
// mailbox whose folders and items are named by the input's lines; the walk
// hands every item the store took over exactly once.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ondemand/store_walk/tree_walk.h"
#include "standins/exchange/store/mail_store.h"
#include "tests/support/fuzz_target.h"
#include "tests/support/temp_root.h"

using namespace velmoran;
namespace store = exchange::store;
namespace ado = exchange::ado;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static test::TempRoot root;
  static std::unique_ptr<store::MailStore> mailboxes;
  static unsigned next = 0;
  if (!mailboxes && FAILED(store::MailStore::Create("Fuzz", store::StoreKind::Mailbox, mailboxes))) abort();
  if (size > 2048) return 0;
  const std::string alias = "m" + std::to_string(next++);
  if (FAILED(mailboxes->CreateMailbox("corp.test", alias))) abort();
  store::StoreUrl folder;
  if (!store::ParseStoreUrl("file://./backofficestorage/corp.test/MBX/" + alias + "/Inbox", folder)) abort();
  // Lines: a leading '/' makes a folder (entered), any other line an item.
  std::set<std::string> items;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  for (int lines = 0; at <= text.size() && lines < 16; ++lines) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(at, end - at);
    at = end + 1;
    if (!name.empty() && name[0] == '/') {
      name.erase(0, 1);
      if (SUCCEEDED(mailboxes->CreateFolder(folder, name))) folder = folder.Child(name);
    } else if (SUCCEEDED(mailboxes->AddItem(folder, name, "Subject: x\r\n\r\nx\r\n"))) {
      items.insert(folder.Child(name).ToString());
    }
  }
  ado::Connection connection;
  const std::string box = "file://./backofficestorage/corp.test/MBX/" + alias;
  if (FAILED(connection.put_Provider(ado::kExOleDbProvider)) || FAILED(connection.Open(box, "", "", -1))) abort();
  plat::Handle stop = plat::CreateEvent(true, false);
  ods::TreeWalkItem walk;
  walk.StopEvent = stop;
  walk.Connection = &connection;
  ods::WalkOptions options;
  options.recursive = true;
  std::multiset<std::string> handed;
  const HRESULT hr = ods::ProcessTreeADO(
      box,
      [&](const ods::TreeWalkItem& item) {
        if (!item.IsFolder) handed.insert(item.Url);
        return S_OK;
      },
      walk, options);
  plat::CloseHandle(stop);
  if (FAILED(hr) || handed != std::multiset<std::string>(items.begin(), items.end())) abort();
  return 0;
}
