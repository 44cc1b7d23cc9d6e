#pragma once
// CMfcMessageComponent: base of every node of the message tree. A component
// keeps its text as read and a parsed form built on first use; a change marks
// the component and its ancestors modified, and only modified components are
// composed again when the text is needed.
#include <cstdint>
#include <cstdio>

#include "mime/mfc_string.h"

namespace velmoran::mime {

enum MfcClassId : int32_t {
  kIdAddress = 1,
  kIdAddressList = 2,
  kIdBody = 3,
  kIdBodyPart = 4,
  kIdUUBodyPart = 5,
  kIdDispositionType = 6,
  kIdMechanism = 7,
  kIdMediaType = 8,
  kIdParameter = 9,
  kIdDateTime = 10,
  kIdEntity = 11,
  kIdField = 12,
  kIdFieldBody = 13,
  kIdGroup = 14,
  kIdHeaders = 15,
  kIdMailBox = 16,
  kIdMailBoxList = 17,
  kIdMessage = 18,
  kIdTnefMessage = 19,
  kIdMessageComponent = 20,
  kIdMsgId = 21,
  kIdText = 22,
};

enum MfcState : int32_t {
  kStateEmpty = 0,
  kStateUnparsed = 1,
  kStateParsed = 2,
  kStateModified = 3,
};

// Both do nothing; kept so that hosts can bracket their use of the library.
void MimeLibraryInitialize();
void MimeLibraryFinalize();

class CMfcMessageComponent {
 public:
  CMfcMessageComponent();
  CMfcMessageComponent(const CMfcMessageComponent& other);
  CMfcMessageComponent(const CMfcString& text, CMfcMessageComponent* parent);
  CMfcMessageComponent& operator=(const CMfcMessageComponent& other);
  virtual ~CMfcMessageComponent();

  virtual CMfcMessageComponent* Clone() const = 0;
  virtual void FromString(const char* text);
  virtual void FromString(const CMfcString& text);
  virtual const CMfcString& AsString();
  virtual void Parse(bool deep = false) = 0;
  virtual void Clear() = 0;
  virtual void Compose() = 0;
  virtual bool WriteTo(FILE* stream);
  virtual void AppendTo(CMfcString& out);
  virtual int32_t CopyTo(char* buffer, uint32_t bufferLength, uint32_t offset);
  virtual uint32_t Length();

  void SetModified();
  bool WriteToFile(const char* path, const char* mode = nullptr);
  // Forwarders used by container classes on their children.
  static bool WriteChildTo(CMfcMessageComponent& c, FILE* s) { return c.WriteTo(s); }
  static void AppendChildTo(CMfcMessageComponent& c, CMfcString& out) { c.AppendTo(out); }
  static int32_t CopyChildTo(CMfcMessageComponent& c, char* b, uint32_t l, uint32_t o) {
    return c.CopyTo(b, l, o);
  }
  static uint32_t ChildLength(CMfcMessageComponent& c) { return c.Length(); }

  int32_t State() const { return m_state; }
  int32_t ClassId() const { return m_classId; }
  int32_t Serial() const { return m_serial; }
  CMfcMessageComponent* Parent() const { return m_parent; }
  void SetParent(CMfcMessageComponent* parent) { m_parent = parent; }
  // The text as held, without composing (empty while modified).
  const CMfcString& RawText() const { return m_text; }

 protected:
  void ParseIfUnparsed() {
    if (m_state == kStateUnparsed) Parse(false);
  }
  // Setter rule: parse when unparsed, then mark modified.
  void BeginChange() {
    ParseIfUnparsed();
    SetModified();
  }
  void ComposeIfModified() {
    if (m_state == kStateModified) Compose();
  }

  CMfcString m_text;
  int32_t m_state = kStateEmpty;
  CMfcMessageComponent* m_parent = nullptr;
  int32_t m_classId = kIdMessageComponent;
  int32_t m_serial = 0;
};

}  // namespace velmoran::mime
