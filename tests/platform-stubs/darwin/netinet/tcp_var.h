#pragma once
// Stand-in: the records of Darwin's "net.inet.tcp.pcblist64" (struct xinpgen, xsocket64,
// xinpcb64 and xtcpcb64 of <netinet/in_pcb.h>, <sys/socketvar.h> and <netinet/tcp_var.h>),
// with the members the socket table reads, in the SDK's names.
#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

struct xinpgen {
  uint32_t xig_len;
  unsigned int xig_count;
  uint64_t xig_gen;
  uint64_t xig_sogen;
};

struct in_addr_4in6 {
  uint32_t ia46_pad32[3];
  struct in_addr ia46_addr4;
};

struct xsocket64 {
  uint32_t xso_len;
  uint64_t xso_so;
  short so_type;
  short so_options;
  short so_linger;
  short so_state;
  uint64_t so_pcb;
  int xso_protocol;
  int xso_family;
  short so_qlen;
  short so_incqlen;
  short so_qlimit;
  short so_timeo;
  unsigned short so_error;
  pid_t so_pgid;
  uint32_t so_oobmark;
  uid_t so_uid;
};

struct xinpcb64 {
  uint64_t xi_len;
  uint64_t xi_inpp;
  unsigned short inp_fport;
  unsigned short inp_lport;
  uint64_t inp_ppcb;
  uint64_t inp_gencnt;
  int inp_flags;
  uint32_t inp_flow;
  unsigned char inp_vflag;
  unsigned char inp_ip_ttl;
  unsigned char inp_ip_p;
  union {
    struct in_addr_4in6 inp46_foreign;
    struct in6_addr inp6_foreign;
  } inp_dependfaddr;
  union {
    struct in_addr_4in6 inp46_local;
    struct in6_addr inp6_local;
  } inp_dependladdr;
  struct xsocket64 xi_socket;
};

struct xtcpcb64 {
  uint32_t xt_len;
  struct xinpcb64 xt_inpcb;
  int t_state;
};

#define INP_IPV4 0x1
#define INP_IPV6 0x2
