#pragma once
#include "foundation/platform.h"
#include "foundation/process.h"

namespace hw::machine {

// Power actions; none passes a failure back, each logs it.
struct PowerActions {
  virtual ~PowerActions() = default;
  virtual void shutdown_all() = 0;
  virtual void suspend_all() = 0;
  virtual void cancel_shutdown() = 0;
};

// The platform's own power commands through a runner.
class SystemPower : public PowerActions {
 public:
  explicit SystemPower(Platform p = current_platform(), proc::Runner* runner = nullptr);
  void shutdown_all() override;
  void suspend_all() override;
  void cancel_shutdown() override;

 private:
  Platform platform_;
  proc::Runner& runner_;
};

void shutdown_all();
void suspend_all();
void cancel_shutdown();

}  // namespace hw::machine
