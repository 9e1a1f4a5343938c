// `hourwarden set-password`: an administrator sets the control password directly, without the
// old one. Also the way back from a damaged auth.json.
#include <cstdio>

#include "cli/handlers.h"
#include "cli/set_password_terminal.h"
#include "crypto/password.h"

namespace hw::cli {

namespace set_password_text {
inline constexpr const char* NOT_ROOT = "[!] Run as root (sudo) so the password file is protected (root-only).";
inline constexpr const char* NEW_PROMPT = "New control password: ";
inline constexpr const char* CONFIRM_PROMPT = "Confirm: ";
inline constexpr const char* EMPTY = "[!] Empty password; aborted.";
inline constexpr const char* MISMATCH = "[!] Passwords do not match; aborted.";
inline constexpr const char* DONE = "Control password set.";
}  // namespace set_password_text

void cmd_set_password(const Args&) {
  namespace text = set_password_text;
  if (set_password_lacks_privilege()) std::printf("%s\n", text::NOT_ROOT);
  std::fflush(stdout);
  auto first = read_hidden_line(text::NEW_PROMPT);
  if (!first || first->empty()) {
    std::printf("%s\n", text::EMPTY);
    return;
  }
  auto second = read_hidden_line(text::CONFIRM_PROMPT);
  if (!second || *second != *first) {
    std::printf("%s\n", text::MISMATCH);
    return;
  }
  // A failure to write (not root, typically) ends the program with the error and status 1.
  crypto::save_secret(crypto::hash_password(*first));
  std::printf("%s\n", text::DONE);
}

}  // namespace hw::cli
