// The process runner on Windows: CreateProcessW with one quoted command line and a Unicode
// environment block, the output read through overlapped named pipes, and a job object so that
// a time-out ends the command together with whatever it started.
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/process_native.h"
#include "foundation/windows_error.h"

namespace hw::proc {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// As on POSIX: once the child has ended, the pipes are read until they stay quiet this long;
// a grandchild holding a pipe is not waited for.
constexpr auto kDrainAfterExit = 100ms;
constexpr auto kDrainHardStop = 2s;
constexpr DWORD kReapAfterKillMs = 2000;
constexpr DWORD kPipeBuffer = 65536;

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, size_t len) {
  if (len == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

std::string error_text(DWORD code, const std::string& what) {
  std::string msg = windows_error_message(code);
  while (!msg.empty() && msg.back() == '.') msg.pop_back();
  return "[WinError " + std::to_string(code) + "] " + msg + ": '" + what + "'";
}

// Owns one kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = (h == INVALID_HANDLE_VALUE) ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// One output pipe: our end reads overlapped, so that a wait can cover the pipes, the process
// and the time-out at once; the child's end is an ordinary inheritable handle.
struct OutputPipe {
  Handle read;
  Handle child_write;
  Handle event;
  OVERLAPPED ov{};
  std::vector<char> buf = std::vector<char>(16384);
  bool pending = false;
  std::string* sink = nullptr;

  DWORD create() {
    static std::atomic<unsigned> serial{0};
    std::wstring name = L"\\\\.\\pipe\\hourwarden-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(serial.fetch_add(1));
    read.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer, kPipeBuffer,
                                0, nullptr));
    if (!read) return GetLastError();
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    child_write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!child_write) return GetLastError();
    event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return GetLastError();
    return 0;
  }

  bool open() const { return static_cast<bool>(read); }

  // Takes what a finished read brought and starts the next; closes the pipe at its end.
  void pump() {
    while (read) {
      DWORD got = 0;
      if (pending) {
        if (!GetOverlappedResult(read.get(), &ov, &got, FALSE)) {
          if (GetLastError() == ERROR_IO_INCOMPLETE) return;
          pending = false;
          read.reset();  // broken pipe: every writer has closed its end
          return;
        }
        pending = false;
        sink->append(buf.data(), got);
      }
      ov = OVERLAPPED{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      if (ReadFile(read.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov) ||
          GetLastError() == ERROR_IO_PENDING) {
        pending = true;  // finished or not, the result is collected through the OVERLAPPED
        continue;
      }
      read.reset();
    }
  }

  // Stops a read still in flight; the buffer must outlive it.
  void cancel() {
    if (read && pending) {
      CancelIoEx(read.get(), &ov);
      DWORD got = 0;
      GetOverlappedResult(read.get(), &ov, &got, TRUE);
      pending = false;
    }
    read.reset();
  }
};

// The attribute list that restricts inheritance to the handles the child is meant to get, so
// that a command started on another thread at the same moment cannot inherit our pipes.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    initialised_ = true;
  }
  ~InheritList() {
    if (initialised_ && list_) DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
  bool initialised_ = false;
};

DWORD ms_until(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 1000000));
}

class WindowsChild : public Child {
 public:
  explicit WindowsChild(Handle process) : process_(std::move(process)) {}
  int pid() const override { return static_cast<int>(GetProcessId(process_.get())); }
  bool running() override { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
  void terminate() override {
    if (running()) TerminateProcess(process_.get(), 1);
  }

 private:
  Handle process_;
};

struct Started {
  Handle process;
  Handle thread;
  DWORD error = 0;
};

// CreateProcessW with our command line and environment. `inherit` lists the handles the child
// gets; none means it inherits nothing. Started suspended when `suspended`.
Started create(const Argv& argv, const std::optional<Env>& env, const STARTUPINFOW& base,
               const std::vector<HANDLE>& inherit, bool suspended) {
  Started s;
  std::wstring cmd = widen(windows_command_line(argv));
  std::vector<wchar_t> writable(cmd.begin(), cmd.end());
  writable.push_back(L'\0');
  std::wstring block = widen(windows_environment_block(detail::effective_env(env)));

  STARTUPINFOEXW si{};
  si.StartupInfo = base;
  si.StartupInfo.cb = sizeof(si);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | (suspended ? CREATE_SUSPENDED : 0);
  std::optional<InheritList> list;
  if (!inherit.empty()) {
    list.emplace(inherit);
    if (!list->ok()) {
      s.error = GetLastError();
      return s;
    }
    si.lpAttributeList = list->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                      block.data(), nullptr, &si.StartupInfo, &pi)) {
    s.error = GetLastError();
    return s;
  }
  s.process.reset(pi.hProcess);
  s.thread.reset(pi.hThread);
  return s;
}

