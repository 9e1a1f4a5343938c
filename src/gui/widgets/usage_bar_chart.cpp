#include "gui/widgets/usage_bar_chart.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <utility>

#include "gui/style/palette.h"

namespace hw::gui {

namespace {

QColor token(const char* hex) { return QColor(QString::fromLatin1(hex)); }

constexpr int BAR_GAP = 6;
constexpr int MIN_BAR_WIDTH = 4;
constexpr int MIN_BAR_HEIGHT = 2;
constexpr qreal BAR_RADIUS = 3;
constexpr int LABEL_POINT_SIZE = 8;
constexpr int LABEL_BASELINE_BELOW = 14;
// Share of the limit from which a day is drawn as a warning.
constexpr double WARN_SHARE = 0.8;
// "YYYY-" before "MM-DD".
constexpr int YEAR_PREFIX = 5;
constexpr int MIN_DATED_LABEL = 7;

// The whole part of value / maximum x span, for non-negative values.
int scaled(long long value, long long maximum, int span) {
  return static_cast<int>(static_cast<double>(value) / static_cast<double>(maximum) * span);
}

// Halves rounded down also below zero (a label wider than its bar starts left of it).
int half_down(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

UsageBarChart::UsageBarChart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("usageBarChart"));
  setMinimumHeight(MIN_HEIGHT);
}

void UsageBarChart::setData(std::vector<ChartPoint> points) {
  points_ = std::move(points);
  update();
}

void UsageBarChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int w = width();
  const int h = height();
  const int chart_w = w - 2 * MARGIN_SIDE;
  const int chart_h = h - MARGIN_TOP - MARGIN_BOTTOM;
  const int bottom = MARGIN_TOP + chart_h;

  if (points_.empty()) {
    p.setPen(token(palette::TEXT_MUTED));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("No data"));
    return;
  }

  const int n = static_cast<int>(points_.size());
  const int slot = chart_w / n;
  const int bar_w = std::max(MIN_BAR_WIDTH, slot - BAR_GAP);

  long long max_used = 0;
  long long max_limit = 0;
  for (const ChartPoint& pt : points_) {
    max_used = std::max(max_used, pt.used);
    if (pt.limit > 0) max_limit = std::max(max_limit, pt.limit);
  }
  // With no limit anywhere the limit side counts as 1, so that a history of zeros still scales.
  long long maximum = std::max(max_used, max_limit > 0 ? max_limit : 1LL);
  if (maximum <= 0) maximum = 1;

  QFont label_font = font();
  label_font.setPointSize(LABEL_POINT_SIZE);
  p.setFont(label_font);
  const QFontMetrics metrics(label_font);

  QPen limit_pen(token(palette::DANGER));
  limit_pen.setWidth(1);
  limit_pen.setStyle(Qt::DashLine);

  for (int i = 0; i < n; ++i) {
    const ChartPoint& pt = points_[static_cast<size_t>(i)];
    const int x = MARGIN_SIDE + i * slot + half_down(slot - bar_w);
    const bool has_limit = pt.limit > 0;
    const long long used = std::max(0LL, pt.used);

    if (has_limit) {
      const int y = bottom - scaled(pt.limit, maximum, chart_h);
      p.setPen(limit_pen);
      p.drawLine(x, y, x + bar_w, y);
    }

    const int bar_h = std::max(MIN_BAR_HEIGHT, scaled(used, maximum, chart_h));
    const int top = bottom - bar_h;
    QBrush fill;
    if (has_limit && used >= pt.limit) {
      fill = QBrush(token(palette::DANGER));
    } else if (has_limit && static_cast<double>(used) >= WARN_SHARE * static_cast<double>(pt.limit)) {
      fill = QBrush(token(palette::WARNING));
    } else {
      QLinearGradient g(0, bottom, 0, top);
      g.setColorAt(0, token(palette::ACCENT));
      g.setColorAt(1, token(palette::ACCENT_MUTED));
      fill = QBrush(g);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(x, top, bar_w, bar_h), BAR_RADIUS, BAR_RADIUS);

    const QString label = pt.date.size() >= MIN_DATED_LABEL ? pt.date.mid(YEAR_PREFIX) : pt.date;
    const int label_x = x + half_down(bar_w - metrics.horizontalAdvance(label));
    p.setPen(token(palette::TEXT_MUTED));
    p.drawText(label_x, bottom + LABEL_BASELINE_BELOW, label);
  }
}

}  // namespace hw::gui
