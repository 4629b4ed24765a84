// Opens a link the way the daemon does and exercises it on real sockets: sends the
// given messages to the peer, prints every packet read as "RECV n text" (or "REJECT"
// when its source is refused), optionally echoes it, and ends with "DONE" after
// --count packets, "RESET" (exit 3) when a stream link must restart, "SIGNAL n"
// (exit 4) when connecting ended in a signal, or "TIMEOUT" (exit 5).
//
//   link-probe --proto P [--local HOST] [--lport N] [--remote HOST] [--rport N]
//              [--float] [--nobind] [--send TEXT]... [--echo] [--count N] [--hold S]
//              [--connect-retry S] [--connect-retry-max N] [--resolv-retry S]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "core/error.h"
#include "core/event.h"
#include "host/host.h"
#include "transport/socket.h"

using namespace kelmar;

namespace {

// Does not return, so the option loop can call it without handling what comes after.
void usage() {
  std::fprintf(stderr, "usage: link-probe --proto P [--local H] [--lport N] [--remote H] [--rport N] [--float]\n"
                       "       [--nobind] [--send TEXT]... [--echo] [--count N] [--hold S]\n"
                       "       [--connect-retry S] [--connect-retry-max N] [--resolv-retry S]\n");
  std::exit(2);
}

// Flushed line by line because stdout is block-buffered on a pipe, and a reading program would
// otherwise see the results only at exit.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  host::Host& h = host::get();

