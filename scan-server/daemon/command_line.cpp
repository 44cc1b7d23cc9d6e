#include "scan-server/daemon/command_line.h"

#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "foundation/modules/version_info.h"
#include "foundation/policy/policy_client.h"
#include "foundation/program/verbs.h"
#include "foundation/svc/service_install.h"
#include "foundation/text/lang.h"
#include "foundation/threads/nv_thread.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/policy_oids.h"
#include "lib/scan/protocol/sockets.h"
#include "platform/paths.h"
#include "scan-server/daemon/server.h"

namespace nvavsd {

namespace {

constexpr const char* kModule = "nvavsd";
constexpr const char* kShortOptions = "airste:dDh?";

// Codes of the long options without a short form.
enum : int {
  kOptCsdkAuthenticate = 0x100,
  kOptPolicyEdit = 0x200,  // + the row of the policy-edit table
};

// Sorted by name without regard to case (bisection in find_policy_option).
const PolicyOption kPolicyOptions[] = {
    {"action-on-malfunction", oid::kActionOnEngineMalfunction, SetterKind::Number},
    {"check-for-exclusions", oid::kCheckFilesInWhiteList, SetterKind::Number},
    {"csdk-cache-dir", oid::kCSDKCacheDirectory, SetterKind::Text},
    {"csdk-class-cache-size", oid::kCSDKClassCacheSize, SetterKind::Number},
    // A switch: "on" and "off" as the usage text shows it.
    {"csdk-engine", oid::kCSDKUseEngine, SetterKind::Flag},
    {"csdk-other-params", oid::kCSDKAdditionalParams, SetterKind::Text},
    {"csdk-server-addr", oid::kCSDKServerAddress, SetterKind::Text},
    {"csdk-server-port", oid::kCSDKServerPort, SetterKind::Number},
    {"csdk-uri", oid::kCSDKUri, SetterKind::Text},
    {"csdk-vod-cache-size", oid::kCSDKVodCacheSize, SetterKind::Number},
    {"detect-exe-in-archives", oid::kDetectExeInArchives, SetterKind::Flag},
    {"detect-ole-in-archives", oid::kDetectOleInArchives, SetterKind::Flag},
    {"local-mode", oid::kLocalInteractionMode, SetterKind::Number},
    {"max-mail-nesting", oid::kMaxNestedEmailLevels, SetterKind::Number},
    {"max-rar3-handles", oid::kMaxRar3Handles, SetterKind::Number},
    {"max-spam-mail-size", oid::kMaxSpamMailSize, SetterKind::Number},
    {"reload-after-spam-scans", oid::kMaxFilesBeforeSpamScannerReload, SetterKind::Number},
    {"scan-archives", oid::kScanInsideArchives, SetterKind::Flag},
    {"scan-emails", oid::kScanEmailMessages, SetterKind::Flag},
    {"spam-scanner-instances", oid::kSpamScannerInstances, SetterKind::Number},
    {"suspect-malformed-emails", oid::kSuspectMalformedEmails, SetterKind::Flag},
    {"suspect-partial-emails", oid::kSuspectPartialEmails, SetterKind::Flag},
    {"virus-alerts", oid::kSendVirusAlerts, SetterKind::Flag},
};
constexpr size_t kPolicyOptionCount = sizeof(kPolicyOptions) / sizeof(kPolicyOptions[0]);

struct UsageLine {
  const char* option;
  const char* description;
  const char* continuation;
};
const UsageLine kUsage[] = {
    {"-h, --help", "show this usage information", nullptr},
    {"-i, --install", "install the service in the SCM database", nullptr},
    {"-r, --remove", "remove the service from the SCM database", nullptr},
    {"-a", "run as a console application", nullptr},
    {"-s, --settings", "print current settings", nullptr},
    {"-t, --statistics", "print current statistics", nullptr},
    {"--local-mode=0|1|2", "local interaction mode (0-disabled, 1-files, 2-memory) [*]", nullptr},
    {"--detect-ole-in-archives=on|off", "enable/disable detecting OLE objects inside archives", nullptr},
    {"--detect-exe-in-archives=on|off", "enable/disable detecting EXE objects inside archives", nullptr},
    {"--scan-emails=on|off", "enable/disable scanning email objects", nullptr},
    {"--suspect-malformed-emails=on|off", "enable/disable suspecting malformed emails", nullptr},
    {"--suspect-partial-emails=on|off", "enable/disable suspecting partial emails", nullptr},
    {"--max-mail-nesting=<num>", "set max levels to process in nested mails", nullptr},
    {"--virus-alerts=on|off", "enable/disable sending virus alerts", nullptr},
    {"--action-on-malfunction=0|1", "set action to take if one of engines malfunctions",
     "(0-return scan error, 1-scan with other engines)"},
    {"--check-for-exclusions=0|1|2", "specifies if files are checked for exclusions before",
     "scanning (0-disabled, 1-all files, 2-skip inside archives"},
    {"--max-rar3-handles=<num>", "set max number of RAR3 handles open [*]", nullptr},
    {"--spam-scanner-instances=<num>", "set number of spam scanners to create/use [*]", nullptr},
    // The server reads this value in kilobytes.
    {"--max-spam-mail-size=<KB>", "set max size of mail to scan for spam, in KB [*]", nullptr},
    {"--reload-after-spam-scans=<num>", "set number of files to scan before reload spam scanner [*]", nullptr},
    {"--csdk-engine=on|off", "enable/disable the threat detection engine [*]", nullptr},
};

CommandLineOptions g_options;
std::unique_ptr<NvVersionInfo> g_versionInfo;

// Temporary policy connection of the one-shot commands.
bool g_tempRegistered = false;
FPolicy* g_tempPolicy = nullptr;

ZbPolicyVar g_moduleOid = nullptr;
bool g_nvmaInitialized = false;

bool IsError(uint32_t st) { return st >= 0x80000000u && st < 0xC0000000u; }

}  // namespace

CommandLineOptions& command_line_options() { return g_options; }

const PolicyOption* policy_options(size_t* count) {
  if (count != nullptr) *count = kPolicyOptionCount;
  return kPolicyOptions;
}

std::string usage_text(const char* program) {
  std::string out = "USAGE: ";
  out += program != nullptr ? program : "nvavsd";
  out += " [command]\nCommands:\n";
  for (const UsageLine& l : kUsage) {
    std::string col = std::string(" ") + l.option;
    if (col.size() < 35) col.resize(35, ' ');
    out += col + l.description + "\n";
    if (l.continuation != nullptr) out += std::string(35, ' ') + l.continuation + "\n";
  }
  out += "\n[*] - requires to restart the server to take the new setting into use.\n";
  return out;
}

void print_usage(const char* program, FILE* out) {
  std::fputs(usage_text(program).c_str(), out);
  std::fflush(out);
}

void set_def_opts() {
  g_options = CommandLineOptions{};
  // The listening socket is owned by the server state; nothing to reset here.
}

bool load_libraries() {
  // The agent and policy libraries are linked in; their probe always works.
  NVMADelayLoadInitialize();
  return true;
}

bool register_with_mb(const char* moduleOid) {
  NVTRACE(kModule, TRACE_INFO, 1, "Initializing NVMA API...\n");
  uint32_t st = NVMAInitialize(256, 0);
  if ((st & 0xC0000000u) != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't initialize NVMA library. Error: %lX\n", static_cast<unsigned long>(st));
    return false;
  }
  g_nvmaInitialized = true;
  PolicyClientInitialize();
  NVTRACE(kModule, TRACE_INFO, 1, "Creating Policy OID variable...\n");
  if (ZbpCreatePolicyOID(moduleOid, &g_moduleOid) != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Error: Couldn't create policy variable\n");
    return false;
  }
  NVTRACE(kModule, TRACE_INFO, 1, "Registering with NVMB...\n");
  st = NVMARegisterModule(&g_hModule, g_moduleOid);
  if (IsError(st)) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Registration with MB failed. Error: 0x%lX\n", static_cast<unsigned long>(st));
    g_hModule = nullptr;
    return false;
  }
  return true;
}

