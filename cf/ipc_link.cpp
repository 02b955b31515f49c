#include "cf/ipc_link.h"

// The one instantiation the daemon uses, compiled once here.
template class cf_basic_ipc_link_t<cf_local_socket_t, basic_socket_traits<cf_local_socket_t>>;
