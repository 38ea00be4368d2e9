#include "core/main.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <thread>

#include "analysis/handoff.h"
#include "footage/tools.h"
#include "taste/psd.h"
#include "taste/tasteflow.h"
#include "taste/tastewalk.h"
#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/keystore.h"
#include "core/luts.h"
#include "core/pclog.h"
#include "core/selfcheck.h"
#include "core/settings.h"
#include "core/sync.h"
#include "core/textfmt.h"
#include "footage/addfootage.h"
#include "footage/footagelink.h"
#include "lifecycle/signin.h"
#include "footage/linkget.h"
#include "lifecycle/setup.h"
#include "lifecycle/sysinstall.h"
#include "lifecycle/autoupdate.h"
#include "pipeline/runner.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/procinfo.h"
#include "platform/spawn.h"
#include "platform/tools.h"

// The process's own ::main lives in program.cpp; a namespace and a function
// cannot share the name `main` in one translation unit.
extern "C" int corvane_main(int argc, char** argv) { return main::main(argc, argv); }

namespace main {
namespace {

using usererr::UserErrorKind;

// --- Standard output and standard error -----------------------------------

core::Mutex g_out_mu;  // one whole line at a time on standard output
core::Mutex g_err_mu;  // the same for standard error

// Writes all of `bytes` to `fd`; answers 0 or the errno of the failure.
int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(std::size_t(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking pipe that is full
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return errno;
  }
  return 0;
}

// One line on standard output, written whole under the lock with no
// buffering, so every line is complete even when the process ends at once.
// A failed write (a closed pipe, a full disk) takes the crash path.
void write_out_line(std::string line) {
  line.push_back('\n');
  int err;
  {
    core::Lock l(g_out_mu);
    err = write_fully(STDOUT_FILENO, line);
  }
  if (err) core::crash("standard output could not be written: " + core::os_error_text(err));
}

void write_err(std::string_view text) {
  core::Lock l(g_err_mu);
  (void)write_fully(STDERR_FILENO, text);  // nothing to do when standard error is gone
}

// --- Crash hooks ----------------------------------------------------------

// The hook that main::panic_hook wraps; set once at start-up, before any
// other thread exists, and only read afterwards.
core::CrashHook g_inner_hook;

// The PC log's crash hook, installed first and then wrapped: it writes the
// one standard-error line on the first crash and reports every crash in the
// PC log.
core::CrashHook pc_log_crash_hook() { return pclog::panic_hook; }

// An exception that nothing catches (or any other call of std::terminate)
// takes the crash path as well, instead of the runtime's own report.
[[noreturn]] void on_terminate() {
  std::string message;
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      message = x.what();
    } catch (...) {
    }
  }
  core::report_crash(std::move(message), __FILE__, __LINE__);
  std::abort();
}

}  // namespace

// Start-up step 1: the PC log's hook goes in first, is taken back out and is
// wrapped by main::panic_hook, so every later failure passes through both.
void install_panic_hooks() {
  core::set_crash_hook(pc_log_crash_hook());
  g_inner_hook = core::take_crash_hook();
  core::set_crash_hook(panic_hook);
  std::set_terminate(on_terminate);
}

