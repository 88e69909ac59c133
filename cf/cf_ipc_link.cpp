/*
 * Emits the link template's one explicit instantiation, for local stream sockets.
 */
#include "cf_ipc_link.h"

template class cf_basic_ipc_link_t<cf_local_stream_socket_t>;
