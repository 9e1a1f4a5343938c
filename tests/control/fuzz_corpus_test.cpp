// Replays the checked-in corpus of the control fuzz target through the same entry function, so
// every seed (and every crash once found and added) runs in ordinary CI.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/control_target.h"
#include "crypto/password.h"
#include "control_env.h"

namespace hw::fuzz {
namespace {

namespace fs = std::filesystem;

class ControlFuzzCorpus : public test::InstallTest {};

TEST_F(ControlFuzzCorpus, ReplaysEverySeed) {
  const fs::path corpus = fs::path(HW_TEST_SOURCE_ROOT) / "fuzz" / "corpus" / "control";
  size_t n = 0;
  control_failure_hook() = [](const char* what) { ADD_FAILURE() << "invariant broken: " << what; };
  for (const auto& file : fs::directory_iterator(corpus)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file.path().filename().string());
    control_entry(dir(), bytes.data(), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 20u) << "the control corpus is missing";
}

// The record the fuzz target plants really is the password "pw": otherwise the corpus would
// never reach the gated actions.
TEST_F(ControlFuzzCorpus, PlantedRecordMatchesItsPassword) {
  EXPECT_TRUE(crypto::verify_password("pw", hw::json::parse(FUZZ_AUTH_RECORD)));
}

}  // namespace
}  // namespace hw::fuzz
