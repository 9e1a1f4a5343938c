#include "service/policy.h"

#include "cloud/caps.h"

namespace hw::service {

using Json = hw::json::Json;

Json raw_policy(const Json& raw) {
  Json p = Json::object();
  if (raw.is_object()) {
    for (const char* profile : {"weekday", "weekend"})
      if (raw.contains(profile)) p[profile] = raw.at(profile);
  }
  p["mode"] = raw.is_object() && raw.contains("mode") ? hw::json::to_text(raw.at("mode")) : std::string("normal");
  p["DNS_BLOCKLIST"] = cloud::reported_blocklist(raw);
  return p;
}

}  // namespace hw::service
