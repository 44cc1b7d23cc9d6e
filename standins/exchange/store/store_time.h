#pragma once
// Times of the simulated mail store. An item keeps its last-modified time
// as the sidecar property kLastModifiedProperty, UTC text of the form
// "YYYY-MM-DDTHH:MM:SS.mmmZ", set when the item is added and whenever its
// content is replaced. The query layer hands it out as an OLE Automation
// date (days since 30 December 1899, UTC; variant.h). Stateless and
// thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmoran::exchange::store {

constexpr const char kLastModifiedProperty[] = "DAV:getlastmodified";
// An item hidden from the folder's visible listing ("1"; "0" or absent: shown).
constexpr const char kHiddenProperty[] = "DAV:ishidden";
// An item's own content class, in place of kMessageClass.
constexpr const char kContentClassProperty[] = "DAV:contentclass";
constexpr const char kDocumentClass[] = "urn:content-classes:document";

// The text of a time given in milliseconds since 1970.
std::string FormatStoreTime(int64_t unixMs);
// The current time's text.
std::string StoreTimeNow();
// Milliseconds since 1970 of a time's text; false when it is not one.
bool ParseStoreTime(std::string_view text, int64_t& unixMs);
// An OLE Automation date of milliseconds since 1970, and back (rounded).
double OleDateOf(int64_t unixMs);
int64_t UnixMsOf(double oleDate);

}  // namespace velmoran::exchange::store
