#include "mime/component.h"

#include <atomic>

namespace velmoran::mime {

namespace {
std::atomic<int32_t> g_serial{0};
int32_t NextSerial() { return g_serial.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace

void MimeLibraryInitialize() {}
void MimeLibraryFinalize() {}

CMfcMessageComponent::CMfcMessageComponent() : m_serial(NextSerial()) {}

CMfcMessageComponent::CMfcMessageComponent(const CMfcMessageComponent& other)
    : m_text(other.m_text), m_state(other.m_state), m_classId(other.m_classId),
      m_serial(NextSerial()) {}

CMfcMessageComponent::CMfcMessageComponent(const CMfcString& text, CMfcMessageComponent* parent)
    : m_text(text), m_state(kStateUnparsed), m_parent(parent), m_serial(NextSerial()) {}

CMfcMessageComponent& CMfcMessageComponent::operator=(const CMfcMessageComponent& other) {
  if (this == &other) return *this;
  m_text = other.m_text;
  m_state = other.m_state;
  if (m_parent) m_parent->SetModified();
  return *this;
}

CMfcMessageComponent::~CMfcMessageComponent() = default;

void CMfcMessageComponent::FromString(const char* text) {
  m_text.assign(text);
  Clear();
  m_state = kStateUnparsed;
}

void CMfcMessageComponent::FromString(const CMfcString& text) {
  m_text = text;
  Clear();
  m_state = kStateUnparsed;
}

const CMfcString& CMfcMessageComponent::AsString() {
  ComposeIfModified();
  return m_text;
}

bool CMfcMessageComponent::WriteTo(FILE* stream) {
  ComposeIfModified();
  if (m_text.empty()) return true;
  return m_text.WriteTo(stream);
}

void CMfcMessageComponent::AppendTo(CMfcString& out) {
  ComposeIfModified();
  out.append(m_text);
}

int32_t CMfcMessageComponent::CopyTo(char* buffer, uint32_t bufferLength, uint32_t offset) {
  ComposeIfModified();
  uint32_t n = m_text.CopyTo(buffer, bufferLength, offset);
  if (m_text.empty()) return 0;
  return n == m_text.length() ? static_cast<int32_t>(n) : -1;
}

uint32_t CMfcMessageComponent::Length() {
  ComposeIfModified();
  return m_text.length();
}

void CMfcMessageComponent::SetModified() {
  m_state = kStateModified;
  m_text.clear();
  // To the root: a modified headers block or body is written out piece by
  // piece without being composed, so it can stay modified below an ancestor
  // that was composed since.
  for (CMfcMessageComponent* p = m_parent; p; p = p->m_parent) {
    p->m_state = kStateModified;
    p->m_text.clear();
  }
}

bool CMfcMessageComponent::WriteToFile(const char* path, const char* mode) {
  FILE* f = std::fopen(path, mode ? mode : "w");
  if (!f) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  bool ok = WriteTo(f);
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

}  // namespace velmoran::mime
