#pragma once
// Today's lookups per domain as horizontal bars: the domain on the left, a bar scaled to the
// busiest domain, its refused share painted red over the start of the bar, and the count.
#include <QWidget>

#include <vector>

#include "history/dns_stats_db.h"

namespace hw::gui {

class DomainBars : public QWidget {
  Q_OBJECT
 public:
  static constexpr int ROW_H = 22;
  // The geometry of one painted row, in device-independent pixels.
  static constexpr int LABEL_MIN_WIDTH = 120;
  static constexpr double LABEL_SHARE = 0.38;
  static constexpr int LABEL_GAP = 8;
  static constexpr int COUNT_WIDTH = 56;
  static constexpr int BAR_MIN_LENGTH = 24;
  static constexpr int BAR_HEIGHT = 10;
  static constexpr int MIN_PAINTED = 2;

  explicit DomainBars(QWidget* parent = nullptr);

  // Keeps a copy of the rows (busiest first, as the service sends them) and repaints.
  void setData(const std::vector<history::DomainRow>& rows);
  const std::vector<history::DomainRow>& rows() const { return rows_; }

  // Where the parts of a row go for a widget `width` pixels wide.
  static int label_width(int width);
  static int bars_start(int width);
  static int longest_bar(int width);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<history::DomainRow> rows_;
};

}  // namespace hw::gui
