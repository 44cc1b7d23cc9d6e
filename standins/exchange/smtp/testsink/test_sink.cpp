// The test routing sink (see test_sink.h).
#include "standins/exchange/smtp/testsink/test_sink.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/com/inproc.h"
#include "platform/paths.h"
#include "standins/exchange/mailmsg/mailmsg.h"
#include "standins/exchange/seo/seo.h"
#include "standins/exchange/smtp/message_fields.h"

namespace velmoran::exchange::smtp::testsink {
namespace {

using plat::com::ComPtr;

constexpr DWORD kCapacity = 2048;
constexpr DWORD kPassMarkIndex = 50, kPassMark = 888;

std::mutex g_callsLock;

std::string ReadText(IMailMsgProperties* m, DWORD id) {
  char text[kCapacity] = {};
  return SUCCEEDED(m->GetStringA(id, kCapacity, text)) ? text : "";
}

std::string ReadContent(IMailMsgProperties* m) {
  DWORD size = 0, read = 0;
  std::string content;
  if (FAILED(m->GetContentSize(&size))) return content;
  content.resize(size);
  if (size && FAILED(m->ReadContent(0, size, &read, reinterpret_cast<BYTE*>(content.data())))) content.clear();
  return content;
}

DWORD ProductBase(IMailMsgProperties* m) {
  ComPtr<IMailMsgPropertyManagement> pm;
  DWORD base = 0;
  if (FAILED(m->QueryInterface(IID_IMailMsgPropertyManagement, pm.put_void())) ||
      FAILED(pm->AllocPropIDRange(kProductPropertyGuid, 100, &base)))
    return 0;
  return base;
}

std::vector<std::string> Recipients(IMailMsgProperties* m) {
  std::vector<std::string> out;
  ComPtr<IMailMsgRecipientsBase> r;
  DWORD count = 0;
  if (FAILED(m->QueryInterface(IID_IMailMsgRecipientsBase, r.put_void())) || FAILED(r->Count(&count))) return out;
  for (DWORD i = 0; i < count; ++i) {
    char a[kCapacity] = {};
    out.emplace_back(SUCCEEDED(r->GetStringA(i, IMMPID_RP_ADDRESS_SMTP, kCapacity, a)) ? a : "");
  }
  return out;
}

HRESULT Fork(IMailMsgProperties* m, const std::vector<std::string>& moved) {
  ComPtr<IMailMsgProperties> copy;
  ComPtr<IMailMsgRecipientsAdd> list;
  HRESULT hr = m->ForkForRecipients(copy.put(), list.put());
  if (FAILED(hr)) return hr;
  for (const std::string& a : moved) {
    const char* name = a.c_str();
    DWORD prop = IMMPID_RP_ADDRESS_SMTP, index = 0;
    if (FAILED(hr = list->AddPrimary(1, &name, &prop, &index))) return hr;
  }
  ComPtr<IMailMsgRecipients> copyRecipients;
  ComPtr<ISMTPServer> server;
  const std::string content = std::string(kCopyField) + ReadContent(m);
  const DWORD base = ProductBase(copy.get());
  if (FAILED(hr = copy->QueryInterface(IID_IMailMsgRecipients, copyRecipients.put_void())) ||
      FAILED(hr = copyRecipients->WriteList(list.get())) ||
      FAILED(hr = copy->ReplaceContent(reinterpret_cast<const BYTE*>(content.data()),
                                       static_cast<DWORD>(content.size()))) ||
      base == 0 || FAILED(hr = copy->PutDWORD(base + kPassMarkIndex, kPassMark)) || FAILED(hr = copy->Commit()) ||
      FAILED(hr = m->QueryInterface(IID_ISMTPServer, server.put_void())) ||
      FAILED(hr = server->SubmitMessage(copy.get())))
    return FAILED(hr) ? hr : E_FAIL;
  ComPtr<IMailMsgRecipientsBase> original;
  if (FAILED(hr = m->QueryInterface(IID_IMailMsgRecipientsBase, original.put_void()))) return hr;
  const std::vector<std::string> all = Recipients(m);
  for (DWORD i = 0; i < all.size(); ++i)
    for (const std::string& a : moved)
      if (all[i] == a && FAILED(hr = original->PutDWORD(i, IMMPID_RP_RECIPIENT_FLAGS, RP_DELIVERED))) return hr;
  return S_OK;
}

HRESULT Act(IMailMsgProperties* m, const std::string& action) {
  std::istringstream words(action);
  std::string verb, arg;
  words >> verb;
  const DWORD base = ProductBase(m);
  DWORD mark = 0;
  if (base != 0 && SUCCEEDED(m->GetDWORD(base + kPassMarkIndex, &mark)) && mark == kPassMark) return S_OK;
  if (verb == "mark-pass") return base ? m->PutDWORD(base + kPassMarkIndex, kPassMark) : E_FAIL;
  if (verb == "mark-released") {
    words >> arg;
    std::u16string qid(arg.begin(), arg.end());
    HRESULT hr = base ? S_OK : E_FAIL;
    for (auto [index, value] : {std::pair<DWORD, DWORD>{0, 1}, {2, 5}, {3, 1}})
      if (SUCCEEDED(hr)) hr = m->PutDWORD(base + index, value);
    return SUCCEEDED(hr) ? m->PutStringW(base + 1, qid.c_str()) : hr;
  }
  if (verb == "fork") {
    std::vector<std::string> moved;
    while (words >> arg) moved.push_back(arg);
    return Fork(m, moved);
  }
  if (verb == "fail") {
    HRESULT hr = E_FAIL;
    if (words >> arg) hr = static_cast<HRESULT>(std::strtoul(arg.c_str(), nullptr, 16));
    return hr;
  }
  if (verb == "sleep") {
    words >> arg;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(arg.c_str(), nullptr, 10)));
  }
  return S_OK;
}