namespace {

// --- The process-wide data folder -----------------------------------------

std::atomic<bool> g_data_fixed{false};
std::optional<std::string>* g_data = nullptr;  // written once before g_data_fixed

void fix_data_folder(std::optional<std::string> folder) {
  if (g_data_fixed.load(std::memory_order_acquire)) return;
  g_data = new std::optional<std::string>(std::move(folder));  // lives until exit
  g_data_fixed.store(true, std::memory_order_release);
}

// --- --out ----------------------------------------------------------------

// Takes --out and its value out of `args` and makes the file standard output.
// Ends the process with code 2, printing nothing, when that fails.
void take_out_option(Args& args) {
  auto at = find_arg(args, "--out");
  if (!at) return;
  if (*at + 1 >= args.size()) exit_process(kExitUsage);
  const std::string file = args[*at + 1];
  if (file.empty() || (file.starts_with("--"))) exit_process(kExitUsage);
  args.erase(args.begin() + std::ptrdiff_t(*at), args.begin() + std::ptrdiff_t(*at) + 2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) exit_process(kExitUsage);
  if (fd == STDOUT_FILENO) {
    // Standard output was closed and the file took its number: keep it for
    // children too.
    if (::fcntl(fd, F_SETFD, 0) != 0) exit_process(kExitUsage);
    return;
  }
  int rc;
  do {
    rc = ::dup2(fd, STDOUT_FILENO);
  } while (rc < 0 && errno == EINTR);
  ::close(fd);
  if (rc < 0) exit_process(kExitUsage);
}

// --- Verbs ------------------------------------------------------------------

const std::string& sub_verb(const Args& args) {
  static const std::string kNone;
  return args.size() >= 2 ? args[1] : kNone;
}

int verb_version(const Args&) {
  print_text_line("Corvane Helper " + std::string(kVersion));
  return kExitOk;
}

int verb_update(const Args& args) {
  const std::string& sub = sub_verb(args);
  if (sub == "status") {
    print_text_line(core::compact(autoupdate::read_status(data_folder_of(args).value_or(""))));
    return kExitOk;
  }
  if (sub == "apply") {
    auto data = option_value(args, "--data");
    auto installer = option_value(args, "--installer");
    auto helper = option_value(args, "--helper");
    if (!data || !installer || !helper) {
      write_err("usage: update apply --data <folder> --installer <file> --helper <program>\n");
      exit_process(kExitUsage);
    }
    pclog::logger(*data);
    return autoupdate::apply_update(*data, *installer, *helper) == 0 ? kExitOk : kExitFailed;
  }
  exit_with_usage();
}

int verb_luts(const Args& args) {
  std::optional<std::string> projects = option_value(args, "--projects-root");
  if (!projects) {
    ensure_logger();
    if (auto folder = data_folder_of(args)) projects = settings::get_string(*folder, "projects_root");
  }
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME")) home = h;
  core::Json answer = luts::find_luts(luts::search_roots(home, projects));
  // The answer holds no failure texts, but its LUT names are free text: a LUT
  // named "error" or "detail" must keep its path, so no rewrite here.
  write_out_line(to_compact_text(answer));
  return kExitOk;
}

int verb_link(const Args& args) {
  if (sub_verb(args) != "download") exit_with_usage();
  auto dash = find_arg(args, "--");
  bool has_link = dash && *dash + 1 < args.size();
  if (!option_value(args, "--into") || !option_value(args, "--key") ||
      !option_value(args, "--choice") || !has_link) {
    exit_with_error_fields(
        UserErrorKind::WrongStart,
        "usage: link download --into <shoot dir> --key <Client/Shoot> --choice "
        "video|audio|both|reference|tempo [--confirmed] [--client-references] [--data <folder>] -- <url>",
        kExitUsage);
  }
  linkget::LinkDownloadRequest request;
  request.shoot_folder = *option_value(args, "--into");
  request.key = *option_value(args, "--key");
  request.choice = *option_value(args, "--choice");
  request.link = args[*dash + 1];
  request.confirmed = has_flag(args, "--confirmed");
  const std::optional<std::string> data = data_folder_of(args);
  ensure_logger();
  pclog::set_private_words(core::Json{{"into", request.shoot_folder}, {"key", request.key}, {"url", request.link}});
  if (has_flag(args, "--client-references")) request.client_references = brand_folder_beside(request.shoot_folder);
  const std::string service = option_value(args, "--service").value_or(default_service_name());
  std::optional<std::string> server;
  if (data) server = settings::get_string(*data, "server");
  auto token = keystore::read_signin_entry(service, keystore::kDeviceToken);
  if (!server || !token || !*token || (*token)->text().empty())
    exit_with_error_fields(UserErrorKind::Server, "sign in first", kExitRuntime);
  auto tools_folder = data ? tools::tools_folder_of(*data) : tools::tools_folder("");
  if (!tools_folder) exit_with_error_fields(UserErrorKind::ThisPc, "no tools folder", kExitRuntime);
  request.tools_folder = *tools_folder;
  auto result = linkget::run_link_download(request, *server, std::string((*token)->text()),
                                           [](const core::Json& record) { print_record_line(nullptr, record); });
  if (!result) exit_with_error_fields(UserErrorKind::Download, result.error().text, kExitFailed);
  print_json(*result);
  return kExitOk;
}

int verb_tools(const Args& args) {
  std::optional<std::string> folder = option_value(args, "--root");
  if (!folder) {
    const std::optional<std::string> data = data_folder_of(args);
    folder = data ? tools::tools_folder_of(*data) : tools::tools_folder("");
  }
  if (!folder) exit_with_error(UserErrorKind::ThisPc, "no tools folder", kExitRuntime);
  if (sub_verb(args) != "download") {
    print_json(tools::tools_status(*folder));
    return kExitOk;
  }
  const std::optional<std::string> from = option_value(args, "--from-folder");
  const std::optional<std::string> only = option_value(args, "--tool");
  const bool force = has_flag(args, "--force");
  core::Json answers = core::Json::array();
  bool failed = false;
  for (const char* id : {"ffmpeg", "yt-dlp"}) {
    if (only && *only != id) continue;
    auto r = tools::download_tools(*folder, id, from, force);
    if (r) {
      answers.push_back(std::move(*r));
    } else {
      answers.push_back(add_error_fields(UserErrorKind::Download, r.error().text, core::Json{{"tool", id}}));
      failed = true;
    }
  }
  print_json(answers);
  return failed ? kExitRuntime : kExitOk;
}

// `footage add`: the drive options are taken out first; every failure,
// usage errors included, ends with code 3; files that failed end with 1.
int verb_footage_add(const Args& args) {
  std::vector<std::string> words;
  std::optional<std::string> drive, client;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if ((w == "--client" || w == "--originals-to") && i + 1 < args.size()) {
      (w == "--client" ? client : drive) = args[++i];
      continue;
    }
    words.push_back(w);
  }
  if (drive) {
    auto into = std::find(words.begin(), words.end(), "--into");
    if (into != words.end() && into + 1 != words.end()) {
      auto linked = footagelink::move_originals_to_external(*(into + 1), *drive, client);
      if (!linked) exit_with_error(UserErrorKind::ThisPc, linked.error().text, kExitRuntime);
    }
  }
  auto request = addfootage::parse_add_arguments(words);
  if (!request) exit_with_error(UserErrorKind::ThisPc, request.error().text, kExitRuntime);
  auto report = addfootage::add_footage(*request, [](core::Json&& line) { print_json_and_drop(std::move(line)); });
  if (!report) exit_with_error(UserErrorKind::ThisPc, report.error().text, kExitRuntime);
  print_json(*report);
  const core::Json& failed = (*report)["failed"];
  return failed.is_number_integer() && failed.get<std::int64_t>() > 0 ? kExitFailed : kExitOk;
}

