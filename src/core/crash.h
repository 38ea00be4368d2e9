#pragma once
// crash: the process-wide crash hook. A broken invariant calls core::crash,
// which runs the installed hook once for this failure; on the main thread the
// process then aborts without unwinding, on any other thread only that thread
// ends (start_thread catches the unwinding). Safe from any thread.
#include <functional>
#include <source_location>
#include <string>

namespace core {

struct CrashInfo {
  std::string message;  // "" when the failure had no text message
  std::string file;
  unsigned line = 0;
  std::string thread;  // the thread's name, "main", or ""
  bool main_thread = false;
};

using CrashHook = std::function<void(const CrashInfo&)>;

// Installs `hook` and answers the one it replaced (possibly empty).
CrashHook set_crash_hook(CrashHook hook);
// Takes the installed hook out, leaving none.
CrashHook take_crash_hook();

// Marks the calling thread as the process's main thread.
void set_main_thread();
bool is_main_thread();

// Thrown by crash() on a thread other than the main one; only start_thread
// catches it. Carries nothing: the hook has already reported the failure.
struct ThreadCrash {};

// Reports a failure through the hook, then aborts (main thread) or ends the
// calling thread. Never returns.
[[noreturn]] void crash(std::string message,
                        std::source_location where = std::source_location::current());

// Runs the hook for a failure that is already ending the thread another way
// (an exception escaping a thread body).
void report_crash(std::string message, std::string file, unsigned line);

}  // namespace core
