#include "core/process_end.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace orvak::core {

void EndProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace orvak::core
