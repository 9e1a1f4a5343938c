#pragma once
// The cloud link the service runs: events go to the on-disk outbox at once, and only the link's
// own thread talks to the network.
#include <memory>

#include "service/service.h"

namespace hw::service {

std::unique_ptr<CloudLink> make_cloud_link(Service& service);

}  // namespace hw::service
