#pragma once
// A stand-in for the cloud service: plain HTTP/1.1 on 127.0.0.1 on a port chosen at run time,
// served from a thread of its own. It speaks the pairing and sync calls, records what it
// receives, and answers with what the test scripts: commands, refusals, or a reply held back to
// show a cloud that hangs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_text.h"

namespace hw::test {

using Json = hw::json::Json;

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string target;                         // path as sent (with any query)
  std::string version;                        // "HTTP/1.1"
  std::map<std::string, std::string> headers;  // names in lower case; repeated names joined by ", "
  std::vector<std::pair<std::string, std::string>> header_lines;  // as sent, in order
  std::string body;                           // the exact bytes
  Json json;                                  // the body parsed; null when it is not JSON
  bool authorized = false;                    // /api/v1/sync only: the bearer token matched

  std::string header(const std::string& lower_name) const;  // "" when absent
};

// A reply the test puts in front of the next request, on any path.
struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (Location, ...)
  bool drop = false;  // close the connection without any reply (a reply lost after sending)
};

class FakeCloud {
 public:
  FakeCloud();   // listening before it returns
  ~FakeCloud();  // stops promptly, held replies included
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:{port}"
  std::uint16_t port() const;

  // --- pairing -------------------------------------------------------------------------------
  // POST /api/v1/pairings answers {device_code, user_code, verification_uri, ...}; POST
  // /api/v1/pairings/token answers 400 {"error": {"code": "authorization_pending"}} until the
  // test approves, then {token, device: {id, name}} once (later polls: 400 "expired_token").
  // approve() also makes `token` the bearer token /api/v1/sync accepts.
  void approve(const std::string& token, long long device_id, const std::string& name);
  // Every later poll is refused with 400 and this code (e.g. "access_denied").
  void deny(const std::string& code);
  // Every pairing started so far is past its 900 s: its polls answer 400 "expired_token".
  void expire_pairings();
  std::string last_device_code() const;  // "" before any pairing started
  std::string last_user_code() const;

  // --- sync ----------------------------------------------------------------------------------
  // The bearer token /api/v1/sync accepts; others get 401 {"error": {"code": "invalid_token"}}.
  void accept_token(const std::string& token);
  // A command ({id, action, nonce, expires_at, payload[, mac]}) sent with every sync, as the real
  // server does, until a sync acknowledges its id or it expires.
  void queue_command(const Json& command);
  // The body of the next successful sync reply (else {"commands": [...], "server_time": T}).
  void queue_sync_reply(const Json& reply);
  // Answer the next request (any path) with this instead of the normal reply.
  void queue_reply(ScriptedReply reply);
  // Shorthands: a JSON error {"error": {"code": code}}; an HTML page; a redirect to `location`.
  void queue_status(int status, const std::optional<std::string>& code = {});
  void queue_html(int status, const std::string& html);
  void queue_redirect(int status, const std::string& location);
  // The next request is read whole, then its connection is closed without a reply.
  void queue_drop();
  // Every reply waits this long before it is written (0: no hold); a stop ends the wait.
  void hold_replies(std::chrono::milliseconds hold);

  // --- what was received ---------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;  // every request, in order of arrival
  std::vector<RecordedRequest> syncs() const;     // those to /api/v1/sync, authorized or not
  // Waits until at least n syncs were received; false on time-out.
  bool wait_for_syncs(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far (a client that refused to connect leaves this unchanged).
  size_t connections() const;

  struct Impl;  // the server's insides, named here only for its connection handlers

 private:
  std::unique_ptr<Impl> impl_;
};

// A set_policy (or other) command signed the way the owner's browser does it: the key is
// PBKDF2-HMAC-SHA256 of the control password with the published salt (hex) and round count,
// the mac the lowercase hex HMAC-SHA256 of the canonical form. Returns
// {id, action, nonce, expires_at, payload, mac}.
Json sign_command(const std::string& password, const std::string& salt_hex, int iterations,
                  long long device_id, const Json& id, const std::string& action,
                  const std::string& nonce, long long expires_at, const Json& payload);
Json sign_set_policy(const std::string& password, const std::string& salt_hex, int iterations,
                     long long device_id, const std::string& nonce, long long expires_at,
                     const Json& payload, const Json& id = 1);

}  // namespace hw::test
