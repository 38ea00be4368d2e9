/*
 * Keeps a name and a main-thread mark for each thread, and one process-wide crash hook behind a
 * mutex. A failure raised through crash() or escaping a start_thread body reaches report_crash,
 * which hands the hook the text, place and thread. After the report the main thread aborts, while
 * another thread unwinds by exception to start_thread's handler.
 */
#include "core/sync.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "core/crash.h"

namespace core {
namespace {

thread_local std::string t_name;
thread_local bool t_main = false;

std::mutex& hook_mu() {
  static std::mutex* mu = new std::mutex;  // never destroyed: used until exit
  return *mu;
}
CrashHook& hook_slot() {
  static CrashHook* h = new CrashHook;
  return *h;
}

}  // namespace

const std::string& thread_name() { return t_name; }
void set_thread_name(std::string name) { t_name = std::move(name); }

void set_main_thread() {
  t_main = true;
  t_name = "main";
}
bool is_main_thread() { return t_main; }

CrashHook set_crash_hook(CrashHook hook) {
  std::lock_guard<std::mutex> l(hook_mu());
  return std::exchange(hook_slot(), std::move(hook));
}

CrashHook take_crash_hook() { return set_crash_hook(nullptr); }

void report_crash(std::string message, std::string file, unsigned line) {
  CrashHook hook;
  {
    // The hook is copied under the lock but called after its release, so a hook that itself calls
    // set_crash_hook does not deadlock.
    std::lock_guard<std::mutex> l(hook_mu());
    hook = hook_slot();
  }
  CrashInfo info{std::move(message), std::move(file), line, t_name, t_main};
  if (hook) hook(info);
}

void crash(std::string message, std::source_location where) {
  report_crash(std::move(message), where.file_name(), where.line());
  if (t_main) std::abort();
  throw ThreadCrash{};
}

std::jthread start_thread(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token st) {
    set_thread_name(name);
    // An exception leaving a thread's function would call std::terminate and end the whole
    // process.
    try {
      body(st);
    } catch (const ThreadCrash&) {
      // Already reported by crash().
    } catch (const std::exception& e) {
      report_crash(e.what(), __FILE__, __LINE__);
    } catch (...) {
      report_crash("", __FILE__, __LINE__);
    }
  });
}

}  // namespace core
