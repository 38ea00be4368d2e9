#pragma once
// privtemp: private working folders for media jobs and the Premiere lane.
// Each PrivateTemp is an owner-only folder with a random 32-hex-digit name in
// "private temp" of the data folder, holding `scratch` and `tmp`; it is wiped
// when its owner drops it. At service start a background thread wipes the
// job folders an earlier run left behind and the old job scratch folders in
// "scratch" of the data folder.
// Every removal goes through one wipe that never follows a link, never acts
// outside the folder it was given, works relative to open folder handles (a
// folder moved or replaced on the way cannot redirect it) and stops at fixed
// limits: 1024 open folders, 5000000 entries.
// Threads: the reserved-name list is the only shared state (one mutex, never
// held while files are touched); everything else works on its arguments.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/result.h"
#include "platform/platform.h"

namespace privtemp {

inline constexpr std::string_view kRootName = "private temp";
inline constexpr std::size_t kMaxOpenFolders = 1024;
inline constexpr std::uint64_t kMaxEntries = 5000000;
inline constexpr int kMakeAttempts = 8;

// Reason words.
inline constexpr std::string_view kBadRoot = "bad_private_temp_root";
inline constexpr std::string_view kNoFreeName = "no_free_name";
inline constexpr std::string_view kRefused = "wipe_refused";
inline constexpr std::string_view kWipeLimit = "wipe_limit";
inline constexpr std::string_view kIoError = "io_error";

// A private folder, wiped when dropped. Move-only.
class PrivateTemp {
 public:
  PrivateTemp(std::string root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}
  PrivateTemp(PrivateTemp&& o) noexcept;
  PrivateTemp& operator=(PrivateTemp&& o) noexcept;
  PrivateTemp(const PrivateTemp&) = delete;
  PrivateTemp& operator=(const PrivateTemp&) = delete;
  ~PrivateTemp();

  const std::string& root() const { return root_; }  // the canonical private temp root
  const std::string& path() const { return path_; }  // root joined with the name
  std::string scratch() const { return path_ + "/scratch"; }
  std::string tmp() const { return path_ + "/tmp"; }

 private:
  std::string root_;
  std::string path_;  // empty once moved from
};

// The canonical root, made (0700) when missing. Fails with "the private temp
// root has no parent", "... is outside the Helper's data folder", "... is a
// link", "... is not a folder" (all "bad_private_temp_root") or a system error.
core::Result<std::string> check_root(const std::string& data_folder, const std::string& root);

// A new folder with a random name that is neither taken nor reserved. Fails
// with "no free private temp name" after 8 attempts, or a system error.
core::Result<PrivateTemp> make_folder(const std::string& canonical_root,
                                      platform::Random& random = platform::system_random());

// Wipes the folder (run when a PrivateTemp is dropped); a failure is logged
// and the folder is left for the next start-up wipe.
void remove_folder(const std::string& root, const std::string& path);

// Wipes a direct child of the canonical root. Fails with "nothing to wipe",
// "refusing to wipe outside the private temp root", "refusing to wipe the
// root itself" ("wipe_refused"), or an error of wipe_tree.
core::Status wipe(const std::string& root, const std::string& target);
// Wipes `target` and everything below it without following any link. Fails
// with "nothing to wipe", "the folder path is not a plain real path", "a name
// holds a zero byte" ("wipe_refused"), a limit error, or a system error; what
// was removed before a failure stays removed.
core::Status wipe_tree(const std::string& target);

// "CV-1005: " and the reason; the reason is "the folder tree is too deep to
// wipe" or "too many entries to wipe".
core::Error limit_error(std::string_view reason);
bool is_limit_error(const core::Error& e);

// What the start-up wipe thread works on.
struct WipeInputs {
  std::string data_folder;                // as given, not made canonical
  std::optional<std::string> root;        // the canonical root, when it checked out
  std::vector<std::string> leftovers;     // names of leftover job folders (reserved)
  std::uint64_t not_job_folders = 0;      // other items found in the root
};

// Lists the leftovers, reserves their names and starts the thread
// "private-temp-wipe". The service detaches the answer; none when the thread
// did not start (then logged, reservations dropped).
std::optional<std::jthread> start_wipe_thread(const std::string& data_folder);
// The thread's body: wipes the leftovers and the old job scratch folders and
// logs what it did.
void clean_old_scratch(const WipeInputs& inputs);

// Building blocks of the wipe, relative to an open folder handle.
struct Child {
  enum class Kind { kGone, kNotFolder, kFolder } kind = Kind::kGone;
  core::Fd fd;  // kFolder: the opened folder
};
core::Result<Child> open_child(int folder, const std::string& name);
core::Status remove_child(int folder, const std::string& name, bool is_folder,
                          core::Fd child = core::Fd());
core::Result<std::vector<std::string>> list_names(int folder);

#if defined(CORVANE_TEST_HOOKS)
namespace testing {
// Test builds only: lowers the entry limit (0 restores it), and runs `gate`
// at the start of the wipe thread's body (empty: none).
void set_entry_limit(std::uint64_t limit);
void set_wipe_gate(std::function<void()> gate);
}  // namespace testing
#endif

}  // namespace privtemp
