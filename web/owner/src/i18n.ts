// The page's texts in the product's nine languages, chosen from the browser's languages unless the
// owner picked one; Arabic reads right to left.
import ar from "./i18n/ar.json";
import de from "./i18n/de.json";
import en from "./i18n/en.json";
import es from "./i18n/es.json";
import fr from "./i18n/fr.json";
import id from "./i18n/id.json";
import ja from "./i18n/ja.json";
import pt from "./i18n/pt.json";
import zh from "./i18n/zh.json";

export type Table = Record<string, string>;
export const TABLES: Record<string, Table> = { en, ar, de, es, fr, id, ja, pt, zh };
export const LANGUAGES: { code: string; name: string }[] = [
  { code: "en", name: "English" },
  { code: "ar", name: "العربية" },
  { code: "de", name: "Deutsch" },
  { code: "es", name: "Español" },
  { code: "fr", name: "Français" },
  { code: "id", name: "Bahasa Indonesia" },
  { code: "ja", name: "日本語" },
  { code: "pt", name: "Português" },
  { code: "zh", name: "中文" },
];
const RTL = new Set(["ar"]);

// The first of the browser's languages the page has, by its primary subtag ("pt-BR" is "pt").
export function pickLanguage(preferred: readonly string[], stored: string | null): string {
  if (stored && TABLES[stored]) return stored;
  for (const tag of preferred) {
    const primary = tag.toLowerCase().split("-")[0];
    if (TABLES[primary]) return primary;
  }
  return "en";
}

export function isRtl(lang: string): boolean {
  return RTL.has(lang);
}

let current = "en";

export function setLanguage(lang: string): void {
  current = TABLES[lang] ? lang : "en";
}

export function language(): string {
  return current;
}

// The text of a key in the current language ({name} filled in), English where a table lacks it.
export function t(key: string, values: Record<string, string | number> = {}, lang: string = current): string {
  const text = TABLES[lang]?.[key] ?? TABLES.en[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const v = values[name];
    if (v === undefined) return whole;
    return typeof v === "number" ? new Intl.NumberFormat(lang).format(v) : v;
  });
}

// Placeholders of a text, for checking that a translation keeps them all.
export function placeholders(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}