  link_settings s;
  // These three and the counters below are starting values; the connect timeout alone has no
  // option to change it.
  s.resolve_retry_seconds = 5;
  s.connect_retry_seconds = 1;
  s.connect_timeout = 5;
  std::deque<std::string> sends;
  bool echo = false;
  int count = 1;
  int hold = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but stands last fails its "&& has" test and falls through to
    // usage().
    const bool has = i + 1 < argc;
    if (a == "--proto" && has) {
      // The pre-increment consumes the value, so the loop's own ++i moves on to the next option.
      s.proto = proto_parse(argv[++i]);
      if (s.proto <= 0) usage();
    } else if (a == "--local" && has) {
      s.local_host = argv[++i];
    } else if (a == "--lport" && has) {
      s.local_port = std::atoi(argv[++i]);
    } else if (a == "--remote" && has) {
      s.remote_host = argv[++i];
    } else if (a == "--rport" && has) {
      s.remote_port = std::atoi(argv[++i]);
    } else if (a == "--float") {
      s.float_ = true;
    } else if (a == "--nobind") {
      s.bind_local = false;
    } else if (a == "--send" && has) {
      sends.emplace_back(argv[++i]);
    } else if (a == "--echo") {
      echo = true;
    } else if (a == "--count" && has) {
      count = std::atoi(argv[++i]);
    } else if (a == "--hold" && has) {
      hold = std::atoi(argv[++i]);
    } else if (a == "--connect-retry" && has) {
      s.connect_retry_seconds = std::atoi(argv[++i]);
    } else if (a == "--connect-retry-max" && has) {
      s.connect_retry_max = std::atoi(argv[++i]);
    } else if (a == "--resolv-retry" && has) {
      s.resolve_retry_seconds = std::atoi(argv[++i]);
    } else {
      usage();
    }
  }
  set_suppress_timestamps(true);

  signal_record sr;
  link_endpoints lsa;
  frame_layout frame;
  frame_complete(&frame, true, 1500, false, 0);
  link_conn* ls = link_new();
  link_open(ls, s, &lsa);
  link_connect(ls, frame, &sr);
  // link_connect reports failure or interruption through the signal record rather than a return
  // value. The link must still be closed.
  if (sr.signal) {
    say("SIGNAL " + std::to_string(sr.signal));
    link_close(ls);
    return 4;
  }

  int maxevents = 4;
  wait_set* ws = wait_set_create(&maxevents, EVENT_METHOD_FAST);
  arena a = arena_new();
  buffer out = alloc_buf_arena(4096, &a);
  int got = 0;
  // Starts as the timeout status, so running out of time needs no assignment of its own.
  int rc = 5;
  std::int64_t start_s;
  std::int32_t start_us;
  h.sys->now(&start_s, &start_us);
  for (;;) {
    std::int64_t now_s;
    std::int32_t now_us;
    h.sys->now(&now_s, &now_us);
    // Only whole seconds are compared, with a strict test: with a hold of 10 the loop ends once
    // the difference reaches 11.
    if (now_s - start_s > hold) break;
    wait_set_reset(ws);
    // Without a configured remote host the peer may be unknown at first; queued messages then wait
    // until an address is defined.
    const bool can_send = !sends.empty() && addr_defined(lsa.peer);
    // Write interest is requested only with something to send. A socket is writable nearly all the
    // time, and asking for it while idle would make each wait return at once.
    link_event_set(ls, ws, EVENT_READ | (can_send ? EVENT_WRITE : 0), event_shift_arg(SOCKET_SHIFT), nullptr);
    unsigned status = 0;
    // A packet already held in the link's buffer would not make the socket readable again, so
    // waiting here could stall although there is work to do.
    if (link_has_buffered_packet(ls)) {
      status = SOCKET_READ;
    } else {
      wait_event_out ev[4];
      // The wait is capped at one second so that the hold time is checked even when no traffic
      // arrives.
      const time_value tv{1, 0};
      const int n = wait_set_wait(ws, &tv, ev, 4);
      status = n > 0 ? event_status_from(ev, n) : 0;
    }
    if ((status & SOCKET_WRITE) && can_send) {
      // Starts the data 128 bytes into the buffer, leaving headroom in front of it. A message that
      // does not fit ends the program with status 2.
      if (!buf_init(&out, 128) || !buf_write(&out, sends.front().data(), static_cast<int>(sends.front().size())))
        return 2;
      // The message is removed from the queue even if there is no peer address or the write fails,
      // so each one is attempted once.
      const net_addr* to = link_get_peer(&out, ls->info);
      if (to && link_write(ls, &out, to) < 0) msg(M_INFO | msg_errno, "link-probe: write failed");
      sends.pop_front();
    }
    if (status & SOCKET_READ) {
      buffer in;
      net_addr from;
      const int r = link_read(ls, &in, &from);
      // Must come before the test for r <= 0, which would treat a broken stream as an empty read
      // and keep looping.
      if (link_reset_detected(ls, r)) {
        say("RESET");
        rc = 3;
        break;
      }
      if (r <= 0) continue;
      // Only datagrams can arrive from differing sources; a stream link is tied to its one
      // connection. A rejected packet does not count towards --count.
      if (proto_is_dgram(ls->info.proto) && !link_check_source(in, ls->info, from)) {
        link_reject_source(&in, ls->info, from);
        say("REJECT");
        continue;
      }
      link_set_peer(&in, &ls->info, from, nullptr, nullptr);
      const std::string text(reinterpret_cast<const char*>(buf_bptr(in)), static_cast<size_t>(buf_len(in)));
      say("RECV " + std::to_string(buf_len(in)) + " " + text);
      // The echo goes through the same queue as --send texts and leaves on a later pass, when the
      // socket is writable.
      if (echo) sends.push_back(text);
      // An unsent message, including the echo of the last packet, keeps the loop alive even when
      // enough packets have arrived.
      if (++got >= count && sends.empty()) {
        rc = 0;
        break;
      }
    }
    // Repeats the test for passes that only wrote: with --echo and a count of 1, the packet is
    // read on one pass and the program finishes here after the echo has gone out.
    if (got >= count && sends.empty()) {
      rc = 0;
      break;
    }
  }
  say(rc == 0 ? "DONE" : rc == 5 ? "TIMEOUT" : "END");
  wait_set_free(ws);
  arena_free(&a);
  link_close(ls);
  return rc;
}
