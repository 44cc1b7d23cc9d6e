// vlt: the quarantine manager's program. Its parts, in start-up order, come
// up in the program frame's life before vlt serves and go down in reverse
// after it.
#include "quarantine-manager/vlt/alert_catalogue.h"  // the program's alert ids, checked at compile time
#include "quarantine-manager/vlt/vlt_module.h"
#include "quarantine-manager/vlt/vlt_parts.h"

int main(int argc, char** argv) {
  vlt::ProcessEventsPart events;
  vlt::PolicyLibraryPart policyLibrary;
  vlt::VersionRecordPart version;
  vlt::ExitWatcherPart exitWatcher;
  vlt::SettingsPart settings;
  vlt::StatisticsPart statistics;
  vlt::AgentProviderPart provider(settings, statistics);
  vlt::AlertChannelPart alertChannel(provider);
  vlt::StatisticsHandlerPart statisticsHandler(statistics);
  vlt::ActionLogPart actionLog;
  vlt::DatabaseDefaultsPart databaseDefaults;
  vlt::ProcessingPart processing;
  velmoran::program::PartList parts({&events, &policyLibrary, &version, &exitWatcher, &settings, &statistics, &provider,
                                     &alertChannel, &statisticsHandler, &actionLog, &databaseDefaults, &processing});
  return velmoran::program::RunProgram({.name = vlt::kVltProgramName, .parts = parts, .hooks = vlt::VltHooks(version)},
                                       argc, argv);
}
