#pragma once
// Engine database updates in the nvavsd program: the session with the update
// handler runs from the end of start-up (engines loaded) until shutdown,
// where its job thread is joined; the agent pump hands it the requests.
namespace nvavsd {

struct DaemonExtensions;

// Chains the database updates into the extensions.
void AddDatabaseUpdates(DaemonExtensions& extensions);

}  // namespace nvavsd
