#include "scan-server/scan/getopt_r.h"

#include <cstring>

namespace nvavsd {

namespace {

bool IsNonOption(const char* word) { return word[0] != '-' || word[1] == '\0'; }

// One option word (after its leading dashes): finds the row, takes the value.
int ProcessLongOption(int argc, char* const* argv, const char* name, const struct option* longopts,
                      int* longind, GetoptState* d) {
  const char* nameEnd = name;
  while (*nameEnd && *nameEnd != '=') ++nameEnd;
  const size_t nameLen = static_cast<size_t>(nameEnd - name);

  const struct option* found = nullptr;
  int foundIndex = -1;
  // An exact name first.
  int index = 0;
  for (const struct option* p = longopts; p->name; ++p, ++index) {
    if (std::strncmp(p->name, name, nameLen) == 0 && std::strlen(p->name) == nameLen) {
      found = p;
      foundIndex = index;
      break;
    }
  }
  if (!found) {
    // Then a prefix; in long-only mode any second candidate is ambiguous.
    bool ambiguous = false;
    index = 0;
    for (const struct option* p = longopts; p->name; ++p, ++index) {
      if (std::strncmp(p->name, name, nameLen) != 0) continue;
      if (!found) {
        found = p;
        foundIndex = index;
      } else {
        ambiguous = true;
        break;
      }
    }
    if (ambiguous) {
      ++d->optind;
      d->optopt = 0;
      return '?';
    }
  }
  if (!found) {
    ++d->optind;
    d->optopt = 0;
    return '?';
  }

  ++d->optind;
  if (*nameEnd) {
    if (found->has_arg == no_argument) {
      d->optopt = found->val;
      return '?';
    }
    d->optarg = nameEnd + 1;
  } else if (found->has_arg == required_argument) {
    if (d->optind < argc) {
      d->optarg = argv[d->optind++];
    } else {
      d->optopt = found->val;
      return '?';
    }
  }
  if (longind) *longind = foundIndex;
  if (found->flag) {
    *found->flag = found->val;
    return 0;
  }
  return found->val;
}

}  // namespace

int getopt_long_only_r(int argc, char* const* argv, const struct option* longopts, int* longind,
                       GetoptState* d) {
  if (d->optind == 0) d->optind = 1;
  d->optarg = nullptr;
  if (d->optind > argc) d->optind = argc;

  // Words that are not options are passed over; the options after them are
  // still parsed, in their order.
  while (d->optind < argc && IsNonOption(argv[d->optind])) ++d->optind;
  if (d->optind < argc && std::strcmp(argv[d->optind], "--") == 0) {
    d->optind = argc;
    return -1;
  }
  if (d->optind >= argc) return -1;

  const char* word = argv[d->optind];
  const char* name = word[1] == '-' ? word + 2 : word + 1;
  return ProcessLongOption(argc, argv, name, longopts, longind, d);
}

}  // namespace nvavsd
