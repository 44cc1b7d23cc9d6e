#pragma once
// Recipient strings and the inbound decision: lists separated by ";" or ","
// with optional address types ("SMTP:", "X400:"), display names with the
// address in angle brackets, and quoted names. An address is local when the
// recipient storage knows it as a mailbox user, when its domain is this
// computer's name or DNS domain, or when it matches an internal domain
// pattern; a message is inbound when every SMTP recipient is local.
//
// Text is UTF-8; limits count characters. An entry of kMaxRecipientEntry
// characters or more is not parsed. Nothing here keeps state; results are
// the caller's strings.
#include <string>

#include "platform/types.h"

namespace velmoran::directory {

constexpr size_t kMaxRecipientEntry = 512;

// out = the SMTP addresses of the list, each followed by ";"; returns out.
const std::string& ExtractSmtpAddresses(const char* list, std::string& out);
// out = the bare address of one recipient, empty when there is none;
// returns out.
const std::string& ExtractEmailAddress(const char* recipient, std::string& out);
// The next non-empty recipient at *cursor (which moves past it) into out;
// null at the end or for a null list.
const char* NextAddressToken(const char** cursor, std::string& out);
// The next non-empty token of an internal-domain list (separated by blanks
// or commas) into out; false at the end.
bool NextDomainToken(const char** cursor, std::string& out);
// True when the list holds at least one address and all of them are local.
bool IsItLocalUser(const char* list, const char* internalDomains, bool useRecipStorage);
// True when the list holds at least one SMTP address and all are local.
bool IsItInboundMessage(const char* list);

}  // namespace velmoran::directory
