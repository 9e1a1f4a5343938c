// Linux keeps the locale in the environment, which system_locale() has already read.
#include "foundation/system_locale.h"

namespace hw::i18n {

std::string platform_locale_name() { return ""; }

}  // namespace hw::i18n
