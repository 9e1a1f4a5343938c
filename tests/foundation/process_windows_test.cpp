// The process runner on Windows (CreateProcessW, overlapped pipes, a job object), against a real
// child program: hw_child (tests/windows/recording_tool.cpp). The POSIX runner's tests are in
// process_test.cpp.
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/process.h"
#include "support/temp_dir.h"

namespace hw::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kChild = HW_TEST_WIN_CHILD;

std::string first_line(const std::string& s) {
  std::string l = s.substr(0, s.find_first_of("\r\n"));
  return l;
}

TEST(WindowsRunner, CapturesOutputAndExitCodeAndReportsAProgramThatIsNotThere) {
  // The child under another name is a recording fake that answers from its replies file.
  TempDir tmp;
  const fs::path tool = tmp.path() / "w32tm.exe";
  fs::copy_file(kChild, tool);
  write_text(tmp.path() / "w32tm.replies", "/query /status|0|Stratum: 3 (secondary reference)\\nSource: time.example\n"
                                           "/resync|7|The computer did not resync.\n");
  struct Case {
    proc::Argv argv;
    int code;
    std::string out;
  } cases[] = {
      {{tool.string(), "/query", "/status"}, 0, "Stratum: 3 (secondary reference)\r\nSource: time.example"},
      {{tool.string(), "/resync", "/force"}, 7, "The computer did not resync."},
      {{tool.string(), "say \"hi\"", "a b"}, 0, ""},
  };
  for (const auto& c : cases) {
    for (bool timed : {false, true}) {
      proc::RunOptions o;
      if (timed) o.timeout = 20s;
      auto res = proc::system_runner().run(c.argv, o);
      EXPECT_TRUE(res.started) << res.error;
      EXPECT_EQ(res.exit_code, c.code) << c.argv[1];
      EXPECT_EQ(res.out, c.out) << c.argv[1];
      EXPECT_FALSE(res.timed_out);
    }
  }
  // Every argument arrived as one, quotes and spaces included.
  EXPECT_NE(read_text(tmp.path() / "calls.log").find("w32tm [say \"hi\"] [a b]"), std::string::npos);

  for (bool timed : {false, true}) {
    proc::RunOptions o;
    if (timed) o.timeout = 20s;
    auto missing = proc::system_runner().run({(tmp.path() / "hw-no-such-program.exe").string()}, o);
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());
  }
}

TEST(WindowsRunner, AHungChildAndWhatItStartedAreKilledAtTheTimeOut) {
  auto res = proc::system_runner().run({kChild, "sleep", "60000", "grandchild"}, proc::with_timeout(1500ms));
  EXPECT_TRUE(res.started) << res.error;
  EXPECT_TRUE(res.timed_out);
  EXPECT_FALSE(res.ok());
  ASSERT_FALSE(first_line(res.out).empty()) << "the grandchild's id was not printed";
  const std::string grandchild = first_line(res.out);
  // The job took the grandchild with it: a fresh probe finds it gone.
  auto probe = proc::system_runner().run({kChild, "alive", grandchild}, proc::with_timeout(20s));
  EXPECT_EQ(first_line(probe.out), "gone") << "grandchild " << grandchild << " survived the time-out";
}

TEST(WindowsRunner, AChildSeesNoHandleOfOursEvenAnInheritableOne) {
  // An inheritable handle to a file of a name nothing else uses.
  TempDir tmp;
  const fs::path secret = tmp.path() / "held-by-the-parent.bin";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE held = ::CreateFileW(secret.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(held));

  // The probe works: a child started with inheritance on finds the file behind the value.
  const fs::path out_file = tmp.path() / "probe.txt";
  HANDLE out = ::CreateFileW(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = out;
  std::wstring cmd = L"\"" + fs::path(kChild).wstring() + L"\" handle " + fs::path(value).wstring();
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  ::WaitForSingleObject(pi.hProcess, 30000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(out);
  EXPECT_NE(read_text(out_file).find("held-by-the-parent.bin"), std::string::npos) << read_text(out_file);

  // The runner's children do not.
  for (bool timed : {false, true}) {
    proc::RunOptions o;
    if (timed) o.timeout = 20s;
    auto res = proc::system_runner().run({kChild, "handle", value}, o);
    EXPECT_EQ(res.exit_code, 0) << res.error;
    EXPECT_EQ(res.out.find("held-by-the-parent.bin"), std::string::npos) << (timed ? "with" : "without") << " a time-out";
  }
  ::CloseHandle(held);
}

}  // namespace
}  // namespace hw::test
#endif