int verb_footage(const Args& args) {
  const std::string& sub = sub_verb(args);
  if (sub == "add") return verb_footage_add(args);
  if (sub == "in-place") {
    const std::string& last = args.back();
    // The folder is the last word: not an option, nor the value of --key. The
    // value of --into as the last word is the project taken as its own
    // footage folder, which use_in_place refuses in words the user can act on.
    const std::string& before = args[args.size() - 2];
    bool has_folder = !(last.size() > 1 && last.starts_with("--")) && before != "--key";
    auto into = option_value(args, "--into");
    if (!into || !has_folder) {
      exit_with_error(UserErrorKind::WrongStart,
                      "usage: footage in-place --into <project dir> [--key <Client/Shoot>] -- <folder>",
                      kExitUsage);
    }
    auto record = footagelink::use_in_place(*into, last);
    if (!record) exit_with_error(UserErrorKind::ThisPc, record.error().text, kExitRuntime);
    print_json(footagelink::in_place_summary(option_value(args, "--key"), *into, last, *record));
    return kExitOk;
  }
  exit_with_usage();
}

int verb_setup(const Args& args) {
  const std::string& sub = sub_verb(args);
  if (sub != "choices" && sub != "apply") {
    exit_with_error_fields(UserErrorKind::WrongStart,
                           "usage: setup choices | setup apply --location <loc> | --workspace <dir>",
                           kExitUsage);
  }
  if (sub == "apply" && option_value(args, "--location").has_value() ==
                            option_value(args, "--workspace").has_value()) {
    exit_with_error_fields(UserErrorKind::WrongStart,
                           "give --location <desktop or a drive> or --workspace <folder>", kExitUsage);
  }
  if (sub == "choices") {
    print_text_line(setup::choices());
    return kExitOk;
  }
  auto location = option_value(args, "--location");
  auto answer = location ? setup::apply_location(*location, data_folder_of(args))
                         : setup::apply_workspace(*option_value(args, "--workspace"));
  // A failed apply ends with the usage code too.
  if (!answer) exit_with_error_fields(UserErrorKind::ThisPc, answer.error().text, kExitUsage);
  print_text_line(*answer);
  return kExitOk;
}

