// In-memory driver for unit tests (see fake_driver.h).
#include "host/fake/fake_driver.h"

#include <cstring>

namespace host {

// Plays the driver side of overlapped device I/O against adapters held in memory. open() turns a
// device path into a numbered handle whose Dev points at the adapter and holds one read slot and
// one write slot; read_ov and write_ov finish at once or leave their slot pending. inject, stop,
// complete_write or cancel_io later mark a pending slot done and set its event, and ov_result
// collects it. A slot that is pending or done refuses a new operation. Adding a known guid
// destroys its former adapter, so no handle or reference to that one may still be in use.
FakeAdapter& FakeDriver::add(const std::string& guid) {
  auto& p = adapters_[guid];
  p = std::make_unique<FakeAdapter>();
  p->guid = guid;
  return *p;
}

FakeAdapter* FakeDriver::adapter(const std::string& guid) {
  auto it = adapters_.find(guid);
  return it == adapters_.end() ? nullptr : it->second.get();
}

FakeDriver::Dev* FakeDriver::find(Handle h) {
  auto it = devs_.find(h.id);
  if (it == devs_.end()) {
    set_last_error(ERR_INVALID_HANDLE);
    return nullptr;
  }
  return &it->second;
}

FakeDriver::Dev* FakeDriver::find_guid(const std::string& guid) {
  for (auto& [id, d] : devs_)
    if (d.a->guid == guid) return &d;
  return nullptr;
}

// Tries to finish a read from the adapter's state; false means there is nothing to report yet and
// the read has to wait. A read_error goes ahead of queued frames and is not cleared here, so later
// reads fail with it too.
bool FakeDriver::fill_read(FakeAdapter& a, Op& op) {
  if (a.read_error) {
    op.err = a.read_error;
    op.bytes = 0;
    return true;
  }
  if (a.frames.empty()) return false;
  std::vector<std::uint8_t> f = std::move(a.frames.front());
  a.frames.pop_front();
  // The frame is already off the queue, so one that does not fit is lost: 1514 bytes read with n =
  // 1500 give ERR_MORE_DATA, 0 bytes and an untouched buffer.
  if (f.size() > op.n) {
    op.err = ERR_MORE_DATA;
    op.bytes = 0;
    return true;
  }
  if (!f.empty()) std::memcpy(op.dst, f.data(), f.size());
  op.err = 0;
  op.bytes = static_cast<u32>(f.size());
  return true;
}

void FakeDriver::inject(const std::string& guid, std::vector<std::uint8_t> frame) {
  FakeAdapter* a = adapter(guid);
  if (!a) return;
  a->frames.push_back(std::move(frame));
  Dev* d = find_guid(guid);
  // The new frame was queued first, so the read goes through the same path as in read_ov. With no
  // read pending, the frame waits for the next one.
  if (d && d->rd.pending && fill_read(*a, d->rd)) {
    d->rd.pending = false;
    d->rd.done = true;
    get().sync->set(d->rd.ov->event);
  }
}

void FakeDriver::complete_write(const std::string& guid) {
  Dev* d = find_guid(guid);
  if (!d || !d->wr.pending) return;
  d->wr.pending = false;
  d->wr.done = true;
  // The error setting is read at completion, not when the write was queued, and a failed write
  // leaves nothing in written.
  d->wr.err = d->a->write_error;
  if (!d->wr.err) d->a->written.push_back(std::move(d->wr.data));
  get().sync->set(d->wr.ov->event);
}

void FakeDriver::stop(const std::string& guid) {
  FakeAdapter* a = adapter(guid);
  if (!a) return;
  a->read_error = ERR_FILE_NOT_FOUND;
  Dev* d = find_guid(guid);
  if (d && d->rd.pending) {
    // The result needs no check: read_error has just been set, so fill_read is bound to finish the
    // read with that error.
    fill_read(*a, d->rd);
    d->rd.pending = false;
    d->rd.done = true;
    get().sync->set(d->rd.ov->event);
  }
}

Handle FakeDriver::open(const std::string& path) {
  opened.push_back(path);
  const std::string dir = VANTETH_DEVICE_DIR, suffix = VANTETH_DEVICE_SUFFIX;
  // The guid between prefix and suffix must have at least one character. The length test has to
  // come first, since it keeps the unsigned subtraction for the suffix position from wrapping.
  if (path.size() <= dir.size() + suffix.size() || path.compare(0, dir.size(), dir) != 0 ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    set_last_error(ERR_FILE_NOT_FOUND);
    return Handle{};
  }
  FakeAdapter* a = adapter(path.substr(dir.size(), path.size() - dir.size() - suffix.size()));
  if (!a) {
    set_last_error(ERR_FILE_NOT_FOUND);
    return Handle{};
  }
  // An adapter has one handle at a time; close() makes it available again.
  if (a->busy || a->open) {
    set_last_error(ERR_SHARING_VIOLATION);
    return Handle{};
  }
  a->open = true;
  int id = next_++;
  devs_[id] = Dev{a, {}, {}};
  set_last_error(ERR_SUCCESS);
  return Handle{id};
}

bool FakeDriver::ioctl(Handle h, u32 code, const void* in, u32 in_len, void* out, u32 cap, u32* got) {
  Dev* d = find(h);
  if (!d) return false;
  FakeAdapter& a = *d->a;
  const auto* ib = static_cast<const std::uint8_t*>(in);
  // The request is recorded before it is judged, so rejected and unknown codes appear in ioctls
  // too. A null input is recorded as empty.
  ioctls.push_back(FakeIoctl{a.guid, code, std::vector<std::uint8_t>(ib, ib + (in ? in_len : 0))});
  if (got) *got = 0;
  auto fail = [](u32 e) {
    set_last_error(e);
    return false;
  };
  auto put = [&](const void* p, u32 n) {
    if (!out || cap < n) return fail(ERR_INVALID_PARAMETER);
    std::memcpy(out, p, n);
    if (got) *got = n;
    set_last_error(ERR_SUCCESS);
    return true;
  };
  // Cuts the text to the buffer and ends it with a zero that counts in *got: "fake adapter" has 12
  // characters, so cap = 8 gives 7 of them and *got = 8.
  auto text = [&](const std::string& s) {
    if (!out || cap == 0) return fail(ERR_INVALID_PARAMETER);
    u32 n = static_cast<u32>(std::min<std::size_t>(s.size(), cap - 1));
    std::memcpy(out, s.data(), n);
    static_cast<char*>(out)[n] = 0;
    if (got) *got = n + 1;
    set_last_error(ERR_SUCCESS);
    return true;
  };
  switch (code) {
    case VANTETH_IOCTL_QUERY_VERSION: {
      if (a.version_fails) return fail(ERR_GEN_FAILURE);
      u32 v[3] = {a.major, a.minor, a.debug};
      return put(v, sizeof v);
    }
    case VANTETH_IOCTL_QUERY_MTU:
      if (a.mtu_fails) return fail(ERR_GEN_FAILURE);
      return put(&a.mtu, 4);
    case VANTETH_IOCTL_QUERY_INFO:
      return text(a.info);
    case VANTETH_IOCTL_READ_LOG_LINE: {
      if (a.log.empty()) return fail(ERR_NO_MORE_ITEMS);
      std::string line = a.log.front();
      // The line leaves the log before text() checks the buffer, so a call uses up a line even if
      // the buffer is refused.
      a.log.pop_front();
      return text(line);
    }
    case VANTETH_IOCTL_SET_P2P:
      if (in_len < 8) return fail(ERR_INVALID_PARAMETER);
      if (a.reject_p2p) return fail(ERR_GEN_FAILURE);
      break;
    case VANTETH_IOCTL_SET_TUN_SUBNET:
      if (in_len < 12) return fail(ERR_INVALID_PARAMETER);
      if (a.reject_subnet) return fail(ERR_GEN_FAILURE);
      break;
    case VANTETH_IOCTL_SET_MEDIA_STATUS: {
      if (in_len < 4) return fail(ERR_INVALID_PARAMETER);
      if (a.reject_media) return fail(ERR_GEN_FAILURE);
      std::uint32_t v;
      std::memcpy(&v, in, 4);
      a.media = v != 0;
      break;
    }
    case VANTETH_IOCTL_CONFIG_DHCP_MASQ:
      if (in_len < 16) return fail(ERR_INVALID_PARAMETER);
      break;
    case VANTETH_IOCTL_CONFIG_DHCP_SET_OPT:
      break;
    default:
      return fail(ERR_INVALID_FUNCTION);
  }
  set_last_error(ERR_SUCCESS);
  return true;
}

int FakeDriver::read_ov(Handle h, void* p, u32 n, Overlapped* ov) {
  Dev* d = find(h);
  if (!d) return -1;
  Op& op = d->rd;
  if (op.pending || op.done) {
    set_last_error(ERR_INVALID_PARAMETER);
    return -1;
  }
  op = Op{};
  op.ov = ov;
  op.dst = static_cast<std::uint8_t*>(p);
  op.n = n;
  // A read finished at once leaves pending and done clear, whether it worked or not. There is then
  // nothing for ov_result to collect, and the next read may start.
  if (fill_read(*d->a, op)) {
    if (op.err) {
      set_last_error(op.err);
      return -1;
    }
    ov->bytes = op.bytes;
    set_last_error(ERR_SUCCESS);
    return 0;
  }
  op.pending = true;
  set_last_error(ERR_IO_PENDING);
  return -1;
}

int FakeDriver::write_ov(Handle h, const void* p, u32 n, Overlapped* ov) {
  Dev* d = find(h);
  if (!d) return -1;
  Op& op = d->wr;
  if (op.pending || op.done) {
    set_last_error(ERR_INVALID_PARAMETER);
    return -1;
  }
  op = Op{};
  op.ov = ov;
  op.n = n;
  op.bytes = n;
  const auto* b = static_cast<const std::uint8_t*>(p);
  // The bytes are copied so that a queued write does not depend on the caller's buffer.
  op.data.assign(b, b + n);
  // Holding is checked before write_error, so a held write reports its error only after
  // complete_write.
  if (d->a->write_pending) {
    op.pending = true;
    set_last_error(ERR_IO_PENDING);
    return -1;
  }
  if (d->a->write_error) {
    set_last_error(d->a->write_error);
    return -1;
  }
  d->a->written.push_back(std::move(op.data));
  ov->bytes = n;
  set_last_error(ERR_SUCCESS);
  return 0;
}

bool FakeDriver::ov_result(Handle h, Overlapped* ov, u32* bytes) {
  Dev* d = find(h);
  if (!d) return false;
  // The address of the Overlapped picks the slot, read slot first, so a read and a write in flight
  // together need separate Overlapped objects.
  Op* op = d->rd.ov == ov ? &d->rd : d->wr.ov == ov ? &d->wr : nullptr;
  if (!op || (!op->pending && !op->done)) {
    set_last_error(ERR_INVALID_PARAMETER);
    return false;
  }
  if (op->pending) {
    set_last_error(ERR_IO_INCOMPLETE);
    return false;
  }
  // Cleared before the error check, so a failed operation frees its slot as well. Asking again for
  // the same one gives ERR_INVALID_PARAMETER.
  op->done = false;
  if (op->err) {
    set_last_error(op->err);
    return false;
  }
  if (bytes) *bytes = op->bytes;
  ov->bytes = op->bytes;
  set_last_error(ERR_SUCCESS);
  return true;
}

bool FakeDriver::cancel_io(Handle h) {
  Dev* d = find(h);
  if (!d) return false;
  if (d->a->cancel_fails) {
    set_last_error(ERR_GEN_FAILURE);
    return false;
  }
  // Aborted operations become done rather than idle: each must still be fetched with ov_result
  // before its slot takes a new one.
  for (Op* op : {&d->rd, &d->wr}) {
    if (!op->pending) continue;
    op->pending = false;
    op->done = true;
    op->err = ERR_OPERATION_ABORTED;
    get().sync->set(op->ov->event);
  }
  set_last_error(ERR_SUCCESS);
  return true;
}

bool FakeDriver::close(Handle h) {
  Dev* d = find(h);
  if (!d) return false;
  FakeAdapter& a = *d->a;
  a.open = false;
  a.media = false;
  devs_.erase(h.id);
  // The handle is gone and the adapter free by this point; close_fails changes only what the
  // caller is told.
  if (a.close_fails) {
    set_last_error(ERR_INVALID_HANDLE);
    return false;
  }
  set_last_error(ERR_SUCCESS);
  return true;
}

bool FakeDriver::allow_nonadmin(Handle h) { return find(h) != nullptr; }

std::string fake_registry_adapter(const std::string& subkey, const std::string& component,
                                  const std::string& guid) {
  return "[HKLM\\" + std::string(ADAPTER_CLASS_KEY) + "\\" + subkey + "]\nComponentId=" +
         component + "\nNetCfgInstanceId=" + guid + "\n";
}

std::string fake_registry_connection(const std::string& guid, const std::string& name) {
  return "[HKLM\\" + std::string(NETWORK_CONNECTIONS_KEY) + "\\" + guid + "\\Connection]\nName=" +
         name + "\n";
}

}  // namespace host
