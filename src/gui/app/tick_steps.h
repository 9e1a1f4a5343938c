#pragma once
// The steps of the tray's one periodic tick. Each step runs even when an earlier step of the same
// tick failed: one broken screen must not stop the notifier, the other screens or the sampler.
#include <functional>
#include <string>
#include <vector>

namespace hw::gui {

class TickSteps {
 public:
  using Step = std::function<void()>;

  // Appends a step; steps run in the order they were added.
  void add(std::string name, Step step);
  // Runs every step once; a failing step is skipped over silently (the next tick tries again).
  // Returns the names of the steps that failed, in order.
  std::vector<std::string> run() const;
  std::vector<std::string> names() const;

 private:
  std::vector<std::pair<std::string, Step>> steps_;
};

}  // namespace hw::gui
