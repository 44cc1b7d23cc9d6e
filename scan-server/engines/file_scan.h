#pragma once
// The virus scan of one request: the whitelist, the walk of archives and
// mails through the framework (their open errors, mail attributes and
// header check, nesting and total mode, member limits, the inclusion,
// exclusion and disallowed lists, the OLE/MZ content probe), then each
// object given to the engine loop (scan_engines.h).
//
// Objects the walk does not take apart (plain to the framework, or ones it
// recognises but cannot read) are given whole to the engines, which may
// open their containers; what they take out draws on the same budget.
//
// Every routine returns true when it reached a verdict (the request's result
// and alert) and false when the scan failed (the request's error text says
// why). One request is walked by one thread; recursion stays on it.
//
// Limits: the request's options give the nesting levels, the acceptable
// unpacked size and the lists; one unpacking budget per request
// (containers/budget.h, through RequestBudgetScope) bounds bytes produced,
// members listed and depth whatever the options say. Framework handles the
// walk opens are closed on every way out, exceptions included.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nvavsd {

class FScanRequest;

// Longest member name in a non-mail container (characters).
constexpr size_t kMaxArchiveMemberName = 258;

// The alert of a suspected object that neither the framework nor the
// engines can open (a damaged archive, or members packed with a method
// that no reader here knows): a verdict the scanners act on once, by
// policy, where a failed scan would be retried without end. What the walk
// cannot take apart is given whole to the engines first, which open it
// when they can (per-call settings, emx.h); members they reach count as
// scanned.
constexpr const char* kUnscannableAlert = "Unsupported or damaged archive";
// The alert of a mail part that does not decode while the request stops on
// decompression errors: suspected, a verdict as above.
constexpr const char* kUndecodableAlert = "Disassembling failed. Email message format or encoding is invalid";

// A suspicion that lets the walk and the engine loop go on to find more (an
// infection found later turns the verdict into infected): a disallowed
// archive member, or what nothing could open.
bool SuspicionLetsTheScanGoOn(const std::string& alert);

bool scan_file_for_viruses(FScanRequest* request);
bool scan_archive_file(FScanRequest* request, const char* name, uint32_t mask, int32_t parent, int32_t depth,
                       bool total);

// The list tests (pattern lines matched one by one; an empty name or list
// matches nothing).
bool is_archive_included(const char* name, FScanRequest* request);
bool is_archive_disallowed(const char* name, FScanRequest* request);
bool is_allowed_in_pwd_archives(FScanRequest* request, const char* name);
bool is_mail_included(const char* name, FScanRequest* request);

bool is_mime_container(int32_t handle);
bool is_parent_and_child_of_same_type(int32_t parent, int32_t child);
// Content probe probes bits.
constexpr uint32_t kProbeOle = 0x1;
constexpr uint32_t kProbeExe = 0x2;
bool is_file_object(int32_t handle, uint32_t packetType, uint32_t probes);
// The header check of a mail object: the request becomes suspected.
bool handle_suspicious_mail(int32_t handle, FScanRequest* request);

}  // namespace nvavsd
