#pragma once
// Where the system's locale name comes from when no language has been chosen. Terminals on
// Linux say it in the environment; programs started from the Windows or macOS desktop usually
// have nothing there, and the platform itself must be asked.
#include <functional>
#include <string>

namespace hw::i18n {

// The platform's own answer: GetUserDefaultLocaleName on Windows ("pt-BR"), the first of the
// user's preferred languages on macOS; empty on Linux, where the environment is the answer.
std::string platform_locale_name();

// A better source a process may install once at its start (the GUI module asks Qt). Asked after
// the environment and before the platform; an empty function removes it.
void set_locale_source(std::function<std::string()> source);

// The locale name the language choice starts from: the environment (LC_ALL, LC_MESSAGES, LANG,
// LANGUAGE), else the installed source, else the platform; empty when none knows.
std::string system_locale();

}  // namespace hw::i18n
