#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace hw::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a random name, created only if nothing has it yet.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("hw-test-" + std::to_string(rng() % 1000000000000ull));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      p_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
#else
  std::string tmpl = (fs::temp_directory_path() / "hw-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  p_ = tmpl;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(p_, ec);
}

void write_text(const fs::path& p, const std::string& s) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
#ifdef _WIN32
// The C runtime's copy of the environment (what getenv reads); an empty value removes the name.
void set_env(const char* name, const char* value) { ::_putenv_s(name, value); }
void unset_env(const char* name) { ::_putenv_s(name, ""); }
#else
void set_env(const char* name, const char* value) { ::setenv(name, value, 1); }
void unset_env(const char* name) { ::unsetenv(name); }
#endif
}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) set_env(name, value);
  else unset_env(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_) set_env(name_.c_str(), old_.c_str());
  else unset_env(name_.c_str());
}

}  // namespace hw::test
