// Logs lines of 100, 2,000 and 100,000 characters through a sealed logger
// with 256 registered job word sets and prints lines per second and the
// cost per character. The cost must grow with the line's length, not with
// the number of words: the same run with 400 words per set instead of 4
// shows it, as do a few texts made to make regular expressions backtrack.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/pclog.h"
#include "support/tempdir.h"

namespace {

std::string line_of(std::size_t chars, int seed) {
  static const char* pieces[] = {
      "frame 1200 of 5400 ", "show_17 ", "/Users/editor/Projects/show_3/cut_3.mov ", "speed=1.5x ",
      "bitrate=3000kbits/s ", "Episode 12 rough cut ", "token? no ", "q=3 ", "\xC3\xA9t\xC3\xA9 ",
  };
  std::string s;
  for (int i = seed; s.size() < chars; ++i) s += pieces[i % 9];
  s.resize(chars);
  return s;
}

core::Json job(int i, int words) {
  core::Json args = core::Json::object();
  args["input"] = "/Users/editor/Projects/show_" + std::to_string(i) + "/cut_" + std::to_string(i) + ".mov";
  args["output"] = "/Users/editor/Exports/final_" + std::to_string(i) + ".mp4";
  args["title"] = "Episode " + std::to_string(i) + " rough cut";
  core::Json extra = core::Json::array();
  for (int w = 3; w < words; ++w) extra.push_back("word_" + std::to_string(i) + "_" + std::to_string(w));
  args["extra"] = extra;
  return args;
}

struct Run {
  double seconds_per_line;
};

Run time_lines(pclog::PcLogger& logger, const std::string& text, int count) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) pclog::log(logger, 1'716'447'849'031, "helper", "info", text);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {s / count};
}

std::shared_ptr<pclog::PcLogger> make_logger(const support::ScopedTempDir& dir, int words,
                                             int sets = 256) {
  auto secret = crypto::random_secret(32);
  pclog::LoggerOptions o;
  o.data_folder = dir.str();
  o.log_key = crypto::base64url_encode(*crypto::x25519_public(secret.bytes()));
  o.send_switch = [] { return false; };
  o.home_folders = std::vector<std::string>{"/Users/editor"};
  auto logger = pclog::new_logger(o);
  pclog::add_private_word(*logger, "dt_0123456789abcdefghij");
  for (int i = 0; i < sets; ++i) pclog::set_private_words(*logger, job(i, words));
  return logger;
}

}  // namespace

// A line that holds no job word (nor a home folder or a secret).
std::string plain_line(std::size_t chars) {
  std::string s;
  while (s.size() < chars) s += "frame 1200 of 5400 speed=1.5x bitrate=3000kbits/s q=3 ";
  s.resize(chars);
  return s;
}

// The same line with one job word of the oldest set in its middle.
std::string one_word_line(std::size_t chars) {
  const std::string word = " cut_0.mov ";
  std::string s = plain_line(chars - word.size());
  s.insert(s.size() / 2, word);
  return s;
}

// The cost of a line must not grow with the number of word sets the logger
// holds, whether it holds no job word or one.
void sets_ratio(const char* title, std::string (*line)(std::size_t)) {
  std::printf("%s, 1 set against 256 sets\n", title);
  const std::size_t sizes[] = {100, 100'000};
  const int counts[] = {2000, 10};
  for (int k = 0; k < 2; ++k) {
    double per_line[2];
    int i = 0;
    for (int sets : {1, 256}) {
      support::ScopedTempDir dir;
      auto logger = make_logger(dir, 4, sets);
      per_line[i++] = time_lines(*logger, line(sizes[k]), counts[k]).seconds_per_line;
    }
    std::printf("  %7zu characters: %9.1f us/line with 1 set, %9.1f us/line with 256 sets, ratio %.2f\n",
                sizes[k], per_line[0] * 1e6, per_line[1] * 1e6, per_line[1] / per_line[0]);
  }
  std::printf("\n");
}

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  sets_ratio("lines without job words", plain_line);
  sets_ratio("one job word in the line", one_word_line);
  const std::size_t sizes[] = {100, 2000, 100'000};
  const int counts[] = {2000, 1000, 20};
  for (int words : {4, 400}) {
    support::ScopedTempDir dir;
    auto logger = make_logger(dir, words);
    std::printf("256 job word sets of %d words each\n", words);
    double per_char[3];
    double per_line[3];
    for (int k = 0; k < 3; ++k) {
      Run r = time_lines(*logger, line_of(sizes[k], k), counts[k]);
      per_line[k] = r.seconds_per_line;
      per_char[k] = r.seconds_per_line / static_cast<double>(sizes[k]);
      std::printf("  %7zu characters: %10.1f lines/s  %9.1f us/line  %7.1f ns/character\n",
                  sizes[k], 1.0 / r.seconds_per_line, r.seconds_per_line * 1e6, per_char[k] * 1e9);
    }
    std::printf("  time per line, 2,000 / 100:     %6.1f (length ratio 20)\n", per_line[1] / per_line[0]);
    std::printf("  time per line, 100,000 / 2,000: %6.1f (length ratio 50)\n", per_line[2] / per_line[1]);
    std::printf("  cost per character, 100,000 / 2,000: %4.2f (1.0 is linear)\n\n",
                per_char[2] / per_char[1]);
  }

  // Texts that make naive patterns backtrack; each must cost about as much
  // as an ordinary line of its length.
  support::ScopedTempDir dir;
  auto logger = make_logger(dir, 4);
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    while (out.size() < n) out += s;
    return out;
  };
  const std::pair<const char*, std::string> hard[] = {
      {"ordinary", line_of(100'000, 0)},
      {"colons after a scheme", "x a://" + std::string(100'000, ':') + " @"},
      {"a-a-a-", repeat("a-", 100'000)},
      {"a.a.a.", repeat("a.", 100'000) + "://"},
      {"slashes", std::string(100'000, '/') + "x Users/editor"},
      {"begin markers", repeat("-----BEGIN PRIVATE KEY-----", 100'000)},
      {"JWT-like", repeat("eyJa.", 100'000)},
  };
  std::printf("100,000-character texts made to backtrack\n");
  for (const auto& [name, text] : hard) {
    Run r = time_lines(*logger, text, 5);
    std::printf("  %-22s %9.1f ms/line\n", name, r.seconds_per_line * 1e3);
  }
  return 0;
}
