// Datagram source and sink for bench/tunnel: a sender that a tunnel cannot keep up with
// (sendmmsg, 64 datagrams a call, as fast as the socket takes them) and a receiver that
// counts what arrives (recvmmsg).
//
//   udpflood send ADDRESS PORT SIZE SECONDS   prints the datagrams sent
//   udpflood recv ADDRESS PORT SECONDS        prints the datagrams received; it stops
//                                             SECONDS + 3 s after start or 0.5 s after
//                                             the last datagram
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBatch = 64, kMaxSize = 65507 };

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int sock_for(const char* addr, int port, struct sockaddr_in* sa) {
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, addr, &sa->sin_addr) != 1) {
    fprintf(stderr, "bad address %s\n", addr);
    exit(2);
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    perror("socket");
    exit(1);
  }
  return s;
}

static int do_send(const char* addr, int port, int size, double seconds) {
  struct sockaddr_in sa;
  int s = sock_for(addr, port, &sa);
  if (connect(s, (struct sockaddr*)&sa, sizeof sa) < 0) {
    perror("connect");
    return 1;
  }
  static char buf[kMaxSize];
  struct iovec iov[kBatch];
  struct mmsghdr m[kBatch];
  memset(m, 0, sizeof m);
  for (int i = 0; i < kBatch; ++i) {
    iov[i].iov_base = buf;
    iov[i].iov_len = (size_t)size;
    m[i].msg_hdr.msg_iov = &iov[i];
    m[i].msg_hdr.msg_iovlen = 1;
  }
  unsigned long long sent = 0;
  const double end = now() + seconds;
  while (now() < end) {
    int r = sendmmsg(s, m, kBatch, 0);
    if (r > 0) sent += (unsigned)r;   // errors (a full queue, an ICMP error) just retry
  }
  printf("%llu\n", sent);
  return 0;
}

static int do_recv(const char* addr, int port, double seconds) {
  struct sockaddr_in sa;
  int s = sock_for(addr, port, &sa);
  int size = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  struct timeval tv = {0, 100000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(s, (struct sockaddr*)&sa, sizeof sa) < 0) {
    perror("bind");
    return 1;
  }
  static char buf[kBatch][2048];
  struct iovec iov[kBatch];
  struct mmsghdr m[kBatch];
  memset(m, 0, sizeof m);
  for (int i = 0; i < kBatch; ++i) {
    iov[i].iov_base = buf[i];
    iov[i].iov_len = sizeof buf[i];
    m[i].msg_hdr.msg_iov = &iov[i];
    m[i].msg_hdr.msg_iovlen = 1;
  }
  unsigned long long got = 0;
  const double end = now() + seconds + 3;
  double last = 0;
  for (;;) {
    const double t = now();
    if (t > end || (last && t - last > 0.5)) break;
    int r = recvmmsg(s, m, kBatch, 0, NULL);
    if (r > 0) {
      got += (unsigned)r;
      last = now();
    }
  }
  printf("%llu\n", got);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 && !strcmp(argv[1], "send")) {
    const int size = atoi(argv[4]);
    if (size < 1 || size > kMaxSize) return 2;
    return do_send(argv[2], atoi(argv[3]), size, atof(argv[5]));
  }
  if (argc == 5 && !strcmp(argv[1], "recv")) return do_recv(argv[2], atoi(argv[3]), atof(argv[4]));
  fprintf(stderr, "usage: udpflood send ADDRESS PORT SIZE SECONDS | recv ADDRESS PORT SECONDS\n");
  return 2;
}
