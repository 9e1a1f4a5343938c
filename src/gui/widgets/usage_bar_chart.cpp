#include "gui/widgets/usage_bar_chart.h"

#include <QColor>
#include <QDate>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QToolTip>

#include <algorithm>
#include <climits>
#include <utility>

#include "gui/style/palette.h"
#include "gui/widgets/locale_format.h"
#include "gui/widgets/text.h"

namespace hw::gui {

namespace {

QColor token(const char* hex) { return QColor(QString::fromLatin1(hex)); }

constexpr int BAR_GAP = 6;
constexpr int MIN_BAR_WIDTH = 4;
constexpr int MIN_BAR_HEIGHT = 2;
constexpr qreal BAR_RADIUS = 3;
constexpr int LABEL_POINT_SIZE = 8;
constexpr int LABEL_BASELINE_BELOW = 14;
constexpr int LEGEND_LINE = 18;
// Share of the limit from which a day is drawn as a warning.
constexpr double WARN_SHARE = 0.8;
// The scale's step: the smallest of these that needs no more than MAX_STEPS steps to the top.
constexpr long long STEPS_MIN[] = {15, 30, 60, 120, 180, 240, 360, 480, 720, 1440};
constexpr int MAX_STEPS = 4;

// The whole part of value / maximum x span, for non-negative values.
int scaled(long long value, long long maximum, int span) {
  return static_cast<int>(static_cast<double>(value) / static_cast<double>(maximum) * span);
}

// Halves rounded down also below zero (a label wider than its bar starts left of it).
int half_down(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

QString minutes_text(long long m) { return format_minutes(static_cast<int>(std::clamp<long long>(m, 0, INT_MAX))); }

QFont label_font_of(const QFont& base) {
  QFont f = base;
  f.setPointSize(LABEL_POINT_SIZE);
  return f;
}

// A day's label: day and month in the language's order; a text that is not a date as written.
QString day_label(const QString& date) {
  const QDate d = QDate::fromString(date, Qt::ISODate);
  return d.isValid() && date.size() == 10 ? format_day_month(d) : date;
}

}  // namespace

UsageBarChart::UsageBarChart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("usageBarChart"));
  setMinimumHeight(MIN_HEIGHT);
  setMouseTracking(true);
}

void UsageBarChart::setData(std::vector<ChartPoint> points) {
  points_ = std::move(points);
  update();
}

long long UsageBarChart::maximum() const {
  long long max_used = 0;
  long long max_limit = 0;
  for (const ChartPoint& pt : points_) {
    max_used = std::max(max_used, pt.used);
    if (pt.limit > 0) max_limit = std::max(max_limit, pt.limit);
  }
  // With no limit anywhere the limit side counts as 1, so that a history of zeros still scales.
  const long long maximum = std::max(max_used, max_limit > 0 ? max_limit : 1LL);
  return maximum <= 0 ? 1 : maximum;
}

std::vector<long long> UsageBarChart::scale_steps() const {
  if (points_.empty()) return {};
  const long long top = maximum();
  long long step = STEPS_MIN[std::size(STEPS_MIN) - 1];
  for (long long s : STEPS_MIN) {
    if (top / s <= MAX_STEPS) {
      step = s;
      break;
    }
  }
  while (top / step > MAX_STEPS) step *= 2;  // more than days of use: still a few steps
  std::vector<long long> steps;
  for (long long v = 0; v <= top; v += step) steps.push_back(v);
  return steps;
}

int UsageBarChart::axis_width() const {
  const QFontMetrics metrics(label_font_of(font()));
  int widest = 0;
  for (long long v : scale_steps()) widest = std::max(widest, metrics.horizontalAdvance(minutes_text(v)));
  return widest > 0 ? widest + AXIS_GAP : 0;
}

QRect UsageBarChart::plot_area() const {
  const int left = MARGIN_SIDE + axis_width();
  return QRect(QPoint(left, MARGIN_TOP), QPoint(width() - MARGIN_SIDE - 1, height() - MARGIN_BOTTOM - 1));
}

int UsageBarChart::bar_at(int x) const {
  if (points_.empty()) return -1;
  const QRect area = plot_area();
  const int n = static_cast<int>(points_.size());
  const int slot = area.width() / n;
  if (slot <= 0 || x < area.left()) return -1;
  const int i = (x - area.left()) / slot;
  return i < n ? i : -1;
}

