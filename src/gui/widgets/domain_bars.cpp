#include "gui/widgets/domain_bars.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

#include "gui/style/palette.h"

namespace hw::gui {

namespace {

QColor token(const char* hex) { return QColor(QString::fromLatin1(hex)); }

// The whole part of length × part / whole, for counts of any size. The counts come from the
// service; a negative one is taken as none, and a part larger than the whole as the whole, so no
// bar ever reaches past its own end.
int scaled(int length, long long part, long long whole) {
  if (whole <= 0 || part <= 0 || length <= 0) return 0;
  part = std::min(part, whole);
  return static_cast<int>(static_cast<long double>(length) * static_cast<long double>(part) /
                          static_cast<long double>(whole));
}

}  // namespace

DomainBars::DomainBars(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("domainBars"));
  setMinimumHeight(ROW_H);
}

void DomainBars::setData(const std::vector<history::DomainRow>& rows) {
  rows_ = rows;
  const long long wanted = static_cast<long long>(ROW_H) * static_cast<long long>(rows_.size()) + 8;
  setMinimumHeight(static_cast<int>(std::clamp<long long>(wanted, ROW_H, QWIDGETSIZE_MAX)));
  update();
}

int DomainBars::label_width(int width) { return std::max(LABEL_MIN_WIDTH, static_cast<int>(LABEL_SHARE * width)); }

int DomainBars::bars_start(int width) { return label_width(width) + LABEL_GAP; }

int DomainBars::longest_bar(int width) {
  return std::max(BAR_MIN_LENGTH, width - bars_start(width) - COUNT_WIDTH - 10);
}

void DomainBars::paintEvent(QPaintEvent*) {
  if (rows_.empty()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Chart geometry stays left to right in every language; domain names are written that way too.
  p.setLayoutDirection(Qt::LeftToRight);
  const int w = width();
  const int label_w = label_width(w);
  const int start = bars_start(w);
  const int longest = longest_bar(w);
  long long busiest = 0;
  for (const auto& r : rows_) busiest = std::max(busiest, r.queries);
  if (busiest == 0) busiest = 1;

  const QColor label_colour = token(palette::TEXT_SECONDARY);
  const QColor count_colour = token(palette::TEXT_MUTED);
  const QColor refused_colour = token(palette::DANGER);
  const QFontMetrics fm = p.fontMetrics();
  constexpr Qt::Alignment LEFT_CENTRED = Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter;

  for (size_t i = 0; i < rows_.size(); ++i) {
    const auto& row = rows_[i];
    const int y = ROW_H * static_cast<int>(i) + 4;
    if (y > height()) break;  // rows below the visible area cost nothing

    // Both ends of a long name tell it apart (a subdomain prefix, the registrable domain).
    p.setPen(label_colour);
    const QString name = fm.elidedText(QString::fromStdString(row.domain), Qt::ElideMiddle, label_w);
    p.drawText(QRect(0, y, label_w, 16), LEFT_CENTRED, name);

    const int bar = scaled(longest, row.queries, busiest);
    const int bar_w = std::max(bar, MIN_PAINTED);
    QLinearGradient fill(start, 0, start + bar_w, 0);
    fill.setColorAt(0, token(palette::ACCENT));
    fill.setColorAt(1, token(palette::ACCENT_MUTED));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(start, y + 3, bar_w, BAR_HEIGHT), 3, 3);

    if (row.blocked > 0) {
      // The refused share, never less than a visible sliver: one refused lookup in a thousand
      // still shows.
      const int refused = scaled(bar, row.blocked, std::max<long long>(row.queries, 1));
      p.setBrush(refused_colour);
      p.drawRoundedRect(QRectF(start, y + 3, std::max(refused, MIN_PAINTED), BAR_HEIGHT), 3, 3);
    }

    p.setPen(count_colour);
    p.drawText(QRect(start + bar + 6, y, COUNT_WIDTH, 16), LEFT_CENTRED, QString::number(row.queries));
  }
}

}  // namespace hw::gui
