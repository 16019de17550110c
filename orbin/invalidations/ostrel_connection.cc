/*
 * Builds the push services' requests and hands them to the host's HTTP client, each with a
 * delegate that turns the reply into a callback. Initialize runs up to two requests in a chain: a
 * checkin when the credentials are not usable, then a registration that yields the token. Connect
 * and Ack then send those credentials in their headers, and PurgeAuthData reuses the registration
 * request with a delete field. All requests leave through Send, which ties them to the
 * connection's liveness token, because the host may answer after the connection is destroyed.
 * Credentials and tokens are held for log masking before a request carries them.
 */
#include "orbin/invalidations/ostrel_connection.h"

#include <atomic>
#include <utility>

#include "absl/strings/str_cat.h"
#include "orbin/instrumentation/logging.h"
#include "orbin/instrumentation/secret_values.h"
#include "orbin/invalidations/brasmo_http_status.h"
#include "orbin/invalidations/ostrel_delegates.h"
#include "orbin/invalidations/push_request_delegate.h"
#include "orbin/invalidations/url_builder.h"
#include "orbin/util/liveness.h"
#include "orbin/util/wall_clock.h"
#include "varnel/brasmo/ostrel/connection/v1alpha1/connection_api.pb.h"

namespace orbin {
namespace invalidations {
namespace internal {
namespace {

using vessa::lx::Status;

constexpr char kCheckinBody[] = "{'checkin': {}, 'version': 3}";

std::string JoinPath(const std::string& base, const std::string& path) {
  return UrlBuilder(base).AppendPath(path).url();
}

class OstrelConnection : public TellanImplementation {
 public:
  OstrelConnection(const std::string& web_api_key, const std::string& app_identifier,
                   const std::string& authorized_entity,
                   const std::string& connection_base_uri,
                   const std::string& checkin_base_uri,
                   const std::string& registration_base_uri, absl::Duration token_ttl,
                   absl::Duration connection_max_idle, NetworkDelegate* network_delegate,
                   MetricsDelegate* metrics_delegate, HttpClient* http_client,
                   TaskExecutor* task_executor, Steps* steps)
      : web_api_key_(web_api_key),
        app_identifier_(app_identifier),
        authorized_entity_(authorized_entity),
        connection_base_uri_(connection_base_uri),
        checkin_base_uri_(checkin_base_uri),
        registration_base_uri_(registration_base_uri),
        token_ttl_(token_ttl),
        connection_max_idle_(connection_max_idle),
        network_delegate_(network_delegate),
        metrics_delegate_(metrics_delegate),
        http_client_(http_client),
        task_executor_(task_executor),
        steps_(steps),
        web_api_key_masked_(SecretValues::Add(web_api_key)) {}

  // Needs usable credentials, a token and time left on it. The end is exclusive: a token created
  // at 1700000000000 ms with a lifetime of one hour is reusable up to 1700003599999 ms and refused
  // at 1700003600000 ms.
  bool CanReuseAuthData(const TellanAuthData& auth_data) override {
    if (!HasUsableCredentials(auth_data.credentials) || auth_data.token.value().empty()) {
      return false;
    }
    // absl::Time arithmetic saturates, so an infinite lifetime never ends.
    const absl::Time expiry =
        absl::FromUnixMillis(auth_data.token.creation_time_ms()) + token_ttl_;
    return WallClockNow() < expiry;
  }

  void Initialize(const TellanAuthData& partial_auth_data, AuthDataCallback callback) override {
    // The assertion only reports. Called with data that could have been reused, Initialize still
    // goes on and registers again.
    ORBIN_ASSERT(metrics_delegate_, 0xAD2198AFu, !CanReuseAuthData(partial_auth_data));
    HoldSecretsOf(partial_auth_data);
    // Every path registers, with the credentials it has, and reports them
    // with whatever token the registration gave.
    // The checkin reply may come after the connection is gone.
    auto register_credentials = IfAlive(liveness_.watch(), [this, callback](
                                            const orbin::TellanCredentials& credentials) {
      // Credentials fresh from a checkin are not held yet, and Register is about to put them into
      // a header and a body.
      HoldSecretsOf(credentials);
      Register(credentials, /*delete_registration=*/false,
               [this, alive = liveness_.watch(), callback, credentials](
                   Status status, const orbin::TellanToken& token) {
                 // Only secrets_ belongs to the connection here, so only this line needs the
                 // check. The lines after it work on captured copies.
                 if (alive) secrets_.Hold(token.value());
                 TellanAuthData auth_data;
                 auth_data.credentials = credentials;
                 auth_data.token = token;
                 callback(status, auth_data);
               });
    });
    // Stored credentials spare the checkin even when their token has expired or is missing; only
    // the registration is repeated.
    if (HasUsableCredentials(partial_auth_data.credentials)) {
      ORBIN_LOG(kInfo) << "OstrelConnection checkin credentials already set.";
      register_credentials(partial_auth_data.credentials);
      return;
    }
    RequestContext request;
    request.http_method = HttpMethod::POST;
    request.url = JoinPath(checkin_base_uri_, "/checkin");
    request.has_body_data_sender = true;
    // sizeof counts the terminating NUL of the literal, which is not sent: 30 - 1 = 29 bytes.
    request.request_body_size = sizeof(kCheckinBody) - 1;
    request.headers = {{"Content-Type", "application/json"}};
    // Captures no `this`: what touches the connection sits in register_credentials, which is
    // guarded by the liveness watch.
    auto on_checkin = [callback, register_credentials](
                          Status status, const orbin::TellanCredentials& credentials) {
      if (status != vessa::lx::SUCCESS) {
        ORBIN_LOG(kError) << "OstrelConnection checkin failure: " << StatusLogName(status);
        // A failed checkin ends the chain with empty auth data, so the caller gets no half-filled
        // credentials to store.
        callback(status, TellanAuthData());
        return;
      }
      ORBIN_LOG(kInfo) << "OstrelConnection checkin success.";
      register_credentials(credentials);
    };
    Send(std::move(request),
         std::make_unique<CheckinDelegate>(network_delegate_, kCheckinBody, std::move(on_checkin)));
  }

