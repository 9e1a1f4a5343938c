// Replays the checked-in fuzz corpus through the same entry functions the libFuzzer targets use,
// so that every seed (and every crash once found and added) runs in ordinary CI.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/targets.h"
#include "log_capture.h"

namespace hw::fuzz {
namespace {

namespace fs = std::filesystem;

using Entry = void (*)(const std::uint8_t*, size_t);

size_t replay(const std::string& target, Entry entry) {
  fs::path dir = fs::path(HW_TEST_SOURCE_ROOT) / "fuzz" / "corpus" / target;
  size_t n = 0;
  for (const auto& file : fs::directory_iterator(dir)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file.path().string());
    failure_hook() = [&](const char* what) { ADD_FAILURE() << "invariant broken: " << what; };
    entry(bytes.data(), bytes.size());
    ++n;
  }
  return n;
}

class FuzzCorpus : public ::testing::TestWithParam<std::pair<const char*, Entry>> {
 protected:
  FuzzCorpus() { hw::dns::test::test_log_path(); }
};

TEST_P(FuzzCorpus, ReplaysEverySeed) {
  auto [target, entry] = GetParam();
  EXPECT_GT(replay(target, entry), 10u) << "corpus of " << target << " is missing";
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         ::testing::Values(std::pair<const char*, Entry>{"wire", &wire_entry},
                                           std::pair<const char*, Entry>{"respond", &respond_entry},
                                           std::pair<const char*, Entry>{"patterns", &patterns_entry}),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace hw::fuzz
