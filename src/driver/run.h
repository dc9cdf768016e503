#pragma once

namespace orvak::driver {

// The whole process: set-up, switches, one run, exit status.
int Main(int argc, char** argv);

}  // namespace orvak::driver