int verb_self_check(const Args& args) {
  auto folder = data_folder_of(args);
  core::Json record = selfcheck::self_check_report(folder);
  if (has_flag(args, "--open")) {
    auto path = selfcheck::write_diagnostics(folder ? std::optional(diagnostics_file_path(*folder)) : std::nullopt,
                                             record, default_data_folder());
    if (path) selfcheck::show_diagnostics(platform::system_spawner(), *path);
  }
  print_json(record);
  return record["ok"].get<bool>() ? kExitOk : 1;
}

// install-system and uninstall-system: every step as one line; exit code 1
// exactly when a required step failed.
int verb_install(const Args& args, bool uninstall) {
  auto program = platform::program_path();
  const std::string program_path = program ? *program : "";
  std::string app;
  if (auto v = option_value(args, "--app")) {
    app = *v;
  } else if (auto parent = fsutil::parent_path(program_path)) {
    app = fsutil::parent_path(*parent).value_or("");
  }
  auto ctx = sysinstall::install_context(app, program_path);
  sysinstall::MacPlatform mac(platform::system_spawner());
  auto steps = uninstall ? sysinstall::uninstall_system(ctx, mac) : sysinstall::install_system(ctx, mac);
  if (uninstall && has_flag(args, "--settings")) steps.push_back(sysinstall::remove_saved_settings(ctx));
  for (const auto& step : steps) print_json(step);
  return sysinstall::required_steps_ok(steps) ? kExitOk : 1;
}

int verb_handoff(const Args& args) {
  const std::string& folder = sub_verb(args);
  if (args.size() < 2 || (folder.size() > 1 && folder.starts_with("--")))
    exit_with_error_fields(UserErrorKind::WrongStart, "give the project folder", kExitUsage);
  auto summary = handoff::write_handoff_list(folder, option_value(args, "--prproj"), has_flag(args, "--copy"));
  if (!summary) exit_with_error_fields(UserErrorKind::ThisPc, summary.error().text, kExitUsage);
  print_text_line(*summary);
  return kExitOk;
}

// `taste scan`: one project inside a job, sent to the brain.
int taste_scan_verb(const Args& args) {
  auto data = data_folder_of(args);
  std::string service(option_value(args, "--service").value_or(std::string(keystore::kDefaultService)));
  std::optional<std::string> server = data ? settings::get_string(*data, "server") : std::nullopt;
  auto token = keystore::read_signin_entry(service, keystore::kDeviceToken);
  if (!server || server->empty() || !token.ok() || !*token || (**token).text().empty())
    exit_with_error(UserErrorKind::Server, "sign in first", kExitRuntime);
  auto outcome = tasteflow::run_job_scan(*server, (**token).text(), option_value(args, "--job").value_or(""),
                                         *option_value(args, "--project"), *option_value(args, "--project-id"));
  if (!outcome) exit_with_error(UserErrorKind::Server, outcome.error().text, kExitRuntime);
  if (auto* answer = std::get_if<core::Json>(&*outcome)) {
    print_json(core::Json{{"answer", *answer}, {"ok", true}, {"sent", true}});
  } else {
    print_json(core::Json{{"ok", true},
                          {"reason", "the project has no final cut: nothing to learn, nothing sent"},
                          {"sent", false}});
  }
  return kExitOk;
}

