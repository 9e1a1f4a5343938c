#pragma once
// The History tab's bar chart of the last days: one bar per day in minutes, the day's limit as a
// dashed line over it, and the bar's colour saying how close the day came to its limit.
#include <QString>
#include <QWidget>

#include <vector>

class QPaintEvent;

namespace hw::gui {

struct ChartPoint {
  QString date;            // "YYYY-MM-DD"; labelled by what follows the year
  long long used = 0;      // minutes
  long long limit = 0;     // minutes; 0 means the day had no limit
  friend bool operator==(const ChartPoint&, const ChartPoint&) = default;
};

class UsageBarChart : public QWidget {
  Q_OBJECT
 public:
  static constexpr int MIN_HEIGHT = 150;
  // The drawing's margins around the bars; the bottom one holds the date labels.
  static constexpr int MARGIN_TOP = 10;
  static constexpr int MARGIN_BOTTOM = 36;
  static constexpr int MARGIN_SIDE = 10;

  explicit UsageBarChart(QWidget* parent = nullptr);

  // Oldest first. Stores the points and schedules a repaint.
  void setData(std::vector<ChartPoint> points);
  const std::vector<ChartPoint>& points() const { return points_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<ChartPoint> points_;
};

}  // namespace hw::gui
