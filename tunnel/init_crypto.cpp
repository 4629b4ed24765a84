// Instance set-up, the crypto steps: the static-key or TLS data channel with its
// library context and hooks, the frame overheads, the working buffers, and the
// --test-crypto self test.
#include "tunnel/init.h"

#include <cstring>

#include "control/ssl_verify.h"
#include "core/misc.h"
#include "datachannel/obfs.h"
#include "datachannel/static_key.h"
#include "management/manage.h"
#include "tunnel/info.h"
#include "tunnel/init_internal.h"

namespace kelmar {

namespace {

bool crypto_secret_defined(const option_set& o) {
  return o.shared_secret_file != nullptr || o.shared_secret_file_inline != nullptr;
}

// The certificate hook: "depth subject" as the two arguments, with the certificate.
bool tls_verify_plugin(void* arg, const char* argument, env_set* es, int depth, X509* cert) {
  const char* space = std::strchr(argument, ' ');
  arg_vector a;
  if (space) {
    const std::string d(argument, static_cast<std::size_t>(space - argument));
    argv_printf(&a, "%s %s", d.c_str(), space + 1);
  } else {
    argv_printf(&a, "%s", argument);
  }
  return plugin_call(static_cast<const plugin_group*>(arg), CORVANE_PLUGIN_TLS_VERIFY, &a, nullptr, es, depth,
                     cert) == CORVANE_PLUGIN_FUNC_SUCCESS;
}

}  // namespace

void free_tls_context(carried_state* c1) {
  if (!c1->tls_ctx) return;
  tls_context_free(c1->tls_ctx);
  delete c1->tls_ctx;
  c1->tls_ctx = nullptr;
}

void free_buffers(instance_state* c2) {
  if (!c2->buffers) return;
  if (c2->buffers_owned) {
    context_buffers* b = c2->buffers;
    free_buf(&b->aux);
    free_buf(&b->encrypt);
    free_buf(&b->decrypt);
    free_buf(&b->compress);
    free_buf(&b->decompress);
    free_buf(&b->tls_out);
    delete b;
  }
  c2->buffers = nullptr;
  c2->buffers_owned = false;
}

void do_init_crypto(tunnel_context* c, unsigned flags) {
  const option_set& o = c->options;
  instance_state& c2 = c->c2;
  if (crypto_secret_defined(o)) {
    if (o.engine) crypto_engine_init(o.engine);
    if ((flags & CF_LOAD_PERSISTED_PACKET_ID) && o.packet_id_file && !pid_persist_enabled(c->c1.persist))
      pid_persist_open(&c->c1.persist, o.packet_id_file, now);
    static_key_config cfg;
    cfg.secret = o.shared_secret_file_inline ? o.shared_secret_file_inline : o.shared_secret_file;
    cfg.secret_inline = o.shared_secret_file_inline != nullptr;
    cfg.key_direction = o.key_direction;
    cfg.ciphername = o.ciphername;
    cfg.ciphername_defined = o.ciphername_defined;
    cfg.authname = o.authname;
    cfg.authname_defined = o.authname_defined;
    cfg.keysize = o.keysize;
    cfg.test_crypto = o.test_crypto;
    cfg.replay = o.replay;
    cfg.connection_oriented = proto_is_stream(o.ce.proto);
    cfg.replay_window = o.replay_window;
    cfg.replay_time = o.replay_time;
    cfg.use_iv = o.use_iv;
    cfg.mute_replay = o.mute_replay_warnings;
    static_key_setup(cfg, &c2.crypto_options, &c->c1.static_key, &c2.pid,
                     pid_persist_enabled(c->c1.persist) ? &c->c1.persist : nullptr, &c2.frame, &c->c1.spec);
    cipher_spec_warn_small_block(c->c1.spec, false);
  } else if (o.tls_server || o.tls_client) {
    do_init_crypto_tls(c, flags);
  } else {
    KELMAR_ASSERT(!o.test_crypto);
    msg(msg_warn,
        "******* WARNING *******: all encryption and authentication features disabled -- all data "
        "will be tunnelled as cleartext");
    c2.crypto_options = protection_options{};
  }
}

// The TLS mode: the library context (kept across soft restarts with --persist-key), the
// data-channel algorithms, the tls-auth keys, the frame overheads and the TLS state.
void do_init_crypto_tls(tunnel_context* c, unsigned flags) {
  const option_set& o = c->options;
  instance_state& c2 = c->c2;
  KELMAR_ASSERT(!(o.tls_server && o.tls_client) && !o.test_crypto);
  if (o.engine) crypto_engine_init(o.engine);
  if ((flags & CF_LOAD_PERSISTED_PACKET_ID) && o.packet_id_file && !pid_persist_enabled(c->c1.persist))
    pid_persist_open(&c->c1.persist, o.packet_id_file, now);
  c2.crypto_options.flags = (o.use_iv ? PROT_USE_IV : 0u) | (o.mute_replay_warnings ? PROT_MUTE_REPLAY : 0u);

  if (c->c1.tls_ctx) {
    msg(4 | mute_category(60), "Re-using SSL/TLS context");
  } else {
    auto* ctx = new tls_context;
    if (!tls_context_setup(ctx, o)) {
      delete ctx;
      switch (options_program_settings().auth_retry) {
        case 0:
          // Without a password the key itself is at fault, and the line above says why.
          if (tls_context_asked_password())
            msg(msg_fatal, "Error: private key password verification failed");
          else
            msg(msg_fatal, "Error: the private key could not be used");
          break;
        case 1:
        case 2:
          break;
        default:
          KELMAR_ASSERT(false);
      }
      register_signal(c->sig, SIGNAL_USR1, "private-key-password-failure");
      return;
    }
    c->c1.tls_ctx = ctx;
    cert_expiry_startup(ctx);
    c->c1.spec = cipher_spec_init(o.ciphername, o.ciphername_defined, o.authname, o.authname_defined, o.keysize,
                                  true, true);
    cipher_spec_warn_small_block(c->c1.spec, true);
    prng_setup(o.prng_hash, o.prng_nonce_secret_len);
    if (o.tls_auth_file)
      tls_auth_key_load(c->c1.spec, &c->c1.tls_auth_key,
                        o.tls_auth_file_inline ? o.tls_auth_file_inline : o.tls_auth_file, o.key_direction,
                        o.tls_auth_file_inline != nullptr);
  }
  if (c->sig->signal) return;

  const cipher_spec& spec = c->c1.spec;
  replay_iv_consistency_check(spec, o.replay, o.use_iv);
  const bool long_form = spec.cipher && cipher_kt_mode_ofb_cfb(spec.cipher);
  crypto_frame_overhead(&c2.frame, spec, true, o.use_iv, o.replay, long_form);
  tls_data_frame_overhead(&c2.frame);

  tls_verify_settings_init(&c2.tls_verify, o, c2.es ? c2.es : c->es);
  if (plugin_defined(c->plugins, CORVANE_PLUGIN_TLS_VERIFY)) {
    c2.tls_verify.plugin = tls_verify_plugin;
    c2.tls_verify.plugin_arg = c->plugins;
  }
  c2.frame_tls_auth = frame_layout{};
  const bool tls_auth = key_context_pair_defined(c->c1.tls_auth_key);
  if (tls_auth) crypto_frame_overhead(&c2.frame_tls_auth, spec, false, false, true, true);
  if (proto_is_stream(o.ce.proto)) frame_add_to_hdr_extra(&c2.frame_tls_auth, 2);

  tls_settings s;
  tls_settings_init(&s, o, c->c1.tls_ctx, spec, tls_auth ? &c->c1.tls_auth_key : nullptr, &c2.tls_verify,
                    pid_persist_enabled(c->c1.persist) ? &c->c1.persist : nullptr, o.ce.proto, c2.frame_tls_auth);
  s.es = c2.es ? c2.es : c->es;
  s.hook_arg = c;
  if (plugin_defined(c->plugins, CORVANE_PLUGIN_TLS_FINAL)) {
    s.kx.hook_arg = c;
    s.kx.tls_final = [](void* arg, key_exchange_slot*) {
      auto* ctx = static_cast<tunnel_context*>(arg);
      return plugin_call(ctx->plugins, CORVANE_PLUGIN_TLS_FINAL, nullptr, nullptr,
                         ctx->c2.es ? ctx->c2.es : ctx->es) == CORVANE_PLUGIN_FUNC_SUCCESS;
    };
  }
  if (o.tls_server && plugin_defined(c->plugins, CORVANE_PLUGIN_AUTH_USER_PASS_VERIFY)) {
    // The plugin may answer later by writing its decision into the slot's control file.
    s.user_pass_plugin = [](void* arg, key_slot* ks, env_set* es) {
      auto* ctx = static_cast<tunnel_context*>(arg);
      control_file_create(ks, ctx->options.tmp_dir, es);
      return plugin_call(ctx->plugins, CORVANE_PLUGIN_AUTH_USER_PASS_VERIFY, nullptr, nullptr, es);
    };
  }
  s.mgmt_set_state = [](void*, const char* state) { mgmt_set_state_name(state); };
  s.set_outgoing_addr = [](void* arg, link_info* info, const net_addr& addr, const char* common_name) {
    auto* ctx = static_cast<tunnel_context*>(arg);
    env_set* env = ctx->c2.es ? ctx->c2.es : ctx->es;
    if (info) link_set_peer(nullptr, info, addr, common_name, env);
  };
  if (flags & CF_INIT_TLS_MULTI) c2.tls_multi = tls_peer_new(s);
}

void do_init_frame(tunnel_context* c) {
  const option_set& o = c->options;
  instance_state& c2 = c->c2;
  const bool cipher_in_use = c->c1.spec.cipher != nullptr;
  if (o.lzo & LZO_SELECTED) {
    lzo_adjust_frame_parameters(&c2.frame, cipher_in_use);
    lzo_adjust_frame_parameters(&c2.frame_fragment_omit, cipher_in_use);
  }
  // Without an explicit value a tap adapter carries 32 extra bytes.
  if (o.ce.tun_mtu_extra_defined)
    frame_add_to_tun_extra(&c2.frame, o.ce.tun_mtu_extra);
  else if (adapter_dev_type(o.dev, o.dev_type) == ADAPTER_DEV_TAP)
    frame_add_to_tun_extra(&c2.frame, TAP_MTU_EXTRA_DEFAULT);
  if (c->c1.socks_proxy && o.ce.proto == PROTO_UDPv4) frame_add_to_link_extra(&c2.frame, SOCKS_UDP_HEADER);
  if (proto_is_stream(o.ce.proto)) frame_add_to_hdr_extra(&c2.frame, 2);
  if (obfs_enabled(obfs_global())) frame_add_to_link_wrap(&c2.frame, obfs_extra_room(obfs_global()));
  if (!cipher_in_use) {
    frame_align_base(&c2.frame);
    frame_or_align_marks(&c2.frame, FRAME_HEADROOM_MARKER_FRAGMENT | FRAME_HEADROOM_MARKER_READ_LINK |
                                        FRAME_HEADROOM_MARKER_READ_STREAM);
  }
  // Neither MTU given: the adapter MTU is the default one.
  const bool tun_mtu_defined = o.ce.tun_mtu_defined || !o.ce.link_mtu_defined;
  frame_complete(&c2.frame, o.ce.link_mtu_defined, o.ce.link_mtu, tun_mtu_defined, o.ce.tun_mtu);

  c2.frame_fragment = c2.frame;
  frame_move_omit(&c2.frame_fragment, c2.frame_fragment_omit);
  frame_warn_settings(c2.frame_fragment, o.ce.fragment, o.ce.mssfix, o.mtu_test);
  c2.frame_initial = c2.frame;
}

void do_init_buffers(tunnel_context* c) {
  instance_state& c2 = c->c2;
  auto* b = new context_buffers();
  b->aux = alloc_frame_buffer(c2.frame, true, 0);
  b->encrypt = alloc_frame_buffer(c2.frame, true, 0);
  b->decrypt = alloc_frame_buffer(c2.frame, true, 0);
  b->compress = alloc_frame_buffer(c2.frame, true, 0);
  b->decompress = alloc_frame_buffer(c2.frame, true, 0);
  if (c2.tls_multi) b->tls_out = alloc_frame_buffer(c2.frame, true, 0);
  c2.buffers = b;
  c2.buffers_owned = true;
}

// ---- --test-crypto --------------------------------------------------------------------------------

void do_test_crypto(const option_set& o) {
  auto* c = new tunnel_context();
  option_set_copy(&c->options, o);
  c->sig = process_signal_record();
  init_carried_state(c);
  do_init_crypto(c, 0);
  do_init_frame(c);
  crypto_self_test(c->c2.crypto_options, c->c2.frame);
  key_context_pair_free(&c->c1.static_key);
  pid_free(&c->c2.pid);
  option_set_uninit(&c->options);
  delete c;
}

}  // namespace kelmar
