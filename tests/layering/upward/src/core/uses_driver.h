#pragma once

#include "driver/run.h"
