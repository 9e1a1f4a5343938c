// Whether a waiting signed command can still verify. The server marks it (`stale`) from the salt
// the page sent with it, so every browser sees the mark. Commands queued before the server kept
// salts have none; for those, what an earlier version of this page remembered in this browser
// (hw.signedSalt: command to salt, public data) is still read.
import { Command } from "./api";
import { commandStale } from "./signing";

const KEY = "hw.signedSalt";

function load(): Record<string, string> {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? "{}");
    return v && typeof v === "object" ? v : {};
  } catch {
    return {};
  }
}

export function commandIsStale(deviceId: number, cmd: Command, currentSalt: string | undefined): boolean {
  const remembered = load()[`${deviceId}:${cmd.id}`];
  return commandStale(cmd, typeof remembered === "string" ? remembered : undefined, currentSalt);
}
