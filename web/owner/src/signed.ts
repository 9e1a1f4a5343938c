// Which salt each command was signed with, remembered in this browser: when the machine later
// reports another salt (its password was changed or cleared), a command still waiting would never
// verify, and the page says so. The salt is public; nothing secret is stored.
import { isStale } from "./signing";

const KEY = "hw.signedSalt";

function load(): Record<string, string> {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? "{}");
    return v && typeof v === "object" ? v : {};
  } catch {
    return {};
  }
}

export function rememberSalt(deviceId: number, commandId: number, salt: string): void {
  const all = load();
  all[`${deviceId}:${commandId}`] = salt;
  localStorage.setItem(KEY, JSON.stringify(all));
}

export function commandIsStale(deviceId: number, commandId: number, currentSalt: string | undefined): boolean {
  return isStale(load()[`${deviceId}:${commandId}`], currentSalt);
}
