#pragma once
// Every reply error and log line of the control channel, in one place: the tray shows the errors
// as they are, and tests and peers match the texts exactly.
namespace hw::control::control_text {

// Reply errors.
inline constexpr const char* BAD_REQUEST = "bad request";
inline constexpr const char* EMPTY_PASSWORD = "empty password";
inline constexpr const char* NO_PASSWORD = "no password set; run 'set-password' as admin first";
inline constexpr const char* INVALID_PASSWORD = "invalid password";
inline constexpr const char* TOO_MANY_ATTEMPTS = "too many password attempts; try again shortly";
inline constexpr const char* UNKNOWN_ACTION = "unknown action: {}";
inline constexpr const char* MISSING_CONFIG = "missing config";
inline constexpr const char* MISSING_PROFILE = "missing profile: {}";
inline constexpr const char* MISSING_KEY = "missing {}.{}";
inline constexpr const char* INVALID_NUMBER = "invalid {}.{}: {}";
inline constexpr const char* BLOCKLIST_NOT_LIST = "DNS_BLOCKLIST must be a list";
inline constexpr const char* ENTRY_NOT_STRING = "invalid entry (not a string): {}";
inline constexpr const char* INVALID_PATTERN = "invalid pattern {}: {}";
inline constexpr const char* FLAG_NOT_BOOL = "{} must be a boolean";
inline constexpr const char* NOT_LINKED = "not linked";
inline constexpr const char* BAD_REPORTER_TOKEN = "bad reporter token";
inline constexpr const char* MISSING_DATE_OR_ROWS = "missing date or rows";
inline constexpr const char* DATE_OUTSIDE_WINDOW = "date outside the reporting window";
inline constexpr const char* MISSING_TOKEN_OR_ID = "missing token or device_id";
inline constexpr const char* NON_TLS = "refusing a non-TLS endpoint";
inline constexpr const char* NO_SERVER = "no Hourwarden Cloud server address";
inline constexpr const char* SERVICE_STARTING = "service is starting";

// Client side.
inline constexpr const char* EMPTY_RESPONSE = "empty response";
inline constexpr const char* NOT_REACHABLE = "service not reachable (is it running?): {}";
inline constexpr const char* PORT_HELD = "the control port is held by another program";
inline constexpr const char* PORT_HELD_PID = "the control port is held by another program (pid {})";
// The reply's `error_key` for a refused listener: the tray shows its own translation of it.
inline constexpr const char* PORT_HELD_KEY = "control_port_held";

// Log lines.
inline constexpr const char* LISTENING = "Control server listening on {}:{}";
inline constexpr const char* START_FAILED = "Control server failed to start: {}";
inline constexpr const char* PORT_HELD_LOG = "Control port {}:{} is held by {}; retrying every {} s";
inline constexpr const char* PASSWORD_SET_BOOTSTRAP = "Control password set (bootstrap)";
inline constexpr const char* DNS_COUNTS_CLEARED = "DNS domain counts cleared";
inline constexpr const char* ENFORCEMENT_STARTED = "Enforcement started from setup";
// Refused app usage reports, once per change: the count, the local time of the first, the reason.
inline constexpr const char* REFUSED_REPORTS = "{} reports refused since {}: {}";
inline constexpr const char* REFUSED_BAD_TOKEN = "invalid reporter token";
inline constexpr const char* REFUSED_NOT_LINKED = "not linked";
inline constexpr const char* LINKED = "Linked to Hourwarden Cloud as device {}";
inline constexpr const char* UNLINKED = "Unlinked from Hourwarden Cloud";
// Standard error, for a request the handler could not answer.
inline constexpr const char* HANDLER_FAILED = "Control request failed: {}";

}  // namespace hw::control::control_text
