#pragma once
// constants: the fixed values of the program that must agree with the
// Corvane server and with other parts of the program. Each value appears
// here once; everything else refers to it. Header-only.
#include <string_view>

namespace constants {

inline constexpr std::string_view kProductName = "Corvane Helper";
inline constexpr std::string_view kVersion = "0.5.9";

// --- Server API: paths are appended directly to the server address. ---
inline constexpr std::string_view kClientHeader = "x-corvane-helper-app";
inline constexpr std::string_view kJobHeader = "X-Corvane-Job";

// Command road.
inline constexpr std::string_view kPathProofKey = "/v1/device/proof-key";
inline constexpr std::string_view kPathSealKey = "/v1/device/seal-key";
inline constexpr std::string_view kPathSteps = "/v1/device/steps";
inline constexpr std::string_view kStepsWaitQuery = "?wait=25";
inline constexpr std::string_view kPathTrustSet = "/v1/device/trustset";
inline constexpr std::string_view kPathResults = "/v1/device/results";
inline constexpr std::string_view kPathPcLogs = "/v1/pclogs";

// Sign-in and account.
inline constexpr std::string_view kPathSignInStart = "/v1/auth/sign-in/start";
inline constexpr std::string_view kPathSignInPoll = "/v1/auth/sign-in/poll";
inline constexpr std::string_view kPathServerKey = "/v1/auth/server-key";
inline constexpr std::string_view kPathWhoami = "/v1/whoami";
inline constexpr std::string_view kPathLogout = "/v1/auth/logout";
inline constexpr std::string_view kPathTokens = "/v1/tokens";

// Files, links, updates.
inline constexpr std::string_view kPathUploadAddress = "/v1/upload/address/create";
inline constexpr std::string_view kPathUploadRegister = "/v1/uploads/register";
inline constexpr std::string_view kPathBlobPrefix = "/v1/blobs/sha256/";  // + 64 hex digits
inline constexpr std::string_view kPathLinkCheck = "/v1/links/check";
inline constexpr std::string_view kPathUpdate = "/v1/update";
inline constexpr std::string_view kPathUpdateResult = "/v1/update/result";
inline constexpr std::string_view kPathUpdateJobs = "/v1/update/jobs";

// Taste.
inline constexpr std::string_view kPathTasteSwitches = "/v1/taste/switches";
inline constexpr std::string_view kPathTasteHold = "/v1/taste/jobs/hold";
inline constexpr std::string_view kPathTasteRecords = "/v1/taste/records";
inline constexpr std::string_view kPathTasteUsed = "/v1/taste/jobs/used";
inline constexpr std::string_view kPathTasteShots = "/v1/taste/shots";
inline constexpr std::string_view kPathTasteDevice = "/v1/taste/device";
inline constexpr std::string_view kPathTasteStatus = "/v1/taste/status";

// Routes the door passes on from the panel to the server.
inline constexpr std::string_view kPanelGetRoutes[] = {
    "/v1/panel/projects", "/v1/panel/project", "/v1/panel/jobs",
    "/v1/panel/job",      "/v1/panel/account", "/v1/panel/usage"};
inline constexpr std::string_view kPanelExtraGetRoutes[] = {"/v1/panel/feed"};
inline constexpr std::string_view kPanelPostRoutes[] = {
    "/v1/panel/projects",     "/v1/panel/jobs",     "/v1/panel/job/cancel",
    "/v1/panel/job/retry",    "/v1/panel/feedback", "/v1/panel/upload",
    "/v1/panel/taste/consent", "/v1/panel/brief"};
inline constexpr std::string_view kPanelDeleteRoutes[] = {"/v1/panel/job"};

// The service's X25519 public key for sealed PC log lines (unpadded
// base64url). Only the server holds the private key.
inline constexpr std::string_view kPcLogPublicKey = "1sa3659kZhQ6rRRDWhby1ZbCbonPf_2E3PBRcRifnD8";

// Fixed hosts.
inline constexpr std::string_view kGoogleGenerativeHost = "generativelanguage.googleapis.com";

}  // namespace constants
