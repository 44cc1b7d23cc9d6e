#pragma once
// A reentrant long-option parser that behaves like the C library's
// getopt_long_only in its default (permuting) order with no short options:
// every parsing position lives in a state record owned by the caller, so
// several threads can parse at once. Words are taken as
//   -name=value, --name=value, or -name followed by the value as the next word;
// a unique prefix of a name is accepted, an exact name wins over prefixes;
// words that do not start with "-" (and "-" alone) are skipped; "--" ends
// the options. Errors are never printed.
#include <getopt.h>

namespace nvavsd {

// Zero-initialise before the first call; one record per parse.
struct GetoptState {
  int optind = 0;               // index of the next word (0: not started)
  const char* optarg = nullptr; // the value of the option just returned
  int optopt = 0;               // the failing option's code, when known
};

// Returns the option's code (or 0 after storing it through the row's flag),
// '?' for an unknown or ambiguous word or a missing value, and -1 when no
// options are left. longind, when given, receives the row index of the
// option returned. argv[0] stands for the program name and is not read.
int getopt_long_only_r(int argc, char* const* argv, const struct option* longopts, int* longind,
                       GetoptState* state);

}  // namespace nvavsd
