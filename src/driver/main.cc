/*
 * Process entry point that hands its arguments to the driver's Main.
 */
#include "driver/run.h"

int main(int argc, char** argv) { return orvak::driver::Main(argc, argv); }