QString UsageBarChart::tip_text(int index) const {
  if (index < 0 || index >= static_cast<int>(points_.size())) return QString();
  const ChartPoint& pt = points_[static_cast<size_t>(index)];
  const QDate d = QDate::fromString(pt.date, Qt::ISODate);
  const QString date = d.isValid() ? format_date(d) : pt.date;
  const QString limit = pt.limit > 0 ? tr_key("chart_tip_limit", {{"limit", minutes_text(pt.limit).toStdString()}})
                                     : tr_key("chart_tip_no_limit");
  return date + QLatin1Char('\n') + tr_key("chart_tip_used", {{"used", minutes_text(pt.used).toStdString()}}) +
         QLatin1Char('\n') + limit;
}

bool UsageBarChart::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    const int i = bar_at(help->pos().x());
    if (i >= 0) {
      QToolTip::showText(help->globalPos(), tip_text(i), this);
    } else {
      QToolTip::hideText();
      e->ignore();
    }
    return true;
  }
  return QWidget::event(e);
}

void UsageBarChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The chart reads left to right in every language, its texts as their own script runs: a
  // right-to-left base would turn "1 h" into "h 1".
  p.setLayoutDirection(Qt::LeftToRight);

  if (points_.empty()) {
    p.setPen(token(palette::TEXT_MUTED));
    p.drawText(rect(), Qt::AlignCenter, tr_key("chart_no_data"));
    return;
  }

  const QRect area = plot_area();
  const int chart_h = area.height();
  const int bottom = MARGIN_TOP + chart_h;
  const int n = static_cast<int>(points_.size());
  const int slot = area.width() / n;
  const int bar_w = std::max(MIN_BAR_WIDTH, slot - BAR_GAP);
  const long long top_value = maximum();
  bool any_limit = false;
  for (const ChartPoint& pt : points_) any_limit = any_limit || pt.limit > 0;

  const QFont label_font = label_font_of(font());
  p.setFont(label_font);
  const QFontMetrics metrics(label_font);

  // The scale: a faint line per step behind the bars, its duration at the leading side (the
  // chart reads left to right in every language, as its dates do).
  p.setRenderHint(QPainter::Antialiasing, false);
  for (long long v : scale_steps()) {
    const int y = bottom - scaled(v, top_value, chart_h);
    p.setPen(token(palette::BORDER));
    if (v > 0) p.drawLine(area.left(), y, area.right(), y);
    const QString text = minutes_text(v);
    p.setPen(token(palette::TEXT_MUTED));
    p.drawText(QRect(MARGIN_SIDE, y - metrics.height() / 2, area.left() - MARGIN_SIDE - AXIS_GAP, metrics.height()),
               Qt::AlignRight | Qt::AlignVCenter, text);
  }
  p.setRenderHint(QPainter::Antialiasing, true);

  QPen limit_pen(token(palette::DANGER));
  limit_pen.setWidth(1);
  limit_pen.setStyle(Qt::DashLine);

  // The legend names the dashed line, at the top right, only when a day has a limit.
  if (any_limit) {
    const QString name = tr_key("chart_limit");
    const int text_w = metrics.horizontalAdvance(name);
    const int x_text = area.right() - text_w;
    const int y_mid = MARGIN_TOP / 2;
    p.setPen(limit_pen);
    p.drawLine(x_text - 6 - LEGEND_LINE, y_mid, x_text - 6, y_mid);
    p.setPen(token(palette::TEXT_SECONDARY));
    p.drawText(QRect(x_text, 0, text_w + 1, MARGIN_TOP), Qt::AlignLeft | Qt::AlignVCenter, name);
  }

  for (int i = 0; i < n; ++i) {
    const ChartPoint& pt = points_[static_cast<size_t>(i)];
    const int x = area.left() + i * slot + half_down(slot - bar_w);
    const bool has_limit = pt.limit > 0;
    const long long used = std::max(0LL, pt.used);

    if (has_limit) {
      const int y = bottom - scaled(pt.limit, top_value, chart_h);
      p.setPen(limit_pen);
      p.drawLine(x, y, x + bar_w, y);
    }

    const int bar_h = std::max(MIN_BAR_HEIGHT, scaled(used, top_value, chart_h));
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

    const QString label = day_label(pt.date);
    const int label_x = x + half_down(bar_w - metrics.horizontalAdvance(label));
    p.setPen(token(palette::TEXT_MUTED));
    p.drawText(label_x, bottom + LABEL_BASELINE_BELOW, label);
  }
}

}  // namespace hw::gui
