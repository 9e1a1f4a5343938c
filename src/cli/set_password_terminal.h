#pragma once
// The terminal side of `hourwarden set-password`, one implementation per platform.
#include <optional>
#include <string>

namespace hw::cli {

// Shows `prompt` on the terminal and reads one line without echoing it; the line feed that ends
// the answer is shown afterwards. None at the end of input.
std::optional<std::string> read_hidden_line(const char* prompt);

// Whether to warn that the password file cannot be protected (not root outside Windows).
bool set_password_lacks_privilege();

}  // namespace hw::cli
