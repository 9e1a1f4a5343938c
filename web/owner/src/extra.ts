// Extra time that goes away by itself: the raised policy now and the restore of the present one
// at the machine's next local midnight, both built from the rules the machine last reported.
import { CapProblem, policyProblem } from "./caps";
import { nextLocalMidnight, localDate, profileForDate } from "./time";

export interface ExtraTimePlan {
  raise: Record<string, unknown>;
  restore: Record<string, unknown>;
  profile: "weekday" | "weekend";
  from: number;
  to: number;
  midnight: number;
}

// How long the server may hold the restore for a machine that is switched off at midnight.
export const RESTORE_LIFETIME = 7 * 86400;

function profilesOf(policy: any): Record<string, unknown> {
  return { weekday: policy?.weekday, weekend: policy?.weekend };
}

export function planExtraTime(policy: any, zone: string, hours: number, nowSeconds: number): ExtraTimePlan | CapProblem {
  if (![1, 2, 3].includes(hours)) return { key: "extra_bad_hours" };
  const restore = structuredClone(profilesOf(policy));
  // The restore is itself a remote policy: rules the machine could not take from afar (a limit
  // under an hour, a fraction, a longer block window) cannot be put back, so no raise is sent.
  const problem = policyProblem(restore);
  if (problem) return { key: "extra_restore_impossible", values: { ...(problem.values ?? {}), reason: problem.key } };
  const today = localDate(zone, nowSeconds);
  const which = profileForDate(today);
  const raise = structuredClone(restore);
  const profile = raise[which] as Record<string, unknown>;
  const from = profile.DAILY_LIMIT_HOURS as number;
  profile.DAILY_LIMIT_HOURS = from + hours;
  return { raise, restore, profile: which, from, to: from + hours, midnight: nextLocalMidnight(zone, nowSeconds) };
}

export function isProblem(x: ExtraTimePlan | CapProblem): x is CapProblem {
  return (x as CapProblem).key !== undefined;
}
