#pragma once
// The names of the file lists and message templates that every policy holds
// from installation on, which settings name as their defaults (the real-time
// and background store scanning, the SMTP sink's directions, the on-demand
// tasks). Each name is written here only; a settings struct whose member
// names a list or template by default takes the name from here.
namespace velmoran::settings {

inline constexpr char kUnsafeFilesList[] = "Unsafe Files";
inline constexpr char kDisallowedFilesList[] = "Disallowed Files";
inline constexpr char kMassMailerWormsList[] = "Mass-Mailer Worms";
inline constexpr char kAllFilesList[] = "All Files";
inline constexpr char kDefaultReplacementTemplate[] = "Default Replacement Text";

}  // namespace velmoran::settings