  // Opens the long-lived stream and returns the flag that cancels it. The same flag goes to the
  // delegate, which can thus end the stream from its side too, for instance when too many bytes
  // are pending.
  HttpDelegate::CancelFlag Connect(const TellanAuthData& auth_data, StatusCallback on_connected,
                                   MessageCallback on_message, DrainCallback on_drain,
                                   StatusCallback on_error) override {
    ORBIN_ASSERT(metrics_delegate_, 0x70754BCu, CanReuseAuthData(auth_data));
    HoldSecretsOf(auth_data);
    RequestContext request;
    request.http_method = HttpMethod::GET;
    request.url = JoinPath(connection_base_uri_, "/v1alpha1:connectDownstream");
    // The stream is meant to stay open between messages, so the ordinary request timeout is
    // switched off and the permitted idle time bounds it instead.
    request.use_request_timeout = false;
    request.max_idle = connection_max_idle_;
    request.headers = ConnectionHeaders(auth_data);
    // Created before Send because the delegate takes its copy there, and the delegate itself is
    // moved away with the request.
    HttpDelegate::CancelFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
    Send(std::move(request),
         std::make_unique<ConnectDelegate>(cancel_flag, network_delegate_, metrics_delegate_,
                                           std::move(on_connected), std::move(on_message),
                                           std::move(on_drain), std::move(on_error)));
    return cancel_flag;
  }

  void Ack(const TellanAuthData& auth_data, const std::string& message_id,
           StatusCallback callback) override {
    ORBIN_ASSERT(metrics_delegate_, 0x505E66E8u, CanReuseAuthData(auth_data));
    HoldSecretsOf(auth_data);
    varnel::brasmo::ostrel::connection::v1alpha1::AckRequest ack_request;
    ack_request.mutable_ack()->set_message_id(message_id);
    std::string body;
    // The partial form serializes without checking for required fields. For the id "msg-7" the
    // body comes to 9 bytes.
    ack_request.SerializePartialToString(&body);
    RequestContext request;
    request.http_method = HttpMethod::POST;
    request.url = JoinPath(connection_base_uri_, "/v1alpha1:ack");
    request.has_body_data_sender = true;
    // The size has to be read before the body is moved into the delegate below; afterwards the
    // string's content is unspecified.
    request.request_body_size = static_cast<int64_t>(body.size());
    request.headers = ConnectionHeaders(auth_data);
    Send(std::move(request),
         std::make_unique<AckDelegate>(network_delegate_, std::move(body), network_delegate_,
                                       metrics_delegate_, std::move(callback)));
  }

  // Unregisters the device on the service. Without usable credentials there is nothing to
  // unregister, so it reports SUCCESS from within the call and sends nothing. Otherwise the status
  // is that of the registration reply rules, which want a "token=" reply here as well; the token
  // itself is dropped.
  void PurgeAuthData(const TellanAuthData& auth_data, StatusCallback callback) override {
    HoldSecretsOf(auth_data);
    if (!HasUsableCredentials(auth_data.credentials)) {
      callback(vessa::lx::SUCCESS);
      return;
    }
    Register(auth_data.credentials, /*delete_registration=*/true,
             [callback](Status status, const orbin::TellanToken& /*token*/) { callback(status); });
  }

 private:
  // What the road holds of a device is masked in every log line while the
  // connection lives: a host's text (an exception from Execute) may quote
  // a request's headers or a reply in any shape.
  void HoldSecretsOf(const orbin::TellanCredentials& credentials) {
    secrets_.Hold(credentials.client_id());
    secrets_.Hold(credentials.security_token());
  }
  void HoldSecretsOf(const TellanAuthData& auth_data) {
    HoldSecretsOf(auth_data.credentials);
    secrets_.Hold(auth_data.token.value());
  }