// `taste scan-all --dry-run`: a whole walk into "dry run.jsonl", nothing sent.
int taste_dry_run_verb(const Args& args, const std::string& data) {
  std::vector<std::string> roots;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--root") roots.push_back(args[i + 1]);
  std::string dry = tastewalk::dry_run_data_folder(data);
  std::error_code ec;
  std::filesystem::create_directories(tastewalk::scan_folder(dry), ec);
  std::string records = fsutil::join(tastewalk::scan_folder(dry), "dry run.jsonl");
  (void)::unlink(records.c_str());
  tastewalk::DryRunSink sink(records);
  tastewalk::WalkOptions options{roots, 0, true};
  auto status = tastewalk::walk(dry, options, tools::ffmpeg_location(data), sink,
                                [](const core::Json& e) { print_json(e); }, platform::posix());
  if (!status) exit_with_error(UserErrorKind::ThisPc, status.error().text, kExitRuntime);
  print_json(core::Json{{"dry_run", true}, {"ok", true}, {"records", textfmt::lossy_utf8(records)}, {"status", *status}});
  return kExitOk;
}

int verb_taste(const Args& args) {
  const std::string& sub = sub_verb(args);
  if (sub == "scan") {
    if (!option_value(args, "--project") || !option_value(args, "--project-id")) {
      exit_with_error(UserErrorKind::WrongStart,
                      "usage: taste scan --project <file.prproj> --project-id <Client/Shoot> --job "
                      "<job id> [--data <folder>]",
                      kExitUsage);
    }
    return taste_scan_verb(args);
  }
  if (sub != "status" && sub != "control" && sub != "scan-all" && sub != "psd") exit_with_usage();
  auto data = data_folder_of(args);
  if (!data) exit_with_error(UserErrorKind::ThisPc, "no data folder", kExitUsage);
  if (sub == "control") {
    const std::string word = args.size() >= 3 ? args[2] : "";
    if (word != "pause" && word != "stop" && word != "resume")
      exit_with_error(UserErrorKind::WrongStart, "usage: taste control pause|stop|resume", kExitUsage);
    auto written = tastewalk::write_control(*data, word);
    if (!written) exit_with_error(UserErrorKind::ThisPc, written.error().text, kExitRuntime);
    print_json(core::Json{{"control", word}, {"ok", true}});
    return kExitOk;
  }
  if (sub == "status") {
    print_json(tastewalk::status_of(tastewalk::read_state(*data)));
    return kExitOk;
  }
  if (sub == "scan-all") {
    if (!has_flag(args, "--dry-run"))
      exit_with_error(UserErrorKind::WrongStart, "usage: taste scan-all --dry-run --root <folder>...",
                      kExitUsage);
    return taste_dry_run_verb(args, *data);
  }
  if (args.size() < 3) exit_with_error(UserErrorKind::WrongStart, "usage: taste psd <file.psd>", kExitUsage);
  auto doc = psd::read_document(args[2]);
  if (!doc) exit_with_error(UserErrorKind::ThisPc, doc.error().text, kExitRuntime);
  print_json(psd::summarize_layers(*doc, args[2]));
  return kExitOk;
}

using VerbFn = std::function<int(const Args&)>;

struct Verb {
  std::string_view name;
  VerbFn run;
};

// The verb table. A verb answers its exit code or ends the process itself.
const std::vector<Verb>& verbs() {
  static const std::vector<Verb>* table = new std::vector<Verb>{
      {"--version", verb_version},
      {"version", verb_version},
      {"run", run_verb},
      {"update", verb_update},
      {"signin", signin_verb},
      {"account", account_verb},
      {"signout", signout_verb},
      {"install-system", [](const Args& a) -> int { return verb_install(a, false); }},
      {"uninstall-system", [](const Args& a) -> int { return verb_install(a, true); }},
      {"self-check", verb_self_check},
      {"luts", verb_luts},
      {"link", verb_link},
      {"footage", verb_footage},
      {"tools", verb_tools},
      {"setup", verb_setup},
      {"handoff", verb_handoff},
      {"taste", verb_taste},
  };
  return *table;
}

}  // namespace

// --- Start-up and dispatch ---------------------------------------------------

int main(int argc, char** argv) {
  // A closed pipe must not kill the process silently: the failed write
  // takes the crash path instead.
  ::signal(SIGPIPE, SIG_IGN);
  core::set_main_thread();
  install_panic_hooks();
  platform::raise_open_file_limit();  // the private-temp wipe holds up to 1024 folders open

  Args args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i] ? argv[i] : "";
    if (!textfmt::is_utf8(arg)) core::crash("an argument of the command line is not valid UTF-8");
    if (i > 0) args.emplace_back(arg);
  }
  take_out_option(args);
  fix_data_folder(data_folder_of(args));

  if (args.empty()) exit_with_usage();
  for (const auto& verb : verbs())
    if (args[0] == verb.name) return verb.run(args);
  exit_with_usage();
}

