#pragma once
// Address field bodies: mailboxes, groups, mailbox lists and address lists,
// with the parsers that cut a list text into its entries.
#include <cstdint>

#include "mime/field_body.h"
#include "mime/tokenizer.h"

namespace velmoran::mime {

class CMfcMailBoxList;

class CMfcAddress : public CMfcFieldBody {
 public:
  CMfcAddress() { m_classId = kIdAddress; }
  CMfcAddress(const CMfcAddress& other) : CMfcFieldBody(other), m_valid(other.m_valid) {}
  CMfcAddress(const CMfcString& text, CMfcMessageComponent* parent)
      : CMfcFieldBody(text, parent) {
    m_classId = kIdAddress;
  }
  CMfcAddress& operator=(const CMfcAddress& other);

  bool IsMailBox() const { return m_classId == kIdMailBox; }
  bool IsGroup() const { return m_classId == kIdGroup; }
  bool IsValid() const { return m_valid != 0; }
  CMfcAddress* Next() const { return m_next; }
  void SetNext(CMfcAddress* next) { m_next = next; }

 protected:
  int32_t m_valid = 0;
  CMfcAddress* m_next = nullptr;
};

class CMfcMailBox : public CMfcAddress {
 public:
  CMfcMailBox() { m_classId = kIdMailBox; }
  CMfcMailBox(const CMfcMailBox& other);
  CMfcMailBox(const CMfcString& text, CMfcMessageComponent* parent) : CMfcAddress(text, parent) {
    m_classId = kIdMailBox;
  }
  CMfcMailBox& operator=(const CMfcMailBox& other);
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override;
  void Compose() override;

  const CMfcString& DisplayName() { ParseIfUnparsed(); return m_displayName; }
  const CMfcString& Route() { ParseIfUnparsed(); return m_route; }
  const CMfcString& LocalPart() { ParseIfUnparsed(); return m_localPart; }
  const CMfcString& Domain() { ParseIfUnparsed(); return m_domain; }
  void SetDisplayName(const CMfcString& s) { BeginChange(); m_displayName = s; }
  void SetRoute(const CMfcString& s) { BeginChange(); m_route = s; }
  void SetLocalPart(const CMfcString& s) { BeginChange(); m_localPart = s; }
  void SetDomain(const CMfcString& s) { BeginChange(); m_domain = s; }

 private:
  CMfcString m_displayName;
  CMfcString m_route;
  CMfcString m_localPart;
  CMfcString m_domain;
};

class CMfcMailBoxList : public CMfcFieldBody {
 public:
  CMfcMailBoxList() { m_classId = kIdMailBoxList; }
  CMfcMailBoxList(const CMfcMailBoxList& other);
  CMfcMailBoxList(const CMfcString& text, CMfcMessageComponent* parent)
      : CMfcFieldBody(text, parent) {
    m_classId = kIdMailBoxList;
  }
  CMfcMailBoxList& operator=(const CMfcMailBoxList& other);
  ~CMfcMailBoxList() override { DeleteEntries(); }
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override { DeleteEntries(); }
  void Compose() override;

  CMfcMailBox* First() { ParseIfUnparsed(); return m_first; }
  void Append(CMfcMailBox* entry);
  void Unlink(CMfcMailBox* entry);
  void RemoveAll();

 private:
  void DeleteEntries();
  void Link(CMfcMailBox* entry);
  CMfcMailBox* m_first = nullptr;
  CMfcMailBox* m_last = nullptr;
};

class CMfcGroup : public CMfcAddress {
 public:
  CMfcGroup();
  CMfcGroup(const CMfcGroup& other);
  CMfcGroup(const CMfcString& text, CMfcMessageComponent* parent);
  CMfcGroup& operator=(const CMfcGroup& other);
  ~CMfcGroup() override;
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override;
  void Compose() override;

  const CMfcString& GroupName() { ParseIfUnparsed(); return m_name; }
  const CMfcString& Phrase() { return GroupName(); }
  void SetGroupName(const CMfcString& s) { BeginChange(); m_name = s; }
  void SetPhrase(const CMfcString& s) { SetGroupName(s); }
  CMfcMailBoxList* MailBoxList();

 private:
  CMfcMailBoxList* m_members = nullptr;
  CMfcString m_name;
};

class CMfcAddressList : public CMfcFieldBody {
 public:
  CMfcAddressList() { m_classId = kIdAddressList; }
  CMfcAddressList(const CMfcAddressList& other);
  CMfcAddressList(const CMfcString& text, CMfcMessageComponent* parent)
      : CMfcFieldBody(text, parent) {
    m_classId = kIdAddressList;
  }
  CMfcAddressList& operator=(const CMfcAddressList& other);
  ~CMfcAddressList() override { DeleteEntries(); }
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override { DeleteEntries(); }
  void Compose() override;

  CMfcAddress* First() { ParseIfUnparsed(); return m_first; }
  void Append(CMfcAddress* entry);
  void Unlink(CMfcAddress* entry);
  void RemoveAll();

 private:
  void DeleteEntries();
  void Link(CMfcAddress* entry);
  CMfcAddress* m_first = nullptr;
  CMfcAddress* m_last = nullptr;
};

enum MfcEntryKind : int32_t {
  kEntryNone = 0, kEntryGroup = 1, kEntryMailBox = 2, kEntryEmpty = 3, kEntryEnd = 4,
};

class CMfcMailBoxListParser {
 public:
  explicit CMfcMailBoxListParser(const CMfcString& text);
  virtual ~CMfcMailBoxListParser() = default;
  CMfcMailBoxListParser(const CMfcMailBoxListParser&) = delete;
  CMfcMailBoxListParser& operator=(const CMfcMailBoxListParser&) = delete;
  int32_t Restart();
  int32_t Advance();
  int32_t EntryKind() const { return m_kind; }
  const CMfcString& EntryText() const { return m_entry.Text(); }

 protected:
  CMfcMailBoxListParser(const CMfcString& text, bool groups);
  void Step();
  bool m_groups;
  CMfcRfc822Tokenizer m_tok;
  CMfcTokenString m_entry;
  int32_t m_kind = kEntryNone;
};

class CMfcAddressListParser : public CMfcMailBoxListParser {
 public:
  explicit CMfcAddressListParser(const CMfcString& text);
};

CMfcMailBox* NewMailBox(const CMfcString& text, CMfcMessageComponent* parent);
CMfcMailBoxList* NewMailBoxList(const CMfcString& text, CMfcMessageComponent* parent);
CMfcAddressList* NewAddressList(const CMfcString& text, CMfcMessageComponent* parent);
CMfcGroup* NewGroup(const CMfcString& text, CMfcMessageComponent* parent);

}  // namespace velmoran::mime
