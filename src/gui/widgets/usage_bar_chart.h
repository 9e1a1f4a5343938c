#pragma once
// The History tab's bar chart of the last days: one bar per day in minutes, the day's limit as a
// dashed line over it, and the bar's colour saying how close the day came to its limit. A scale
// of durations at the leading side, a legend naming the dashed line, and the day's figures in a
// tooltip over its bar; every number and date in the tray's language.
#include <QRect>
#include <QString>
#include <QWidget>

#include <vector>

class QEvent;
class QPaintEvent;

namespace hw::gui {

struct ChartPoint {
  QString date;            // "YYYY-MM-DD"; labelled by day and month in the language's order
  long long used = 0;      // minutes
  long long limit = 0;     // minutes; 0 means the day had no limit
  friend bool operator==(const ChartPoint&, const ChartPoint&) = default;
};

class UsageBarChart : public QWidget {
  Q_OBJECT
 public:
  static constexpr int MIN_HEIGHT = 150;
  // The drawing's margins around the bars; the top one holds the legend, the bottom one the date
  // labels. The scale's labels take the room they need beside the side margin.
  static constexpr int MARGIN_TOP = 22;
  static constexpr int MARGIN_BOTTOM = 30;
  static constexpr int MARGIN_SIDE = 10;
  static constexpr int AXIS_GAP = 6;

  explicit UsageBarChart(QWidget* parent = nullptr);

  // Oldest first. Stores the points and schedules a repaint.
  void setData(std::vector<ChartPoint> points);
  const std::vector<ChartPoint>& points() const { return points_; }

  // The rectangle the bars stand in (their common bottom edge is its bottom).
  QRect plot_area() const;
  // The scale's steps in minutes, from 0 up to the top of the chart.
  std::vector<long long> scale_steps() const;
  // The index of the day whose slot holds x, or -1.
  int bar_at(int x) const;
  // What the tooltip over a day's bar says: its date, the minutes used and its limit.
  QString tip_text(int index) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  long long maximum() const;
  int axis_width() const;

  std::vector<ChartPoint> points_;
};

}  // namespace hw::gui
