#pragma once
// The stand-in for a screen that a later version brings (DNS, History, Cloud): a plain, clearly
// worded page, so the window already has its final shape and the real tab simply takes its place.
#include <QWidget>
#include <string>

class QLabel;

namespace hw::gui {

class PendingTab : public QWidget {
  Q_OBJECT
 public:
  // `title_key`: the translation key of the tab's title (tab_dns, ...), shown as the heading.
  explicit PendingTab(std::string title_key, QWidget* parent = nullptr);
  const std::string& title_key() const { return title_key_; }

 private:
  std::string title_key_;
};

}  // namespace hw::gui
