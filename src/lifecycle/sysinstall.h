#pragma once
// sysinstall: `install-system` and `uninstall-system`. Install puts the
// Helper's companions into place and repairs them when run again: the
// Premiere panel (a CEP extension), the Bridge folder and its record in
// connector.json, the Helper settings that name the tools and projects
// folders, and the MCP entries of the AI desktop apps that are present.
// Uninstall takes them away again, with the caches and logs, and keeps the
// user's projects and settings: folders are removed only through
// safe_remove, which never follows a link and never touches a folder that
// is, holds or lies inside a project or workspace folder.
//
// Each run reports its steps (InstallStep objects) in order and writes them
// to "{kind}_report.json" in the config folder. Runs on the calling thread;
// keeps no state.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/spawn.h"

namespace sysinstall {

inline constexpr std::string_view kInstallFailed = "install_failed";
inline constexpr std::string_view kPanelId = "com.corvane.premiere";

struct InstallContext {
  std::string app_folder;      // the installed application: panel, bridge, node
  std::string home;
  std::string config_dir;
  std::string support_dir;
  std::string cep_extensions;  // home/Library/Application Support/Adobe/CEP/extensions
  std::string program_path;    // "" when unknown
  std::string ai_app_3_home;
};

// What differs between systems. On the Mac the two user-variable operations
// do nothing; install and uninstall never call them there.
class InstallPlatform {
 public:
  virtual ~InstallPlatform() = default;
  virtual std::optional<std::string> user_variable(const std::string& name) = 0;
  virtual core::Status set_user_variable(const std::string& name, const std::string& value) = 0;
  virtual std::optional<std::string> env_var(const std::string& name) = 0;
  // Turns Adobe's CEP debug mode on; answers the version labels it set.
  virtual core::Result<std::vector<std::string>> enable_cep_debug_mode() = 0;
  virtual bool find_program(const std::string& name) = 0;
};

// The Mac's operations: `defaults` run through the platform's fixed path.
class MacPlatform final : public InstallPlatform {
 public:
  explicit MacPlatform(platform::Spawner& spawner) : spawner_(spawner) {}
  std::optional<std::string> user_variable(const std::string&) override { return std::nullopt; }
  core::Status set_user_variable(const std::string&, const std::string&) override { return core::Done{}; }
  std::optional<std::string> env_var(const std::string& name) override;
  core::Result<std::vector<std::string>> enable_cep_debug_mode() override;
  bool find_program(const std::string& name) override;

 private:
  platform::Spawner& spawner_;
};

InstallContext install_context(const std::string& app_folder, const std::string& program_path);

// --- Steps and reports -----------------------------------------------------

// {"detail", "ok", "required", "step"}; a failed step's detail is cut to 300 characters.
core::Json make_step(std::string_view name, bool ok, bool required, std::string detail);
bool required_steps_ok(const std::vector<core::Json>& steps);
void write_step_report(const std::string& config_dir, const std::vector<core::Json>& steps, std::string_view kind);

// The file as JSON: none when missing or blank; fails with "{} could not be
// read: {}" or "{} is damaged: kept as it is".
core::Result<std::optional<core::Json>> read_optional_json(const std::string& path);
// Two-space pretty JSON, keys in byte order, a final newline, written atomically.
core::Status write_json_file(const std::string& path, const core::Json& value);
// Sets (or with none removes) one key of connector.json; gives its path.
core::Result<std::string> update_connector(const std::string& config_dir, const std::string& key,
                                           const std::optional<core::Json>& value);
std::string bridge_dir(const InstallContext& ctx);
// Copies regular files and folders (not links, not .DS_Store), recursively.
core::Status copy_tree(const std::string& source, const std::string& destination);
// Removes a folder with everything in it; a link is removed itself, and no
// link inside the tree is followed.
core::Status remove_tree(const std::string& path);

// --- The AI apps' MCP entries ------------------------------------------------

inline constexpr std::string_view kApp1 = "ai-app-1", kApp2 = "ai-app-2", kApp3 = "ai-app-3";
std::string ai_app_config_path(const InstallContext& ctx, std::string_view key);
std::vector<std::string> detect_ai_apps(const InstallContext& ctx, InstallPlatform& platform);
bool mentions_folder(std::string_view folder, std::string_view text);
std::vector<std::string> entry_names_to_remove(const InstallContext& ctx, std::string_view key,
                                               std::vector<std::string> names);
// Answers whether the file changed.
core::Result<bool> edit_mcp_config(const InstallContext& ctx, std::string_view key,
                                   const std::optional<std::pair<std::string, core::Json>>& add,
                                   const std::vector<std::string>& remove);

// --- Install and uninstall ---------------------------------------------------

std::vector<core::Json> install_system(const InstallContext& ctx, InstallPlatform& platform);
std::vector<core::Json> uninstall_system(const InstallContext& ctx, InstallPlatform& platform);
// The "Uninstall settings" step of `uninstall-system --settings`.
core::Json remove_saved_settings(const InstallContext& ctx);

std::string resolve_path(const std::string& path);
bool is_protected_path(const std::string& path, const std::vector<std::string>& protected_folders);
core::Status safe_remove(const std::string& path, const std::vector<std::string>& protected_folders);
std::optional<std::string> json_str_field(const core::Json& value, std::string_view key);

}  // namespace sysinstall