class WindowsRunner : public Runner {
 public:
  RunResult run(const Argv& argv, const RunOptions& opts) override {
    RunResult r;
    if (argv.empty()) {
      r.error = "empty command";
      return r;
    }
    OutputPipe out, err;
    out.sink = &r.out;
    err.sink = &r.err;
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_in) {
      r.error = error_text(GetLastError(), argv[0]);
      return r;
    }
    STARTUPINFOW si{};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in.get();
    std::vector<HANDLE> inherit = {null_in.get()};
    if (opts.capture) {
      for (OutputPipe* p : {&out, &err}) {
        if (DWORD e = p->create()) {
          r.error = error_text(e, argv[0]);
          return r;
        }
      }
      si.hStdOutput = out.child_write.get();
      si.hStdError = err.child_write.get();
      inherit.push_back(out.child_write.get());
      inherit.push_back(err.child_write.get());
    } else {
      si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
      si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
      for (HANDLE h : {si.hStdOutput, si.hStdError}) {
        DWORD info = 0;
        if (h && h != INVALID_HANDLE_VALUE && GetHandleInformation(h, &info)) {
          SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
          if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
        }
      }
    }

    Started s = create(argv, opts.env, si, inherit, true);
    out.child_write.reset();
    err.child_write.reset();
    null_in.reset();
    if (!s.process) {
      r.error = error_text(s.error, argv[0]);
      return r;
    }
    // The job holds whatever the command starts, so that a time-out can end all of it. Where
    // the process cannot join one (an older system inside a job already), the child alone goes.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job && !AssignProcessToJobObject(job.get(), s.process.get())) job.reset();
    ResumeThread(s.thread.get());
    s.thread.reset();
    r.started = true;

    if (opts.capture) {
      out.pump();
      err.pump();
    }
    const bool has_deadline = opts.timeout.has_value();
    const auto deadline = has_deadline ? Clock::now() + *opts.timeout : Clock::time_point::max();
    bool exited = false;
    Clock::time_point drain_until{}, hard_stop{};
    for (;;) {
      const auto now = Clock::now();
      if (exited) {
        if (!out.open() && !err.open()) break;
        if (drain_until == Clock::time_point{}) {
          drain_until = now + kDrainAfterExit;
          hard_stop = now + kDrainHardStop;
        }
        if (now >= hard_stop) break;
      } else if (has_deadline && now >= deadline) {
        r.timed_out = true;
        break;
      }
      std::vector<HANDLE> waits;
      if (!exited) waits.push_back(s.process.get());
      for (OutputPipe* p : {&out, &err})
        if (p->open()) waits.push_back(p->event.get());
      DWORD wait_ms = exited ? ms_until(drain_until) : has_deadline ? ms_until(deadline) : INFINITE;
      DWORD w = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, wait_ms);
      if (w == WAIT_TIMEOUT && exited && Clock::now() >= drain_until) break;  // quiet since the end
      if (w == WAIT_FAILED) {
        out.cancel();
        err.cancel();
        if (!exited) exited = WaitForSingleObject(s.process.get(), wait_ms) == WAIT_OBJECT_0;
        continue;
      }
      if (!exited && WaitForSingleObject(s.process.get(), 0) == WAIT_OBJECT_0) exited = true;
      out.pump();
      err.pump();
    }
    out.cancel();
    err.cancel();

    if (r.timed_out) {
      if (job) TerminateJobObject(job.get(), 1);
      TerminateProcess(s.process.get(), 1);
      WaitForSingleObject(s.process.get(), kReapAfterKillMs);
      r.error = detail::timeout_error(argv, *opts.timeout);
      r.exit_code = -9;
      return r;
    }
    DWORD code = 0;
    GetExitCodeProcess(s.process.get(), &code);
    r.exit_code = static_cast<int>(code);
    return r;
  }

  std::shared_ptr<Child> spawn(const Argv& argv, const std::optional<Env>& env, std::string& error) override {
    if (argv.empty()) {
      error = "empty command";
      return nullptr;
    }
    STARTUPINFOW si{};
    Started s = create(argv, env, si, {}, false);
    if (!s.process) {
      error = error_text(s.error, argv[0]);
      return nullptr;
    }
    return std::make_shared<WindowsChild>(std::move(s.process));
  }
};

}  // namespace

void ignore_broken_pipe_signal() {}  // a broken pipe is an error result here, never a signal

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return true;
  std::filesystem::path exe = path;
  exe += ".exe";
  return std::filesystem::is_regular_file(exe, ec);
}

void set_environ_var(const std::string& name, const std::string& value) {
  // The C runtime keeps its own copy for getenv; _wputenv_s updates both it and the process
  // block that CreateProcessW hands to children. An empty value would remove the variable
  // there, so an empty text is stored through the Win32 call alone.
  std::wstring n = widen(name), v = widen(value);
  if (!value.empty() ? _wputenv_s(n.c_str(), v.c_str()) != 0
                     : !SetEnvironmentVariableW(n.c_str(), L""))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "set " + name);
}

namespace native {

Runner& runner() {
  static WindowsRunner r;
  return r;
}

Env environ_map() {
  Env e;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return e;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::string s = narrow(p, wcslen(p));
    // Entries such as "=C:=C:\dir" are the shell's per-drive folders, not variables.
    auto eq = s.find('=', 1);
    if (s.empty() || s[0] == '=' || eq == std::string::npos) continue;
    e.emplace(s.substr(0, eq), s.substr(eq + 1));
  }
  FreeEnvironmentStringsW(block);
  return e;
}

}  // namespace native

}  // namespace hw::proc
#endif
