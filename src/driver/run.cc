#include "driver/run.h"

namespace orvak::driver {

int Main(int, char**) { return 1; }  // replaced by the run sequence

}  // namespace orvak::driver
