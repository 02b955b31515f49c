// The daemon's descriptor holder: the framework's, under the name the daemon's
// file code uses.
#pragma once

#include "cf/fd.h"

using tw_fd_t = cf_fd_t;
