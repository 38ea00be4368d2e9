/*
 * Starts and stops the Python peers, makes their certificates and steers the upload host over
 * HTTP. start_peer returns only once the child has reported its port, so a caller can connect at
 * once, and stop_peer ends that child. TestCerts leaves files whose paths go into a peer's
 * arguments. An UploadHost with certificates can be started without TestHooks, but the hooks must
 * hold the CA before its first control call.
 */
#include "support/peer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "support/program.h"

namespace support {
namespace {

// Debian's interpreter: it has python3-nacl and python3-cryptography, which
// an interpreter found on PATH may lack.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// Runs one openssl command to its end and throws with its error output on failure. args must not
// be empty, as the message reads args[0].
void openssl(const std::vector<std::string>& args) {
  auto r = run(kOpenssl, args);
  if (r.exit_code != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

}  // namespace

int start_peer(const std::string& script, std::vector<std::string> args, platform::Child& child) {
  platform::ChildPlan plan;
  plan.program = kPython;
  plan.args = {std::string(CORVANE_SOURCE_DIR) + "/tests/support/standin/" + script};
  // It also watches for this process's end itself, for the case that the
  // tie of start_tied does not hold.
  args.push_back("--parent-pid");
  args.push_back(std::to_string(::getpid()));
  plan.args.insert(plan.args.end(), args.begin(), args.end());
  plan.env = platform::current_environment();
  plan.stdin_mode = platform::Stream::kNull;
  plan.stdout_mode = platform::Stream::kPipe;
  plan.stderr_mode = platform::Stream::kInherit;  // its errors show in the test's output
  auto started = start_tied(plan);
  if (!started) throw std::runtime_error(script + ": could not start " + kPython + ": " + started.error().text);
  // The caller owns the child before the wait for its first line, so it still holds it if a throw
  // follows.
  child = std::move(*started);
  // The first line is "READY <port>" once it listens; a blocking read waits
  // for exactly that (EOF means it died, its error went to stderr).
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    ssize_t n = read(child.stdout_pipe().get(), &c, 1);
    // A signal can interrupt the read before a byte arrives; that is no end of the pipe, so it
    // tries again.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the pipe was closed, a negative count a real error; both reap the child before
    // throwing.
    if (n <= 0) {
      (void)child.wait();
      throw std::runtime_error(script + ": it ended before it was ready");
    }
    line.push_back(c);
  }
  if (line.rfind("READY ", 0) != 0) throw std::runtime_error(script + ": unexpected first line " + line);
  // Skips the six characters of "READY "; stoi stops at the newline, so "READY 40123" gives 40123.
  return std::stoi(line.substr(6));
}

void stop_peer(platform::Child& child) {
  // SIGTERM lets it stop serving; the Child's own drop would kill it.
  child.signal(SIGTERM);
  (void)child.wait();
}

TestCerts::TestCerts(std::vector<std::string> dns_names) {
  std::string d = dir_.str() + "/";
  // The CA comes first, since its key signs the leaf below. -nodes leaves the key unencrypted, so
  // openssl asks for no passphrase.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
           "/CN=Corvane test CA", "-days", "2", "-keyout", d + "ca.key", "-out", d + "ca.pem", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // The request carries no host names; they are added from leaf.ext when the CA signs it.
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
           "/CN=test peer", "-keyout", d + "leaf.key", "-out", d + "leaf.csr"});
  std::string san = "subjectAltName=IP:127.0.0.1";
  for (const auto& n : dns_names) san += ",DNS:" + n;
  {
    // The inner scope closes the stream, so the text is flushed before openssl reads the file.
    std::ofstream ext(d + "leaf.ext");
    ext << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  openssl({"x509", "-req", "-in", d + "leaf.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
           "-CAcreateserial", "-days", "2", "-out", d + "leaf.pem", "-extfile", d + "leaf.ext"});
}

UploadHost::UploadHost(const TestCerts* certs) {
  std::vector<std::string> args;
  // Without certificates the list stays empty and the URL below uses plain http.
  if (certs) args = {"--cert", certs->cert_file(), "--key", certs->key_file()};
  port_ = start_peer("upload_host.py", args, child_);
  url_ = std::string(certs ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

UploadHost::~UploadHost() { stop_peer(child_); }

core::Json UploadHost::call(const std::string& method, const std::string& name, const std::string& body) {
  http::Request req;
  req.method = method;
  req.url = url_ + "/_test/" + name;
  req.body = body;
  auto r = agent_.send(req);
  if (!r) throw std::runtime_error("upload host: " + name + ": " + r.error().text);
  auto json = core::parse_json(r->body);
  if (r->status != 200 || !json)
    throw std::runtime_error("upload host: " + name + " answered " + std::to_string(r->status) + ": " + r->body);
  return std::move(*json);
}

core::Json UploadHost::log() { return call("GET", "log", ""); }
void UploadHost::config(const core::Json& body) { (void)call("POST", "config", core::compact(body)); }
// The peer does the waiting and gets the timeout in its request; agent_ keeps its own limits,
// which this does not raise.
core::Json UploadHost::wait(int requests, int timeout_s) {
  return call("POST", "wait", core::compact(core::Json{{"requests", requests}, {"timeout", timeout_s}}));
}

TestHooks::TestHooks(std::string ca_file, std::vector<std::string> connect_to) {
  http::set_test_ca_file(std::move(ca_file));
  http::set_test_connect_to(std::move(connect_to));
}

TestHooks::~TestHooks() {
  // Clears the settings instead of restoring earlier ones, so when two guards overlap, the first
  // to go clears them for both.
  http::set_test_ca_file("");
  http::set_test_connect_to({});
}

}  // namespace support
