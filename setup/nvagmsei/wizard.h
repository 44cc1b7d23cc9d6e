#pragma once
// The agent set-up's wizard: one page on which the administrator confirms
// or types the notification address (the sender of the protection
// service's warning and information mails), its check, and the outcome the
// engine reads afterwards.
//
// - The page is dialog kNotificationPageId of the dialog desktop
//   (standins/dialogs); its texts come from the language library, empty
//   when a string is missing.
// - The address is the set-up state's (agent_state.h); Next stores the
//   trimmed text only once it passes the check, Back stores what was typed.
// - The outcome is process-wide and kept until the next wizard run.
// Engine's thread only; the page runs modally.
#include <cstdint>
#include <string>

namespace velmoran::setup {

constexpr int kNotificationPageId = 101;
constexpr int kPageUseText = 3301;
constexpr int kPageRuleText = 3302;
constexpr int kPageFieldLabel = 3303;
constexpr int kPageAddressField = 3304;
constexpr uint32_t kMsgBadNotificationAddress = 109;
// Characters that may not stand between two parts of the address.
constexpr const char kDisallowedAddressChars[] = " ,:*\t\n";

enum WizardOutcome : int32_t { kWizardBack = 0, kWizardNext = 1, kWizardCancel = 2 };

// Runs the wizard; `direction` 1 starts at the last page (the only one).
// The result is the sheet's own; the caller reads WizardResult().
int CreateAgentWizard(void* parent, void* module, int direction, const std::string& caption);
int32_t WizardResult();
// Trims the state's address in place; true when it is one run of
// characters with exactly two non-empty parts around at-signs.
bool ValidateNotificationAddress();

}  // namespace velmoran::setup
