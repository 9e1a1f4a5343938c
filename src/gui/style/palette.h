#pragma once
// The product palette: every colour the tray draws, in the stylesheet, in inline styles and in
// painted charts, is one of these tokens. Screens never write a colour value of their own.
#include <string>

namespace hw::gui::palette {

// Colours (CSS hex).
inline constexpr const char* GROUND = "#09090b";
inline constexpr const char* SURFACE = "#141416";
inline constexpr const char* SURFACE_ALT = "#0c0c0e";
inline constexpr const char* SURFACE_HOVER = "#1c1c20";
inline constexpr const char* TEXT_PRIMARY = "#f4f4f5";
inline constexpr const char* TEXT_SECONDARY = "#a1a1aa";
inline constexpr const char* TEXT_MUTED = "#71717a";
inline constexpr const char* ACCENT = "#6366f1";
inline constexpr const char* ACCENT_HOVER = "#7c7ff5";
inline constexpr const char* ACCENT_MUTED = "#a855f7";
inline constexpr const char* SUCCESS = "#10b981";
inline constexpr const char* WARNING = "#f59e0b";
inline constexpr const char* DANGER = "#ef4444";
inline constexpr const char* COFFEE = "#ffdd00";
inline constexpr const char* BORDER = "#26262b";
inline constexpr const char* BORDER_HOVER = "#4b4de0";

// Fonts (stylesheet family lists).
inline constexpr const char* FONT_SANS = "Outfit, Segoe UI, Helvetica Neue, sans-serif";
inline constexpr const char* FONT_MONO = "JetBrains Mono, Consolas, Menlo, monospace";

// Corner radii (stylesheet lengths).
inline constexpr const char* RADIUS_SM = "6px";
inline constexpr const char* RADIUS_MD = "12px";
inline constexpr const char* RADIUS_LG = "20px";
inline constexpr const char* RADIUS_PILL = "999px";

// The one non-palette colour word a screen may use: a label that must not paint a background.
inline constexpr const char* TRANSPARENT = "transparent";

// The brand blend, ACCENT into ACCENT_MUTED, from the top-left to the bottom-right corner.
inline std::string brand_gradient() {
  return std::string("qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 ") + ACCENT + ", stop:1 " + ACCENT_MUTED + ")";
}
// The same blend starting from ACCENT_HOVER, for hovered brand buttons.
inline std::string brand_hover_gradient() {
  return std::string("qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 ") + ACCENT_HOVER + ", stop:1 " + ACCENT_MUTED +
         ")";
}
// The brand blend in another direction: (x2, y2) is the end point, (0, 0) the start.
inline std::string brand_gradient_towards(int x2, int y2) {
  return "qlineargradient(x1:0,y1:0,x2:" + std::to_string(x2) + ",y2:" + std::to_string(y2) + ",stop:0 " + ACCENT +
         ",stop:1 " + ACCENT_MUTED + ")";
}

}  // namespace hw::gui::palette
