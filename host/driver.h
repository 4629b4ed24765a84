// The virtual adapter driver stand-in and the read-only registry it is found through.
#pragma once

#include <string>

#include "host/types.h"

namespace host {

// Device control codes of the adapter driver.
enum : u32 {
  IOCTL_GET_VERSION = 0x220008,
  IOCTL_GET_MTU = 0x22000C,
  IOCTL_GET_INFO = 0x220010,
  IOCTL_CONFIG_POINT_TO_POINT = 0x220014,
  IOCTL_SET_MEDIA_STATUS = 0x220018,
  IOCTL_CONFIG_DHCP_MASQ = 0x22001C,
  IOCTL_GET_LOG_LINE = 0x220020,
  IOCTL_CONFIG_DHCP_SET_OPT = 0x220024,
  IOCTL_CONFIG_TUN = 0x220028,
};

struct Driver {
  virtual ~Driver() = default;
  virtual Handle open(const std::string& device_path) = 0;   // invalid + last error
  virtual bool ioctl(Handle h, u32 code, const void* in, u32 in_len, void* out, u32 cap,
                     u32* got) = 0;
  virtual int read_ov(Handle h, void* p, u32 n, Overlapped* ov) = 0;    // 0 | -1 (997 / other)
  virtual int write_ov(Handle h, const void* p, u32 n, Overlapped* ov) = 0;
  virtual bool ov_result(Handle h, Overlapped* ov, u32* bytes) = 0;
  virtual bool cancel_io(Handle h) = 0;
  virtual bool close(Handle h) = 0;
  virtual bool allow_nonadmin(Handle h) = 0;
};

struct Registry {
  virtual ~Registry() = default;
  virtual u32 open(const std::string& hklm_path, int* key) = 0;           // 0 | 2
  virtual u32 subkey(int key, u32 index, std::string* name) = 0;          // 0 | 259
  virtual u32 string(int key, const std::string& value, std::string* utf8) = 0;
  virtual void close(int key) = 0;
};

}  // namespace host
