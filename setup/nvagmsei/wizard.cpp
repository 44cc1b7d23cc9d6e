#include "setup/nvagmsei/wizard.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/trace/trace.h"
#include "setup/common/protocol.h"
#include "setup/nvagmsei/agent_state.h"
#include "setup/nvagmsei/messages.h"
#include "standins/dialogs/dialogs.h"

namespace velmoran::setup {

namespace {

#define WIZARD_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)

constexpr unsigned kWizardIconExclamation = 0x30;

int32_t g_outcome = kWizardNext;

// The tokens of `text` between runs of `separators`, as strtok finds them.
size_t CountTokens(const std::string& text, const char* separators) {
  size_t count = 0;
  bool inToken = false;
  for (char c : text) {
    bool separator = strchr(separators, c) != nullptr;
    if (!separator && !inToken) ++count;
    inToken = !separator;
  }
  return count;
}

std::string LanguageText(uint32_t id) {
  char* text = nullptr;
  std::string out;
  if (agent::report_event(id, &text, 0, nullptr) && text != nullptr) out = text;
  std::free(text);
  return out;
}

void StoreAddress(const std::string& text) {
  char* address = State().notificationAddress;
  size_t n = std::min(text.size(), kMaxPath - 1);
  memcpy(address, text.data(), n);
  address[n] = '\0';
}

// The page until it closes: Next with a valid address, Back or Cancel.
void PageNotificationAddress(const std::string& caption) {
  dlg::Dialog page{kNotificationPageId,
                   caption,
                   {{kPageUseText, LanguageText(kPageUseText)},
                    {kPageRuleText, LanguageText(kPageRuleText)},
                    {kPageFieldLabel, LanguageText(kPageFieldLabel)},
                    {kPageAddressField, ""}}};
  dlg::DialogOwner owner;
  for (;;) {
    page.controls.back().text = State().notificationAddress;
    WIZARD_TRACE("Wizard Notification Address page created. ExitType = %i\n", static_cast<int>(g_outcome));
    dlg::Answer answer = dlg::DialogBox(page, owner);
    if (answer.command == dlg::IDWIZBACK) {
      StoreAddress(answer.Value(kPageAddressField, State().notificationAddress));
      g_outcome = kWizardBack;
      return;
    }
    if (answer.command != dlg::IDWIZNEXT && answer.command != dlg::IDWIZFINISH) {
      g_outcome = kWizardCancel;
      return;
    }
    g_outcome = kWizardNext;
    StoreAddress(answer.Value(kPageAddressField, State().notificationAddress));
    if (ValidateNotificationAddress()) {
      WIZARD_TRACE("Notification Address is valid\n");
      return;
    }
    WIZARD_TRACE("Notification Address is NOT valid\n");
    dlg::MessageBoxStyled(caption, LanguageText(kMsgBadNotificationAddress), dlg::MB_OK | kWizardIconExclamation);
  }
}

}  // namespace

int CreateAgentWizard(void*, void*, int, const std::string& caption) {
  WIZARD_TRACE("Create wizard pages\n");
  g_outcome = kWizardNext;
  // One page: the start page is the same for either direction.
  WIZARD_TRACE("Wizard have [%i] pages\n", 1);
  WIZARD_TRACE("Wizard caption is [%s]\n", caption.c_str());
  PageNotificationAddress(caption);
  return 1;
}

int32_t WizardResult() { return g_outcome; }

bool ValidateNotificationAddress() {
  char* address = State().notificationAddress;
  WIZARD_TRACE("Validating Notification Address [%s]\n", address);
  std::string text(address);
  size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  text = text.substr(first, last - first);
  StoreAddress(text);
  if (CountTokens(text, kDisallowedAddressChars) > 1) {
    WIZARD_TRACE("Disallowed symbols are detected in e-mail address.\n");
    return false;
  }
  size_t parts = CountTokens(text, "@");
  if (parts < 2) {
    WIZARD_TRACE("\"Must\" symbols are not detected in e-mail address.\n");
    return false;
  }
  if (parts > 2) {
    WIZARD_TRACE("Too many \"must\" symbols are detected in e-mail address.\n");
    return false;
  }
  return true;
}

}  // namespace velmoran::setup