void unregister_from_mb() {
  NVTRACE(kModule, TRACE_INFO, 1, "Closing session with NVMB...\n");
  if (g_hModule != nullptr) {
    uint32_t st = NVMAUnregisterModule(g_hModule);
    if (st > 0x3FFFFFFFu)
      NVTRACE(kModule, TRACE_ERROR, 1, "Unregistration failed. Error: 0x%lX\n", static_cast<unsigned long>(st));
    g_hModule = nullptr;
  }
  NVTRACE(kModule, TRACE_INFO, 1, "Closing NVMA API...\n");
  if (g_nvmaInitialized) {
    uint32_t st = NVMAUninitialize();
    if (st > 0x3FFFFFFFu)
      NVTRACE(kModule, TRACE_ERROR, 1, "Error %lX occured on releasing the library\n", static_cast<unsigned long>(st));
    g_nvmaInitialized = false;
  }
  if (g_moduleOid != nullptr) {
    ZbpClose(g_moduleOid);
    g_moduleOid = nullptr;
  }
}

bool create_temp_policy() {
  if (g_tempPolicy != nullptr) return true;
  if (!load_libraries()) {
    std::fputs("Fatal error: Cannot load Norvane Framework libraries\n", stderr);
    return false;
  }
  char oid[96];
  std::snprintf(oid, sizeof(oid), "%s.%ld", kServerOid, static_cast<long>(std::time(nullptr)));
  if (!register_with_mb(oid)) {
    std::fputs("Fatal error: Cannot initialize Norvane Framework\n", stderr);
    unregister_from_mb();
    return false;
  }
  g_tempRegistered = true;
  g_tempPolicy = new FPolicy(g_hModule);
  g_thePolicy = g_tempPolicy;
  return true;
}

