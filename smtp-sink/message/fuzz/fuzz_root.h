#pragma once
// A machine root of the fuzz run's own, set before the first input, so the
// installation's secret of the own-mail stamp is made below it.
#include <cstdlib>

#include "tests/support/temp_folder.h"

namespace velmoran::smtpsink::test {

struct FuzzRoot {
  FuzzRoot() {
    if (folder.empty()) std::abort();
    setenv("VELMORAN_ROOT", folder.path().c_str(), 1);
  }
  velmoran::test::TempFolder folder{"velmoran-fuzz-smtp-message"};
};

}  // namespace velmoran::smtpsink::test
