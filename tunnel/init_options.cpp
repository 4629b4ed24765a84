// Instance set-up, the option steps: the connection profile in use, verbosity, the
// option warnings, and the local and expected remote options strings.
#include "tunnel/init.h"

#include "config/consistency.h"
#include "management/manage.h"
#include "tunnel/init_internal.h"

namespace kelmar {

namespace {

constexpr const char* kMitmHelpUrl = "http://kelmar.invalid/help/mitm";

// ---- connection profiles -------------------------------------------------------------------

// The console's say over the profile about to be used (remote, then proxy); false when
// the profile is skipped or a signal ended the wait.
bool mgmt_offer_profile(tunnel_context* c, int number) {
  option_set& o = c->options;
  if (mgmt_queries_remote() && !mgmt_query_remote(&o.ce, &o.alloc_arena, c->sig)) return false;
  if (mgmt_queries_proxy() && !mgmt_query_proxy(&o.ce, number, &o.alloc_arena, c->sig)) return false;
  return true;
}

}  // namespace

void next_connection_profile(tunnel_context* c) {
  option_set& o = c->options;
  connection_profile_list* l = o.profile_list;
  if (l && l->len > 0) {
    int wraps = 0;
    for (;;) {
      if (l->no_advance && l->current >= 0) {
        l->no_advance = false;
      } else if (++l->current >= l->len) {
        l->current = 0;
        ++l->n_cycles;
        if (++wraps >= 2) msg(msg_fatal, "No usable connection profiles are present");
      }
      o.ce = *l->array[l->current];
      if (!(o.ce.profile_flags & PROFILE_DISABLED)) {
        if (mgmt_queries_remote() || mgmt_queries_proxy()) {
          if (!mgmt_offer_profile(c, l->current + 1) && !c->sig->signal) continue;
        } else if (o.remote_address_hint && l->n_cycles == 0) {
          o.ce.remote = o.remote_address_hint;
        }
        break;
      }
    }
  } else {
    if (!o.ce.remote && o.remote_specs && o.remote_specs->len > 0) {
      // Without connection profiles the first --remote names the peer.
      const remote_spec& r = *o.remote_specs->array[0];
      o.ce.remote = r.host;
      if (r.port >= 0) o.ce.remote_port = r.port;
      if (r.proto >= 0) o.ce.proto = r.proto;
    }
    // The single remote is the only profile: skipped twice, nothing is left.
    if (mgmt_queries_remote() || mgmt_queries_proxy()) {
      const connection_profile first = o.ce;
      for (int tries = 0; !mgmt_offer_profile(c, 1) && !c->sig->signal; o.ce = first)
        if (++tries >= 2) msg(msg_fatal, "No usable connection profiles are present");
    }
  }
  if (o.pull && !o.ping_rec_timeout && proto_is_dgram(o.ce.proto)) {
    o.ping_rec_timeout = 120;
    o.ping_rec_timeout_action = 2;
  }
}

// ---- verbosity, warnings, options strings ----------------------------------------------------

void do_verbosity(tunnel_context* c, unsigned levels) {
  if (levels & 1) {
    set_check_status_levels(0x1000021, 0x46000089);
    const int verb = c->options.verbosity < 0 ? 0 : (c->options.verbosity > 15 ? 15 : c->options.verbosity);
    (void)set_debug_level(verb, true);
    (void)set_mute_cutoff(c->options.mute);
  }
  if (levels & 2) c->c2.log_rw = c->options.verbosity == 5;
}

void do_option_warnings(tunnel_context* c) {
  const option_set& o = c->options;
  const program_settings& ps = options_program_settings();
  if (o.ping_send_timeout && !o.ping_rec_timeout)
    msg(msg_warn, "WARNING: --ping should normally be used with --ping-restart or --ping-exit");
  if (o.username || o.groupname || o.chroot_dir) {
    if (!o.persist_tun)
      msg(msg_warn, "WARNING: you are using user/group/chroot/setcon without persist-tun -- this may cause restarts to fail");
    if (!o.persist_key && !o.pkcs11_id)
      msg(msg_warn, "WARNING: you are using user/group/chroot/setcon without persist-key -- this may cause restarts to fail");
  }
  if (o.chroot_dir && !(o.username && o.groupname))
    msg(msg_warn, "WARNING: you are using chroot without specifying user and group -- this may cause the chroot jail to be insecure");
  if (o.pull && o.ifconfig_local && c->first_time)
    msg(msg_warn, "WARNING: using --pull/--client and --ifconfig together is probably not what you want");
  if (o.server_bridge_defined || o.server_bridge_dhcp_proxy)
    msg(msg_warn, "NOTE: when bridging your LAN adapter with the TAP adapter, note that the new bridge adapter will often take on its own IP address that is different from what the LAN adapter was previously set to");
  if (o.mode == 1) {
    if (o.duplicate_cn && o.client_config_dir)
      msg(msg_warn, "WARNING: using --duplicate-cn and --client-config-dir together is probably not what you want");
    if (o.duplicate_cn && o.ifconfig_pool_persist_filename)
      msg(msg_warn, "WARNING: --ifconfig-pool-persist will not work with --duplicate-cn");
    if (!o.keepalive_ping || !o.keepalive_timeout)
      msg(msg_warn, "WARNING: --keepalive option is missing from server config");
  }
  if (!o.replay)
    msg(msg_warn, "WARNING: You have disabled Replay Protection (--no-replay) which may make KELMAR less secure");
  if (!o.use_iv)
    msg(msg_warn, "WARNING: You have disabled Crypto IVs (--no-iv) which may make KELMAR less secure");
  if (o.tls_client && !o.tls_verify && !o.verify_x509_name && o.ns_cert_type != 1 && !o.remote_cert_eku)
    msg(msg_warn, "WARNING: No server certificate verification method has been enabled.  See %s for more info.",
        kMitmHelpUrl);
  if (o.script_configured) {
    if (ps.script_security >= 3)
      msg(msg_warn, "WARNING: the current --script-security setting may allow passwords to be passed to scripts via environmental variables");
    else if (ps.script_security == 2)
      msg(msg_warn, "NOTE: the current --script-security setting may allow this configuration to call user-defined scripts");
    else
      msg(msg_warn, "NOTE: starting with KELMAR 2.1, '--script-security 2' or higher is required to call user-defined scripts or executables");
  }
}

std::string instance_options_string(const option_set& o, const frame_layout& frame, const virt_adapter* tt,
                                    bool expected) {
  std::string ifconfig;
  if (tt) {
    ifconfig = adapter_options_string(tt, expected, o.ifconfig_nowarn);
  } else {
    tun_init_params p = tun_params_from_options(o);
    p.strict_warnings = false;
    virt_adapter* tmp = init_tun(p);
    ifconfig = adapter_options_string(tmp, expected, o.ifconfig_nowarn);
    adapter_close(tmp);
  }
  return consistency_string(o, frame, adapter_dev_type_string(adapter_dev_type(o.dev, o.dev_type)), ifconfig,
                            expected);
}

void do_init_options_strings(tunnel_context* c) {
  instance_state& c2 = c->c2;
  const std::string local = instance_options_string(c->options, c2.frame, c->c1.tuntap, false);
  const std::string remote = instance_options_string(c->options, c2.frame, c->c1.tuntap, true);
  c2.options_string_local = string_alloc(local.c_str(), &c2.gc);
  c2.options_string_remote = string_alloc(remote.c_str(), &c2.gc);
  if (c2.tls_multi) tls_peer_set_option_strings(c2.tls_multi, c2.options_string_local, c2.options_string_remote);
  msg(4 | mute_category(51), "Local Options String: '%s'", c2.options_string_local);
  msg(4 | mute_category(51), "Expected Remote Options String: '%s'", c2.options_string_remote);
  if (msg_test(4 | mute_category(62))) {
    arena a = arena_new();
    for (const std::string* s : {&local, &remote}) {
      buffer b = buf_on_memory(const_cast<char*>(s->c_str()), s->size());
      const std::string hash = std::string(md5_hex(b, &a)).substr(0, 8);
      msg(4 | mute_category(62), "%s Options hash (VER=%s): '%s'", s == &local ? "Local" : "Expected Remote",
          consistency_version(s->c_str()).c_str(), hash.c_str());
    }
    arena_free(&a);
  }
  // With TLS both strings go to the TLS state.
}

}  // namespace kelmar