void release_temp_policy() {
  if (g_theSettings != nullptr && g_thePolicy == g_tempPolicy) {
    delete g_theSettings;
    g_theSettings = nullptr;
  }
  if (g_tempPolicy != nullptr) {
    if (g_thePolicy == g_tempPolicy) g_thePolicy = nullptr;
    delete g_tempPolicy;
    g_tempPolicy = nullptr;
  }
  if (g_tempRegistered) {
    unregister_from_mb();
    g_tempRegistered = false;
  }
}

int find_policy_option(const char* name) {
  if (name == nullptr) return -1;
  size_t lo = 0, hi = kPolicyOptionCount;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = strcasecmp(name, kPolicyOptions[mid].name);
    if (c == 0) return static_cast<int>(mid);
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

bool edit_policy_option(const char* value, const char* name) {
  int row = find_policy_option(name);
  if (row < 0 || !create_temp_policy()) return false;
  const PolicyOption& o = kPolicyOptions[row];
  switch (o.kind) {
    case SetterKind::Flag:
      return set_policy_flag(o.name, value, o.oid);
    case SetterKind::Number:
      return set_policy_number(o.name, value, o.oid);
    default:
      return set_policy_text(o.name, value, o.oid);
  }
}

namespace {

bool WriteFailed(const char* oid, int rc) {
  std::fprintf(stderr, "Fatal error: Cannot update the policy variable (oid=%s) due to error: %d.\n", oid, rc);
  return false;
}

}  // namespace

bool set_policy_flag(const char* name, const char* value, const char* oid) {
  int flag;
  if (value != nullptr && (strcasecmp(value, "on") == 0 || std::strcmp(value, "1") == 0)) {
    flag = 1;
  } else if (value != nullptr && (strcasecmp(value, "off") == 0 || std::strcmp(value, "0") == 0)) {
    flag = 0;
  } else {
    std::fprintf(stderr, "Please specify on or off for '%s'.\n", name);
    return false;
  }
  if (g_tempPolicy == nullptr) return false;
  int rc = g_tempPolicy->setInt(oid, flag);
  if (rc != 0) return WriteFailed(oid, rc);
  std::printf("'%s' (oid=%s) has been turned %s.\n", name, oid, flag ? "on" : "off");
  return true;
}

bool set_policy_number(const char* name, const char* value, const char* oid) {
  long n = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
  if (n < 0) {
    std::fprintf(stderr, "Please specify non-negative integer value for '%s'.\n", name);
    return false;
  }
  if (g_tempPolicy == nullptr) return false;
  int32_t v = static_cast<int32_t>(n);
  int rc = g_tempPolicy->setInt(oid, v);
  if (rc != 0) return WriteFailed(oid, rc);
  std::printf("'%s' (oid=%s) has been set to %d.\n", name, oid, v);
  return true;
}

bool set_policy_text(const char* name, const char* value, const char* oid) {
  if (g_tempPolicy == nullptr) return false;
  int rc = g_tempPolicy->setString(oid, value != nullptr ? value : "");
  if (rc != 0) return WriteFailed(oid, rc);
  std::printf("'%s' (oid=%s) has been set to '%s'.\n", name, oid, value != nullptr ? value : "");
  return true;
}

bool parse_cmd_line(int argc, char** argv) {
  set_def_opts();
  std::vector<option> longOptions = {
      {"help", no_argument, nullptr, 'h'},         {"install", no_argument, nullptr, 'i'},
      {"remove", no_argument, nullptr, 'r'},       {"settings", no_argument, nullptr, 's'},
      {"statistics", no_argument, nullptr, 't'},   {"csdk-authenticate", no_argument, nullptr, kOptCsdkAuthenticate},
  };
  for (size_t i = 0; i < kPolicyOptionCount; ++i)
    longOptions.push_back({kPolicyOptions[i].name, required_argument, nullptr, kOptPolicyEdit + static_cast<int>(i)});
  longOptions.push_back({nullptr, 0, nullptr, 0});

  const char* program = argc > 0 ? argv[0] : "nvavsd";
  bool edited = false;
  bool result = true;
  bool done = false;
  optind = 0;  // a fresh scan (also when called again)
  while (!done) {
    int c = getopt_long(argc, argv, kShortOptions, longOptions.data(), nullptr);
    if (c == -1) break;
    switch (c) {
      case 'a':
        g_options.console = true;
        break;
      case 'e': {
        size_t n = 0;
        for (const char* p = optarg; p != nullptr && *p != '\0' && n < 31; ++p)
          if (std::isalpha(static_cast<unsigned char>(*p))) g_options.engines[n++] = *p;
        g_options.engines[n] = '\0';
        break;
      }
      case 'h':
      case '?':
        print_usage(program);
        result = false, done = true;
        break;
      case 'i':
      case 'r': {
        velmoran::program::ServiceVerbTexts texts;
        texts.serviceName = texts.displayName = kServiceName;
        velmoran::program::RunServiceVerb(
            c == 'i' ? velmoran::program::kInstallOption : velmoran::program::kRemoveOption, texts);
        result = false, done = true;
        break;
      }
      case 's':
      case 't':
      case kOptCsdkAuthenticate: {
        result = false, done = true;
        if (!create_temp_policy() || !create_settings_objects()) break;
        read_settings();
        if (c == 's') {
          std::ostringstream out;
          g_theSettings->dump(&out);
          std::fputs(out.str().c_str(), stdout);
        } else if (c == 't') {
          if (server_program().printStatistics) {
            std::ostringstream out;
            server_program().printStatistics(out);
            std::fputs(out.str().c_str(), stdout);
          }
        } else {
          int rc = server_program().csdkAuthenticate ? server_program().csdkAuthenticate() : -1;
          release_temp_policy();
          std::fflush(stdout);
          std::exit(rc == 0 ? 0 : 200);
        }
        break;
      }
      default:
        if (c >= kOptPolicyEdit && c < kOptPolicyEdit + static_cast<int>(kPolicyOptionCount)) {
          const char* name = kPolicyOptions[c - kOptPolicyEdit].name;
          if (!edit_policy_option(optarg, name)) {
            result = false, done = true;
            break;
          }
          edited = true;
          break;
        }
        std::printf("Error: Unknown command line parameter\n");
        result = false, done = true;
        break;
    }
  }
  std::fflush(stdout);
  release_temp_policy();
  if (!done && edited && !g_options.console) return false;
  return result;
}

bool initialize() {
  if (sockets_init() != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Cannot initialize sockets support\n");
    return false;
  }
  nv_thread_initialize();
  std::string dir = plat::ExecutableDir();
  if (!dir.empty() && chdir(dir.c_str()) != 0) NVTRACE(kModule, TRACE_WARNING, 1, "chdir(%s) failed\n", dir.c_str());
  if (!load_libraries()) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Cannot load NVMA libraries\n");
    return false;
  }
  if (!register_with_mb(kServerOid)) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Cannot initialize NV Framework\n");
    return false;
  }
  std::setlocale(LC_ALL, "");
  return true;
}

