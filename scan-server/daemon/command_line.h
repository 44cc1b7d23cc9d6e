#pragma once
// Process entry of the scan server: trace log, banner, the command line
// (one-shot commands, policy edits, console or service mode), process
// initialisation and clean-up.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "foundation/program/program_frame.h"

namespace nvavsd {

struct ServerProgram;

// Command-line state.
struct CommandLineOptions {
  bool console = false;
  char engines[32] = {};  // engine letters of "-e" (at most 31)
};
CommandLineOptions& command_line_options();

// One row of the policy-edit table.
enum class SetterKind { Flag, Number, Text };
struct PolicyOption {
  const char* name;
  const char* oid;
  SetterKind kind;
};
// The table, sorted by name without regard to case.
const PolicyOption* policy_options(size_t* count);

// The program's hooks for the program frame (foundation/program/
// program_frame.h): the trace log "nvavsd.<pid>.log", the command line and
// the process's initialisation, the stop on a signal or a service control
// (a SIGINT at a terminal asks first), the server's own life (server.h: its
// start-up and shutdown steps come between its parts' steps) and the
// clean-up. `program` holds the parts the frame is given and stays in use
// until the frame's run returns. Exit codes: 0 once the server ran, 1 when
// it did not.
velmoran::program::FrameHooks NvavsdHooks(const ServerProgram& program);
bool parse_cmd_line(int argc, char** argv);
void print_usage(const char* program, FILE* out = stdout);
std::string usage_text(const char* program);
void set_def_opts();
bool create_temp_policy();
void release_temp_policy();
int find_policy_option(const char* name);
bool edit_policy_option(const char* value, const char* name);
bool set_policy_flag(const char* name, const char* value, const char* oid);
bool set_policy_number(const char* name, const char* value, const char* oid);
bool set_policy_text(const char* name, const char* value, const char* oid);
bool initialize();
void cleanup();
bool load_libraries();
bool register_with_mb(const char* moduleOid);
void unregister_from_mb();

}  // namespace nvavsd
