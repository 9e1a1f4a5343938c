#pragma once
// The card panel the tabs group their contents in.
class QFrame;

namespace hw::gui {

// A frame named "card": SURFACE background, 1-pixel BORDER border, the given corner radius. The
// rule is scoped to the object name, so the labels inside (labels are frames too) draw no border.
QFrame* _card(int radius = 8);

}  // namespace hw::gui
