#pragma once
// Field bodies: the common base, unstructured text, RFC 822 dates and message
// identifiers.
#include <cstdint>

#include "mime/component.h"

namespace velmoran::mime {

class CMfcFieldBody : public CMfcMessageComponent {
 public:
  CMfcFieldBody() { m_classId = kIdFieldBody; }
  CMfcFieldBody(const CMfcFieldBody& other) = default;
  CMfcFieldBody(const CMfcString& text, CMfcMessageComponent* parent)
      : CMfcMessageComponent(text, parent) {
    m_classId = kIdFieldBody;
  }
  CMfcFieldBody& operator=(const CMfcFieldBody& other) {
    if (this == &other) return *this;
    CMfcMessageComponent::operator=(other);
    m_fold = other.m_fold;
    return *this;
  }

  // When set, list-like bodies put every item after the first on its own
  // continuation line.
  int32_t Fold() const { return m_fold; }
  void SetFold(int32_t fold) { m_fold = fold; }

 protected:
  int32_t m_fold = 1;
};

class CMfcText : public CMfcFieldBody {
 public:
  CMfcText() { m_classId = kIdText; }
  CMfcText(const CMfcText& other) = default;
  CMfcText(const CMfcString& text, CMfcMessageComponent* parent) : CMfcFieldBody(text, parent) {
    m_classId = kIdText;
  }
  CMfcText& operator=(const CMfcText& other) = default;
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override {}
  void Compose() override;
};

struct MfcDateParts {
  int32_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, zone = 0;
};

// Reads an RFC 822 date from a NUL-terminated text; false when any step
// fails (the values are then unspecified).
bool ParseRfc822Date(const char* text, MfcDateParts& out);

class CMfcDateTime : public CMfcFieldBody {
 public:
  CMfcDateTime();  // the current local time
  CMfcDateTime(const CMfcDateTime& other);
  CMfcDateTime(const CMfcString& text, CMfcMessageComponent* parent);
  CMfcDateTime& operator=(const CMfcDateTime& other);
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override {}
  void Compose() override;

  int64_t EpochSeconds();
  void SetEpochSeconds(int64_t seconds);
  void SetCalendarTime(int64_t seconds);
  int32_t JulianDay();
  void SetJulianDay(int32_t jdn);
  int32_t SecondsOfDay();
  void SetSecondsOfDay(int32_t seconds);

  int32_t Year() { ParseIfUnparsed(); return m_v.year; }
  int32_t Month() { ParseIfUnparsed(); return m_v.month; }
  int32_t Day() { ParseIfUnparsed(); return m_v.day; }
  int32_t Hour() { ParseIfUnparsed(); return m_v.hour; }
  int32_t Minute() { ParseIfUnparsed(); return m_v.minute; }
  int32_t Second() { ParseIfUnparsed(); return m_v.second; }
  int32_t Zone() { ParseIfUnparsed(); return m_v.zone; }
  void SetZone(int32_t minutes) { BeginChange(); m_v.zone = minutes; }

  static int32_t DateToJdn(int32_t y, int32_t m, int32_t d);
  static void JdnToDate(int32_t jdn, int32_t& y, int32_t& m, int32_t& d);
  static int64_t UtcSeconds(int32_t y, int32_t mo, int32_t d, int32_t h, int32_t mi, int32_t s);
  // The process-wide local offset in minutes, computed once.
  static int32_t DefaultZone();

 private:
  void SetFromUtc(int64_t seconds);
  MfcDateParts m_v;
};

class CMfcMsgId : public CMfcFieldBody {
 public:
  CMfcMsgId() { m_classId = kIdMsgId; }
  CMfcMsgId(const CMfcMsgId& other) = default;
  CMfcMsgId(const CMfcString& text, CMfcMessageComponent* parent) : CMfcFieldBody(text, parent) {
    m_classId = kIdMsgId;
  }
  CMfcMsgId& operator=(const CMfcMsgId& other);
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override;
  void Compose() override;
  // Replaces the text by a newly generated identifier (unparsed; the parent is
  // not marked).
  virtual void CreateDefault();

  const CMfcString& LocalPart() { ParseIfUnparsed(); return m_localPart; }
  const CMfcString& Domain() { ParseIfUnparsed(); return m_domain; }
  void SetLocalPart(const CMfcString& s) { BeginChange(); m_localPart = s; }
  void SetDomain(const CMfcString& s) { BeginChange(); m_domain = s; }

  // The host name the generator uses; set replaces the cached name (a null
  // or empty name makes the next identifier look it up again).
  static CMfcString HostName();
  static void SetHostName(const char* name);

 private:
  CMfcString m_localPart;
  CMfcString m_domain;
};

CMfcText* NewText(const CMfcString& text, CMfcMessageComponent* parent);
CMfcDateTime* NewDateTime(const CMfcString& text, CMfcMessageComponent* parent);
CMfcMsgId* NewMsgId(const CMfcString& text, CMfcMessageComponent* parent);

}  // namespace velmoran::mime
