// A driver and registry for unit tests: adapters live in memory (frames injected by the
// test, writes recorded, control codes recorded and answered from settings), the
// registry is parsed from INI text.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

struct FakeAdapter {
  std::string guid;
  bool busy = false;              // held by another process: open fails with 32
  u32 major = 9, minor = 9, debug = 0;
  bool version_fails = false;
  u32 mtu = 1500;
  bool mtu_fails = false;
  bool reject_p2p = false, reject_subnet = false, reject_media = false;
  bool cancel_fails = false, close_fails = false;
  std::deque<std::vector<std::uint8_t>> frames;     // what the program will read
  std::vector<std::vector<std::uint8_t>> written;   // what the program wrote
  std::deque<std::string> log;                      // driver log lines
  std::string info = "fake adapter";
  u32 read_error = 0;             // non-zero: the next read fails with it
  u32 write_error = 0;            // non-zero: writes fail with it (at completion when queued)
  bool write_pending = false;     // writes stay queued until complete_write
  bool open = false;
  bool media = false;
};

struct FakeIoctl {
  std::string guid;
  u32 code;
  std::vector<std::uint8_t> in;
};

class FakeDriver : public Driver {
 public:
  FakeAdapter& add(const std::string& guid);
  FakeAdapter* adapter(const std::string& guid);
  // Queue a frame for the program; completes a pending read (and sets its event).
  void inject(const std::string& guid, std::vector<std::uint8_t> frame);
  void complete_write(const std::string& guid);
  // The adapter vanishes: pending and later reads fail with 2.
  void stop(const std::string& guid);

  std::vector<std::string> opened;     // every device path asked for, in order
  std::vector<FakeIoctl> ioctls;

  Handle open(const std::string& device_path) override;
  bool ioctl(Handle h, u32 code, const void* in, u32 in_len, void* out, u32 cap, u32* got) override;
  int read_ov(Handle h, void* p, u32 n, Overlapped* ov) override;
  int write_ov(Handle h, const void* p, u32 n, Overlapped* ov) override;
  bool ov_result(Handle h, Overlapped* ov, u32* bytes) override;
  bool cancel_io(Handle h) override;
  bool close(Handle h) override;
  bool allow_nonadmin(Handle h) override;

 private:
  struct Op {
    Overlapped* ov = nullptr;
    bool pending = false, done = false;
    std::uint8_t* dst = nullptr;
    u32 n = 0, bytes = 0, err = 0;
    std::vector<std::uint8_t> data;   // queued write
  };
  struct Dev {
    FakeAdapter* a;
    Op rd, wr;
  };
  Dev* find(Handle h);
  Dev* find_guid(const std::string& guid);
  bool fill_read(FakeAdapter& a, Op& op);

  std::map<std::string, std::unique_ptr<FakeAdapter>> adapters_;
  std::map<int, Dev> devs_;
  int next_ = 1;
};

// Registry text helpers for tests: one driver adapter entry and one connection entry.
std::string fake_registry_adapter(const std::string& subkey, const std::string& component,
                                  const std::string& guid);
std::string fake_registry_connection(const std::string& guid, const std::string& name);

}  // namespace host
