#pragma once
// The enforcement loop's event sink: each event goes to the outbox on disk, never to the network.
#include <string>

#include "cloud/outbox.h"
#include "enforcement/loop.h"

namespace hw::cloud {

class OutboxEventSink : public enforcement::EventSink {
 public:
  explicit OutboxEventSink(Outbox& outbox) : outbox_(outbox) {}
  void enqueue(const std::string& kind) override { outbox_.add_event(kind); }

 private:
  Outbox& outbox_;
};

}  // namespace hw::cloud
