/*
 * Gives both signals their one definition; static initializers elsewhere cannot rely on them being
 * constructed yet.
 */
#include "core/count_signals.h"

boost::signals2::signal<void(int)> tw_client_count_signal;
boost::signals2::signal<void(int)> tw_vmon_count_signal;