  // Hands the request to the host, tied to this connection: the host may
  // still hold it when the connection and the host objects are gone.
  void Send(RequestContext request, std::unique_ptr<PushRequestDelegate> delegate) {
    // Without `steps` the kNativeRaises classifier is used. The classifier is asked for at each
    // send and not kept from construction, so a value set later still takes effect.
    SendRequest(http_client_, std::move(request), std::move(delegate), liveness_.watch(),
                task_executor_,
                steps_ != nullptr ? steps_->raise_classifier() : Steps::kNativeRaises, steps_);
  }

  // Shared by Connect and Ack. With the credentials cid, sec and ver the Authorization value reads
  // "checkin cid:sec ver"; the registration request uses a different scheme and builds its own.
  std::vector<std::pair<std::string, std::string>> ConnectionHeaders(
      const TellanAuthData& auth_data) const {
    return {{"X-Varn-Api-Key", web_api_key_},
            {"Authorization", CheckinAuthorization(auth_data.credentials)},
            {"Content-Type", "application/x-protobuf"}};
  }

  // Registers the device, or unregisters it when `delete_registration`.
  void Register(const orbin::TellanCredentials& credentials, bool delete_registration,
                TokenCallback callback) {
    // Every value is form-encoded: one from the server holding "&" or "="
    // must not add fields of its own.
    UrlBuilder form((std::string()));
    // The first field starts with "&" as well, so the body reads "&device=cid&info=ver&app=...". A
    // client id such as "c&delete=1" goes out as "c%26delete%3d1" and stays one value.
    form.Append("&device=").AppendQueryValue(credentials.client_id());
    form.Append("&info=").AppendQueryValue(credentials.version_info());
    form.Append("&app=").AppendQueryValue(app_identifier_);
    form.Append("&sender=").AppendQueryValue(authorized_entity_);
    form.Append("&X-scope=*");
    if (delete_registration) form.Append("&delete=1");
    std::string body = std::move(form).url();

    RequestContext request;
    request.http_method = HttpMethod::POST;
    request.url = JoinPath(registration_base_uri_, "/register");
    // Unlike in the form, the credentials stand here unencoded, so they must be ones a header can
    // carry. Callers pass stored credentials only after HasUsableCredentials, and a checkin reply
    // with control bytes in them is refused.
    request.headers = {
        {"Authorization",
         absl::StrCat("Corvauth ", credentials.client_id(), ":", credentials.security_token())},
        {"Content-Type", "application/x-www-form-urlencoded"}};
    request.has_body_data_sender = true;
    // As in Ack, the size is taken before the body is moved into the delegate.
    request.request_body_size = static_cast<int64_t>(body.size());
    Send(std::move(request), std::make_unique<RegisterDelegate>(network_delegate_, std::move(body),
                                                                std::move(callback)));
  }

  const std::string web_api_key_;
  const std::string app_identifier_;
  const std::string authorized_entity_;
  const std::string connection_base_uri_;
  const std::string checkin_base_uri_;
  const std::string registration_base_uri_;
  const absl::Duration token_ttl_;
  const absl::Duration connection_max_idle_;
  NetworkDelegate* const network_delegate_;
  MetricsDelegate* const metrics_delegate_;
  HttpClient* const http_client_;
  TaskExecutor* const task_executor_;
  Steps* const steps_;
  // Keeps the API key registered for masking as long as the connection exists; the member has no
  // other use.
  const SecretValues::Registration web_api_key_masked_;
  // Declared before liveness_, and members are destroyed in reverse order, so the token goes first
  // and the secrets after it.
  HeldSecrets secrets_;
  // Checked by work that the host may still run after the connection is gone.
  LivenessToken liveness_;
};

}  // namespace

// The only way to get the class, which is local to this file. The pointers are stored as given, so
// the delegates, the client and the executor have to stay valid while the connection uses them.
std::unique_ptr<TellanImplementation> CreateOstrelConnection(
    const std::string& web_api_key, const std::string& app_identifier,
    const std::string& authorized_entity, const std::string& connection_base_uri,
    const std::string& checkin_base_uri, const std::string& registration_base_uri,
    absl::Duration token_ttl, absl::Duration connection_max_idle,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    HttpClient* http_client, TaskExecutor* task_executor, Steps* steps) {
  return std::make_unique<OstrelConnection>(
      web_api_key, app_identifier, authorized_entity, connection_base_uri, checkin_base_uri,
      registration_base_uri, token_ttl, connection_max_idle, network_delegate,
      metrics_delegate, http_client, task_executor, steps);
}

}  // namespace internal
}  // namespace invalidations
}  // namespace orbin
