// Process-wide signals of connections opening and closing: a client session
// emits +1 once it has started and -1 at its teardown; a vmon link does the
// same on the second signal. The statistics collector counts both. Emitted on
// the I/O thread.
#pragma once

#include <boost/signals2/signal.hpp>

extern boost::signals2::signal<void(int)> tw_client_count_signal;
extern boost::signals2::signal<void(int)> tw_vmon_count_signal;
