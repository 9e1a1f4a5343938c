// What a machine answered about a command, in the owner's words. The machine's reasons are fixed
// texts; anything else it sends is shown as it came, as text.

export interface CommandLike {
  action?: string;
  state?: string;
  result?: string | null;
  note?: string | null;
}

const RESULT_KEYS: Record<string, string> = {
  ok: "result_ok",
  "rejected: bad signature": "result_bad_signature",
  "rejected: expired": "result_expired",
  "rejected: exceeds caps": "result_exceeds_caps",
  "rejected: replayed nonce": "result_replayed",
  "rejected: remote unlock disabled on this device": "result_unlock_disabled",
  "rejected: unknown action": "result_unknown_action",
};

// The message key for a machine's result, or null when the text is not one of the fixed ones
// (an "error: …" carries the machine's own words, which the page shows verbatim).
export function resultKey(result: string | null | undefined): string | null {
  if (!result) return null;
  return RESULT_KEYS[result] ?? (result.startsWith("error: ") ? "result_error" : null);
}

export const STATES = ["held", "queued", "delivered", "applied", "rejected", "failed", "expired", "cancelled"];

export function isCancellable(state: string | undefined): boolean {
  return state === "queued" || state === "held" || state === "delivered";
}

// A command that can be sent once more: one that ended without being applied.
export function isResendable(cmd: CommandLike): boolean {
  return cmd.state === "expired" || cmd.state === "failed" || cmd.state === "cancelled" || cmd.state === "rejected";
}
