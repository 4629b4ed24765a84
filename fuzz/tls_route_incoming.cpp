// Arbitrary link packets into a server's TLS peer. The input is a list of records
// [flags][length][bytes]: flags bit 0 sends from a second address, bit 1 runs
// tls_multi_process afterwards, bit 2 also encrypts a data packet through the send key,
// bit 3 runs a peer with --single-session, bit 4 writes the server's own session ID at
// the offset given by the next byte (so that acknowledgement sections can name it).
// The TLS context uses a throw-away EC key and self-signed certificate made at start-up.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>

#include "control/ssl.h"
#include "core/error.h"
#include "core/otime.h"

using namespace kelmar;

namespace {

// Keeps one server TLS context, one data frame and three packet buffers for the life of the
// process, and builds a new peer for each run so that session state does not carry over. The peer
// is finalized with the data frame before any record reaches it. Each record goes through
// tls_route_incoming, what remains of it through channel_decrypt, and its flags may then add a
// tls_multi_process step and a send.
struct fixture {
  tls_context ctx;
  tls_verify_settings vs;
  frame_layout data_frame;
  cipher_spec spec;
  buffer in_mem, out_mem, work;
  fixture() {
    set_debug_level(0, true);
    tls_library_init();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) __builtin_trap();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signed last, since the signature covers the serial, dates, key and names set above.
    if (!X509_sign(cert, key, EVP_sha256())) __builtin_trap();
    ctx.ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx.ctx || SSL_CTX_use_certificate(ctx.ctx.get(), cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.ctx.get(), key) != 1)
      __builtin_trap();
    SSL_CTX_set_verify(ctx.ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
    // The SSL context holds its own references to both, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);

    spec = cipher_spec_init("AES-128-CBC", true, "SHA1", true, 0, false, false);
    crypto_frame_overhead(&data_frame, spec, true, true, true, false);
    tls_data_frame_overhead(&data_frame);
    frame_complete(&data_frame, false, 0, true, 1500);
    in_mem = alloc_buf(static_cast<std::size_t>(frame_buf_size(data_frame)));
    out_mem = alloc_buf(static_cast<std::size_t>(frame_buf_size(data_frame)));
    work = alloc_buf(static_cast<std::size_t>(frame_buf_size(data_frame)));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fixture* f = new fixture;
  if (size < 1 || size > 8192) return 0;

  tls_settings s;
  s.ctx = &f->ctx;
  s.spec = f->spec;
  s.server = true;
  s.verify = &f->vs;
  // The first record's flags settle this for the whole run; bit 3 in later records has no effect.
  s.single_session = (data[0] & 0x08) != 0;
  s.crypto_flags_and = ~PROT_LONG_PACKET_ID;
  s.tls_auth.flags = PROT_LONG_PACKET_ID;
  tls_peer_ptr p(tls_peer_new(s));
  tls_peer_finalize(p.get(), f->data_frame);

  const net_addr from[2] = {addr_from_ipv4(0x7F000001, 1194), addr_from_ipv4(0x7F000002, 40000)};
  const int head = frame_head_space(f->data_frame, 0);
  std::size_t i = 0;
  while (i + 2 <= size) {
    // Bytes 0x12 0x20 0x04 read as flags 0x12, length 32 and offset 4, followed by up to 32 packet
    // bytes.
    const std::uint8_t flags = data[i];
    std::size_t len = data[i + 1];
    i += 2;
    int patch = -1;
    if (flags & 0x10) {
      if (i >= size) break;
      patch = data[i++];
    }
    if (len > size - i) len = size - i;

    // A copy of the descriptor, so offset and length start afresh for each record while the memory
    // is reused.
    buffer b = f->in_mem;
    if (!buf_init(&b, head) || !buf_write(&b, data + i, static_cast<int>(len))) __builtin_trap();
    i += len;
    // The ID is written only if it fits whole inside the packet.
    if (patch >= 0 && patch + SID_SIZE <= b.len)
      std::memcpy(buf_bptr(b) + patch, p->session[TM_ACTIVE]->session_id_local.id, SID_SIZE);

    protection_options opt;
    const bool control = tls_route_incoming(p.get(), from[flags & 1], &b, &opt);
    // A control packet must be used up and select no key; anything left over as data must come
    // with the key pair that channel_decrypt needs.
    if (control && (buf_len(b) != 0 || opt.key_pair)) __builtin_trap();
    if (!control && buf_len(b) > 0 && !opt.key_pair) __builtin_trap();
    if (buf_len(b) > 0) (void)channel_decrypt(&b, f->work, opt, f->data_frame, now);

    if (flags & 0x02) {
      buffer out = f->out_mem;
      if (!buf_init(&out, head)) __builtin_trap();
      net_addr to;
      int wakeup = 3600;
      const int r = tls_multi_process(p.get(), &out, &to, nullptr, &wakeup);
      if (r < 0 || r > 2 || wakeup < 1) __builtin_trap();
    }
    if (flags & 0x04) {
      buffer d = f->out_mem;
      if (!buf_init(&d, head) || !buf_write(&d, "data", 4)) __builtin_trap();
      protection_options sopt;
      sopt.flags = PROT_USE_IV;
      tls_pick_send_key(p.get(), &d, &sopt);
      // An empty buffer after the key choice means nothing is sent. The tag follows encryption, so
      // it is not itself encrypted.
      if (buf_len(d) > 0) {
        channel_encrypt(&d, f->work, sopt, f->data_frame, now);
        data_packet_tag(p.get(), &d);
      }
    }
  }
  arena a = arena_new();
  (void)print_key_ids(p.get(), &a);
  arena_free(&a);
  return 0;
}
