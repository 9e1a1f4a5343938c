#pragma once
// Stand-in: the TCP states of Darwin's <netinet/tcp_fsm.h> that the socket table compares.
#define TCPS_CLOSED 0
#define TCPS_LISTEN 1