namespace {

constexpr std::string_view kNoDataFolderText = "no per-user data folder";
constexpr std::string_view kKeyDamagedText = "the saved PC key is damaged: sign in again";
constexpr std::string_view kTokenUnreadableText = "the sign-in could not be read";
constexpr std::string_view kSignInFirstText = "sign in first";

// A device token is far shorter; a longer line is not read into memory.
constexpr std::size_t kMaxStdinLine = 64 * 1024;

// One line of standard input: up to and including the first newline, or to
// the end of the input. Fails on a read error, a line longer than 64 KiB or
// a line that is not UTF-8.
core::Result<std::string> read_stdin_line() {
  std::string line;
  char c;
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) break;  // a closed standard input reads as empty
      return core::fail("token_unreadable", std::string(kTokenUnreadableText));
    }
    line.push_back(c);
    if (c == '\n') break;
    if (line.size() > kMaxStdinLine) return core::fail("token_unreadable", std::string(kTokenUnreadableText));
  }
  if (!textfmt::is_utf8(line)) return core::fail("token_unreadable", std::string(kTokenUnreadableText));
  return runner::trim_white_space(line);
}

// The proof key of the keystore service, made and saved on first use.
core::Result<crypto::Ed25519Key> proof_key_of(const std::string& service) {
  auto entry = keystore::read_signin_entry(service, keystore::kPossessionKey);
  if (!entry) return entry.error();
  if (!*entry) {
    core::Secret seed = crypto::random_secret(crypto::kEd25519SeedBytes);
    auto key = crypto::ed25519_from_seed(seed.bytes());
    if (!key) return key.error();
    std::string text = crypto::base64url_encode(seed.bytes());
    auto saved = keystore::save_entry(keystore::entry_path(service, keystore::kPossessionKey), text);
    crypto::wipe(text);
    if (!saved) return saved.error();
    return key;
  }
  auto seed = crypto::base64url_decode((*entry)->text());
  if (!seed || seed->size() != crypto::kEd25519SeedBytes) {
    if (seed) crypto::wipe(*seed);
    return core::fail("key_damaged", std::string(kKeyDamagedText));
  }
  auto key = crypto::ed25519_from_seed(*seed);
  crypto::wipe(*seed);
  if (!key) return core::fail("key_damaged", std::string(kKeyDamagedText));
  return key;
}

core::Result<core::Done> run_with(const Args& args) {
  auto data = data_folder_of(args);
  if (!data) return core::fail("no_data_folder", std::string(kNoDataFolderText));
  pclog::logger(*data);
  const std::string service = option_value(args, "--service").value_or(default_service_name());
  auto proof_key = proof_key_of(service);
  if (!proof_key) return proof_key.error();

  runner::SignInSource source;
  source.service = service;
  std::string token;
  if (has_flag(args, "--token-stdin")) {
    auto line = read_stdin_line();
    if (!line) return line.error();
    token = std::move(*line);
    source.from_stdin = true;
    source.given_token = token;
  } else {
    auto entry = keystore::read_signin_entry(service, keystore::kDeviceToken);
    if (!entry) return entry.error();
    if (!*entry) return core::fail("signed_out", std::string(kSignInFirstText));
    token = std::string((*entry)->text());
  }
  if (token.empty()) return core::fail("signed_out", std::string(kSignInFirstText));

  runner::ServiceInputs inputs{*data, std::move(token), std::move(*proof_key),
                               has_flag(args, "--stop-with-premiere"), std::move(source)};
  runner::ServiceEnv env = runner::system_env();
  return runner::run_service(std::move(inputs), env);
}

}  // namespace

// The service. Its failures are logged, never printed; the caller (the
// launch agent or the panel) sees only the exit code. The process ends
// without unwinding: step threads may still be at work.
int run_verb(const Args& args) {
  platform::map_large_blocks();
  auto done = run_with(args);
  if (!done) {
    pclog::error(done.error().text);
    exit_process(kExitRuntime);
  }
  exit_process(kExitOk);
}