class TestSink final : public IMailTransportRoutingEngine, public IEventIsCacheable {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == plat::com::IID_IUnknown || iid == IID_IMailTransportRoutingEngine)
      *out = static_cast<IMailTransportRoutingEngine*>(this);
    else if (iid == IID_IEventIsCacheable)
      *out = static_cast<IEventIsCacheable*>(this);
    else
      return *out = nullptr, E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT IsCacheable() override { return S_OK; }

  HRESULT GetMessageRouter(IMailMsgProperties* m, IMessageRouter*, IMessageRouter** router) override {
    if (router) *router = nullptr;
    if (m == nullptr) return E_POINTER;
    std::string action = HeaderField(ReadContent(m), kActionHeader);
    if (action.empty()) {
      std::ifstream in(plat::RootDir(kBehaviourFile, false));
      std::getline(in, action);
    }
    if (action.empty()) action = "pass";
    {
      std::string rcpts;
      for (const std::string& r : Recipients(m)) rcpts += (rcpts.empty() ? "" : ",") + r;
      std::lock_guard<std::mutex> g(g_callsLock);
      plat::RootDir("smtp-test-sink");
      std::ofstream(plat::RootDir(kCallsFile, false), std::ios::app)
          << action << '\t' << ReadText(m, IMMPID_MP_CONNECTION_IP_ADDRESS) << '\t'
          << ReadText(m, IMMPID_MP_RFC822_MSG_ID) << '\t' << rcpts << '\n';
    }
    HRESULT hr = Act(m, action);
    return FAILED(hr) ? hr : kRoutingNoRouter;
  }

 private:
  ~TestSink() = default;
  std::atomic<ULONG> m_refs{1};
};

class Factory final : public plat::com::IClassFactory {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid != plat::com::IID_IUnknown && iid != plat::com::IID_IClassFactory) return *out = nullptr, E_NOINTERFACE;
    *out = this;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (outer) return plat::com::CLASS_E_NOAGGREGATION;
    auto* sink = new TestSink;
    HRESULT hr = sink->QueryInterface(iid, out);
    sink->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

plat::com::InprocClass ClassKeys() {
  return {kTestSinkClsid,  "Test routing sink",
          kTestSinkProgId, kTestSinkIndependentProgId,
          "both",          plat::com::ModulePathOf(reinterpret_cast<const void*>(&ClassKeys))};
}

HRESULT WriteBinding(bool enabled) {
  seo::EventSource source;
  HRESULT hr = seo::FindVirtualServer(1, source);
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  seo::Binding b;
  b.id = kTestSinkBindingId;
  b.displayName = "Test routing sink";
  b.sinkClass = kTestSinkProgId;
  b.enabled = enabled;
  b.sourceProperties = {{"priority", false, {}, kTestSinkPriority}, {"Rule", true, "rcpt to=*", 0}};
  return seo::SaveBinding(source, plat::com::GuidToString(seo::kRoutingEventType), b);
}

}  // namespace
}  // namespace velmoran::exchange::smtp::testsink

using namespace velmoran::exchange::smtp::testsink;

#define TEST_SINK_EXPORT extern "C" __attribute__((visibility("default")))
TEST_SINK_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out);
TEST_SINK_EXPORT HRESULT DllRegisterServer();
TEST_SINK_EXPORT HRESULT DllUnregisterServer();

HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (clsid != kTestSinkClsid) return *out = nullptr, plat::com::CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, out);
}

HRESULT DllRegisterServer() {
  HRESULT hr = plat::com::RegisterInprocClass(ClassKeys());
  return FAILED(hr) ? hr : WriteBinding(true);
}

HRESULT DllUnregisterServer() {
  HRESULT hr = WriteBinding(false);
  HRESULT un = plat::com::UnregisterInprocClass(ClassKeys());
  return FAILED(hr) ? hr : un;
}

// The export typedefs of in-process servers.
static_assert(std::is_same_v<decltype(&DllGetClassObject), plat::com::PFN_DllGetClassObject>);
static_assert(std::is_same_v<decltype(&DllRegisterServer), plat::com::PFN_DllRegisterServer>);