void cleanup() {
  NVTRACE(kModule, TRACE_INFO, 1, "cleanup()\n");
  g_versionInfo.reset();
  termLangSupport();
  unregister_from_mb();
  nv_thread_term();
}

namespace {
const ServerProgram* g_program = nullptr;
}  // namespace

const ServerProgram& server_program() {
  static const ServerProgram none;
  return g_program != nullptr ? *g_program : none;
}

ServerParts& server_parts() {
  static ServerParts none{};
  ServerParts* parts = server_program().parts;
  return parts != nullptr ? *parts : none;
}

namespace {

// Traces, banner, the command line and the process's initialisation: Run
// (console) or Service, else Exit 1.
velmoran::program::Command ReadCommand(int argc, char** argv) {
  using Verb = velmoran::program::Command::Verb;
  g_versionInfo = std::make_unique<NvVersionInfo>(static_cast<plat::mod::HMODULE>(nullptr));
  const char* description = g_versionInfo->GetFileDescription();
  const char* version = g_versionInfo->GetFileVersion();
  const char* copyright = g_versionInfo->GetLegalCopyright();
  if (description == nullptr || version == nullptr) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Fatal Error: Can't create verinfo object!\n");
    return {Verb::Exit, 1};
  }
  set_server_version_texts(description, version);
  NVTRACE(kModule, TRACE_INFO, 1, "%s, %s\n", description, version);
  std::printf("\n%s, %s\n%s\n\n", description, version, copyright != nullptr ? copyright : "");
  std::fflush(stdout);

  if (!parse_cmd_line(argc, argv) || !initialize()) return {Verb::Exit, 1};
  return {g_options.console ? Verb::Run : Verb::Service};
}

}  // namespace

velmoran::program::FrameHooks NvavsdHooks(const ServerProgram& program) {
  g_program = &program;
  return {
      .traceModule = kModule,
      .traceLog = {.file = "nvavsd.%p.log", .mode = "w", .debugKey = kDebugKey, .narrow = true},
      // Termination signals stop the server in both modes.
      .signals = {.stop = &signal_to_die, .askAtTerminal = true},
      .command = &ReadCommand,
      .service = {
          .stop = [](DWORD) { signal_to_die(); },
          .exitCodes = [](int code) { return velmoran::program::ServiceExitCodes{.win32 = static_cast<DWORD>(code)}; }},
      .finish =
          [](const velmoran::program::Command& command, int code) {
            if (command.verb == velmoran::program::Command::Verb::Exit) return code;
            cleanup();
            return 0;
          },
      .life = &main_generic};
}

}  // namespace nvavsd
