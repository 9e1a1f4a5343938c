#include "gui/app/tick_steps.h"

namespace hw::gui {

void TickSteps::add(std::string name, Step step) { steps_.emplace_back(std::move(name), std::move(step)); }

std::vector<std::string> TickSteps::run() const {
  std::vector<std::string> failed;
  for (const auto& [name, step] : steps_) {
    try {
      if (step) step();
    } catch (...) {
      failed.push_back(name);
    }
  }
  return failed;
}

std::vector<std::string> TickSteps::names() const {
  std::vector<std::string> out;
  for (const auto& s : steps_) out.push_back(s.first);
  return out;
}

}  // namespace hw::gui