// --- Sign-in verbs ---------------------------------------------------------

int signin_verb(const Args& args) {
  const auto data = data_folder_of(args);
  const std::string server = option_value(args, "--server").value_or("");
  const std::string service = option_value(args, "--service").value_or(default_service_name());
  SignInOutput out{option_value(args, "--status-file"), {}};
  if (data) pclog::logger(*data);
  core::Status done = data ? signin::sign_in(server, *data, service, out, platform::system_clock(),
                                             platform::system_spawner())
                           : core::Status(core::fail("no_data_folder", std::string(kNoDataFolderText)));
  if (!done) {
    core::Json line = add_error_fields(UserErrorKind::Server, done.error().text, core::Json{{"ok", false}});
    write_signin_output(out, to_compact_text(line));
    exit_process(kExitRuntime);
  }
  std::string token;
  if (auto entry = keystore::read_signin_entry(service, keystore::kDeviceToken); entry && *entry)
    token = std::string((*entry)->text());
  core::Json email, name;
  if (auto who = signin::account(server, token); who && *who) {
    email = (*who)->email;
    name = (*who)->name;
  }
  write_signin_output(out, to_compact_text(core::Json{{"email", email}, {"name", name}, {"ok", true}}));
  exit_process(kExitOk);
}

int account_verb(const Args& args) {
  const std::string data = data_folder_of(args).value_or("");
  const std::string service = option_value(args, "--service").value_or(default_service_name());
  const auto server = settings::get_string(data, "server");
  auto entry = keystore::read_signin_entry(service, keystore::kDeviceToken);
  core::Json line = {{"signed_in", false}};
  if (server && entry && *entry && !(*entry)->text().empty()) {
    auto who = signin::account(*server, (*entry)->text());
    if (who && *who) {
      line = {{"email", (*who)->email}, {"name", (*who)->name}, {"signed_in", true}};
    } else if (!who && who.error().text.size() > 6 && who.error().text.starts_with("CV-1007")) {
      line = {{"error", "CV-1007"}, {"message", signin::kSwitchedOffText}, {"signed_in", false}};
    } else if (!who) {
      line = {{"email", nullptr}, {"name", nullptr}, {"offline", true}, {"signed_in", true}};
    }
  }
  print_json(line);
  exit_process(kExitOk);
}

int signout_verb(const Args& args) {
  const std::string data = data_folder_of(args).value_or("");
  const std::string service = option_value(args, "--service").value_or(default_service_name());
  auto done = signin::sign_out(data, service);
  if (!done) exit_with_error(UserErrorKind::ThisPc, done.error().text, kExitRuntime);
  print_json(core::Json{{"ok", true}});
  exit_process(kExitOk);
}

// --- Sign-in output -----------------------------------------------------------

std::string signin_part_path(const std::string& status_file) {
  auto slash = status_file.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  auto dot = status_file.rfind('.');
  if (dot == std::string::npos || dot <= name_at) return status_file + ".part";
  return status_file.substr(0, dot) + ".part";
}

void write_signin_output(SignInOutput& out, std::string_view line) {
  print_text_line(line);
  if (!out.status_file) return;
  out.lines.push_back(usererr::rewrite_answer_text(line));
  std::string text;
  for (const auto& l : out.lines) text += l + "\n";
  const std::string part = signin_part_path(*out.status_file);
  // 0600: the file holds the sign-in address and then the e-mail. It is
  // made new each time: whatever lies under its name (a link, a hard link
  // to another file, a FIFO whose open would wait for ever) is removed, never
  // written through; one that cannot be removed leaves the status unwritten.
  (void)::unlink(part.c_str());
  core::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid() || ::fchmod(fd.get(), 0600) != 0 || fsutil::write_all(fd.get(), text) != 0) return;
  if (::close(fd.release()) != 0) return;
  for (int attempt = 1; attempt <= 20; ++attempt) {
    if (::rename(part.c_str(), out.status_file->c_str()) == 0) return;
    if (attempt < 20) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void emit_signin_url(SignInOutput& out, std::string_view address) {
  write_signin_output(out, to_compact_text(core::Json{{"url", std::string(address)}}));
}

// --- Option lookups -------------------------------------------------------

std::optional<std::size_t> find_arg(const Args& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) return i;
  return std::nullopt;
}

