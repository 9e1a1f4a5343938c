// Failures in the owner's words.
import { ApiError } from "./api";
import { t } from "./i18n";
import { SigningError } from "./signing";

const API_KEYS: Record<string, string> = {
  invalid_credentials: "err_credentials",
  not_signed_in: "err_signed_out",
  csrf_failed: "err_csrf",
  signup_disabled: "err_signup_disabled",
  not_found: "err_not_found",
  conflict: "err_conflict",
  rate_limited: "err_rate_limited",
  payload_too_large: "err_too_large",
  bad_request: "err_bad_request",
  internal_error: "err_server",
  unavailable: "err_server",
  network: "err_network",
};

export function errorText(e: unknown): string {
  if (e instanceof ApiError) {
    if (e.code === "rate_limited" && e.retryAfter) return t("err_rate_limited_wait", { seconds: e.retryAfter });
    const key = API_KEYS[e.code];
    if (key) return t(key);
    if (e.status >= 500) return t("err_server");
    return t("err_other", { code: e.code });
  }
  if (e instanceof SigningError) {
    if (e.code === "insecure_context") return t("insecure_context");
    if (e.code === "not_integer") return t("err_not_integer");
    return t("err_signing", { reason: e.message });
  }
  return t("err_other", { code: String(e) });
}
