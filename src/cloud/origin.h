#pragma once
#include <string_view>

namespace hw::cloud {

// Whether the cloud service may be reached at `url`: TLS ("https://..."), or plain HTTP on the
// loopback address 127.0.0.1 exactly ("http://127.0.0.1" followed by the end, ":" or "/"), which
// only a local test server can answer. "localhost" and "127.0.0.1.example" are refused, and so is
// a plain-HTTP URL whose real host, once parsed, is another ("http://127.0.0.1:80@example.org").
bool is_allowed_origin(std::string_view url);

}  // namespace hw::cloud