std::optional<std::string> option_value(const Args& args, std::string_view name) {
  auto at = find_arg(args, name);
  if (!at || *at + 1 >= args.size()) return std::nullopt;
  return args[*at + 1];
}

bool has_flag(const Args& args, std::string_view name) { return find_arg(args, name).has_value(); }

// --- Folders --------------------------------------------------------------

std::optional<std::string> default_data_folder() {
  if (!std::getenv("HOME")) return std::nullopt;
  return fsutil::join(default_corvane_folder(), "Helper");
}

std::string default_corvane_folder() {
  const char* home = std::getenv("HOME");
  std::string folder = home ? home : "";
  for (const char* part : {"Library", "Application Support", "Corvane"}) folder = fsutil::join(folder, part);
  return folder;
}

std::string support_dir() {
  const char* v = std::getenv("CORVANE_DATA_DIR");
  return v != nullptr && *v != '\0' ? std::string(v) : default_corvane_folder();
}

std::optional<std::string> data_folder_of(const Args& args) {
  if (auto value = option_value(args, "--data")) return value;
  return default_data_folder();
}

std::optional<std::string> data_folder() {
  if (!g_data_fixed.load(std::memory_order_acquire)) return std::nullopt;
  return *g_data;
}

void ensure_logger() {
  if (pclog::exists()) return;
  if (auto folder = data_folder()) pclog::logger(*folder);
}

std::string default_service_name() { return std::string(kDefaultServiceName); }

std::string diagnostics_file_path(const std::string& folder) {
  return fsutil::join(folder, kDiagnosticsFileName);
}

std::optional<std::string> brand_folder_beside(const std::string& folder) {
  auto parent = fsutil::parent_path(folder);
  if (!parent) return std::nullopt;
  return fsutil::join(*parent, "_Brand");
}

// --- Printing -------------------------------------------------------------

std::string to_compact_text(const core::Json& value) { return core::compact(value); }

void print_json(const core::Json& value) {
  if (usererr::needs_rewrite(value)) ensure_logger();
  write_out_line(to_compact_text(usererr::rewrite_failed_texts(value)));
}

void print_json_and_drop(core::Json&& value) {
  core::Json owned = std::move(value);
  print_json(owned);
}

void print_record_line(const void* /*context*/, const core::Json& record) { print_json(record); }

void print_text_line(std::string_view text) {
  if (auto parsed = usererr::parse_answer(text); parsed && usererr::needs_rewrite(*parsed)) ensure_logger();
  write_out_line(usererr::rewrite_answer_text(text));
}

core::Json add_error_fields(usererr::UserErrorKind kind, std::string_view raw, core::Json base) {
  ensure_logger();
  return usererr::error_body(kind, raw, std::move(base), false);
}

std::string coded_error_text(std::string_view raw) {
  ensure_logger();
  return usererr::coded_text(UserErrorKind::ThisPc, raw, false);
}

void exit_with_error(usererr::UserErrorKind kind, std::string_view raw, int code) {
  print_json(add_error_fields(kind, raw, core::Json{{"ok", false}}));
  exit_process(code);
}

void exit_with_error_owned(usererr::UserErrorKind kind, std::string raw, int code) {
  exit_with_error(kind, std::string_view(raw), code);
}

void exit_with_error_fields(usererr::UserErrorKind kind, std::string_view raw, int code) {
  print_json(add_error_fields(kind, raw, core::Json::object()));
  exit_process(code);
}

void exit_with_usage() {
  write_err("Corvane Helper " + std::string(kVersion) + "\n" + std::string(kUsageLine) + "\n");
  exit_process(kExitUsage);
}

void exit_process(int code) {
  // Nothing to flush: standard output and standard error are written
  // unbuffered, line by line. No destructors run, so threads still working
  // cannot trip over torn-down globals.
  std::_Exit(code);
}

// --- Crash path -----------------------------------------------------------

void panic_hook(const core::CrashInfo& info) {
  if (g_inner_hook) g_inner_hook(info);
  bool main_thread = info.thread == "main" || (info.thread.empty() && info.main_thread);
  if (main_thread) std::abort();  // at once, without unwinding
}

}  // namespace main
