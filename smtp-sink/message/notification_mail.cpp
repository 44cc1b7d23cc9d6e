#include "smtp-sink/message/notification_mail.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "smtp-sink/message/guard.h"
#include "smtp-sink/message/message_ids.h"
#include "smtp-sink/message/own_stamp.h"

namespace velmoran::smtpsink {

namespace {

namespace cdo = exchange::cdo;
using exchange::Variant;
using plat::com::ComPtr;

// A failed COM call that ends the step it was made in.
struct ComError {
  HRESULT hr;
};

void Check(HRESULT hr) {
  if (FAILED(hr)) throw ComError{hr};
}

void SetFieldValue(cdo::Fields* fields, const std::string& name, const Variant& value) {
  ComPtr<cdo::Field> field;
  Check(fields->get_Item(name, field.put()));
  Check(field->put_Value(value));
}

void Send(const std::string& from, const std::string& to, const std::string& subject, const std::string& body) {
  ComPtr<cdo::IMessage> message;
  HRESULT hr = cdo::CreateMessage(cdo::CLSID_Message, cdo::IID_IMessage, message.put_void());
  if ((FAILED(hr) && hr != E_NOINTERFACE) || !message) throw ComError{FAILED(hr) ? hr : E_NOINTERFACE};
  Check(message->put_MimeFormatted(true));
  Check(message->put_AutoGenerateTextBody(false));
  if (hr = message->put_To(to); FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "put_To() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return;
  }
  if (hr = message->put_From(from); FAILED(hr))
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "put_From() Failed : 0x%08X\n", static_cast<unsigned>(hr));
  if (hr = message->put_Subject(subject); FAILED(hr))
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "put_Subject() Failed : 0x%08X\n", static_cast<unsigned>(hr));
  if (hr = message->put_TextBody(body); FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "put_TextBody() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return;
  }
  ComPtr<cdo::IBodyPart> bodyPart;
  if (hr = message->get_TextBodyPart(bodyPart.put()); FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "get_TextBodyPart() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return;
  }
  Check(bodyPart->put_Charset(cdo::kUtf8Charset));
  SetCdoMessageIdAndTs(message.get(), to);
  ComPtr<cdo::IConfiguration> configuration;
  ComPtr<cdo::Fields> settings;
  Check(message->get_Configuration(configuration.put()));
  Check(configuration->get_Fields(settings.put()));
  SetFieldValue(settings.get(), cdo::kSendUsingField, Variant::FromInt32(cdo::kSendUsingPickup));
  Check(settings->Update());
  if (hr = message->Send(); FAILED(hr))
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "raw_Send() Failed : 0x%08X\n", static_cast<unsigned>(hr));
  else
    NVTRACE(kTraceModule, TRACE_INFO, 1, "raw_Send() Succeeded.\n");
}

}  // namespace

HRESULT SendIMailMessage(const char* sender, const char* recipient, const char* subject, const char* body) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "SendIMailMessage()\n");
  Guarded([&] {
    const std::string to = recipient ? recipient : "";
    if (to.empty()) {
      NVTRACE(kTraceModule, TRACE_WARNING, 1, "szToUser is empty...\n");
      return;
    }
    const std::string from = sender ? sender : "";
    NVTRACE(kTraceModule, TRACE_INFO, 1, "From : %s\n", from.c_str());
    NVTRACE(kTraceModule, TRACE_INFO, 1, "To : %s\n", to.c_str());
    Send(from, to, subject ? subject : "", body ? body : "");
  });
  return S_OK;
}

void SetCdoMessageIdAndTs(exchange::cdo::IMessage* message, const std::string& recipient) {
  Guarded([&] {
    std::string id;
    MakeMessageIdText(id);
    ComPtr<cdo::Fields> fields;
    Check(message->get_Fields(fields.put()));
    SetFieldValue(fields.get(), cdo::kMessageIdField, Variant::FromString(id));
    uint64_t stamp = 0;
    if (MakeOwnMessageStamp(id, recipient, stamp)) {
      char text[17];
      std::snprintf(text, sizeof text, "%" PRIx64, stamp);
      const std::string name = std::string(cdo::kMailHeaderNamespace) + kOwnStampField;
      constexpr LONG kStampDefinedSize = 64;
      if (FAILED(fields->Append(name, exchange::ado::adBSTR, kStampDefinedSize, cdo::adFldMayBeNull,
                                Variant::FromString(text))))
        SetFieldValue(fields.get(), name, Variant::FromString(text));
    }
    Check(fields->Update());
  });
}

}  // namespace velmoran::smtpsink
