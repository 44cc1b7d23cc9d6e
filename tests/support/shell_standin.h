#pragma once
// The path of the script interpreter's stand-in (shell_standin/main.cpp),
// which a test registers as an interpreter's "Path". It records its
// arguments, working directory, environment and the machine-wide execution
// policies into the file named by VELMORAN_SHELL_RECORD, then runs the
// script's verb with /bin/sh.
namespace velmoran::test {

inline const char* ShellStandinBinary() { return SHELL_STANDIN_BINARY; }

}  // namespace velmoran::test
