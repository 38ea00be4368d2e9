/*
 * Turns an ffmpeg or ffprobe command line into one that logs at a single chosen level and, for
 * ffmpeg, may read its longest filter text from standard input. The arguments are classified first
 * and then copied without the options about banner, statistics and log level. The later passes
 * work on that shortened copy and its parallel list of classes, so both must grow together. The
 * result holds the new arguments and, if a filter was moved, the bytes the caller must feed to the
 * child.
 */
#include "jobs/quiet.h"

#include "core/textfmt.h"

namespace quiet {
namespace {

bool is_filter_option_name(std::string_view a) {
  return a == "-vf" || a == "-af" || a == "-filter:v" || a == "-filter:a" || a == "-filter_complex";
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when some analysis filter name stands in `text` as a whole word.
bool names_analysis_filter(std::string_view text) {
  for (std::string_view name : kAnalysisFilters) {
    for (std::size_t pos = text.find(name); pos != std::string_view::npos;
         pos = text.find(name, pos + 1)) {
      const std::size_t end = pos + name.size();
      // A match needs the text's edge or a non-word character on both sides: in "ametadata=print"
      // the name "metadata" at position 1 fails because of the "a" before it, while "ametadata"
      // itself matches.
      if ((pos == 0 || !is_word_char(text[pos - 1])) && (end == text.size() || !is_word_char(text[end])))
        return true;
    }
  }
  return false;
}

}  // namespace

std::string program_stem(std::string_view program_path) {
  std::size_t slash = program_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return textfmt::ascii_lower(name);
}

bool is_filter_option(std::string_view program, const std::vector<jobrules::ArgClass>& classes,
                      const std::vector<std::string>& args, std::size_t i) {
  // The bound is tested before classes[i + 1] is read; a last argument, which has no value after
  // it, is therefore never a filter option.
  return program == "ffmpeg" && i + 1 < classes.size() && classes[i] == jobrules::ArgClass::kOption &&
         classes[i + 1] == jobrules::ArgClass::kValue && is_filter_option_name(args[i]);
}

QuietRun quiet_ffmpeg_args(std::string_view program, const std::vector<std::string>& args) {
  if (program != "ffmpeg" && program != "ffprobe") return QuietRun{args, std::nullopt};
  const bool ffmpeg = program == "ffmpeg";
  const auto classes = jobrules::classify_ffmpeg_args(program, args);
  using jobrules::ArgClass;

  std::vector<std::string> kept;
  std::vector<ArgClass> kept_classes;
  std::optional<std::string> level;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (classes[i] == ArgClass::kOption) {
      if (a == "-hide_banner") continue;
      if (ffmpeg && (a == "-nostats" || a == "-nostdin")) continue;
      if ((a == "-v" || a == "-loglevel") && i + 1 < args.size() && classes[i + 1] == ArgClass::kValue) {
        // The extra step skips the value together with its option. When the level is given twice,
        // the later one wins.
        level = args[++i];
        continue;
      }
    }
    kept.push_back(a);
    kept_classes.push_back(classes[i]);
  }

  bool reads_stdin = false;
  for (std::size_t i = 0; i + 1 < kept.size(); ++i)
    if (kept_classes[i] == ArgClass::kOption && kept[i] == "-i" && kept_classes[i + 1] == ArgClass::kValue &&
        (kept[i + 1] == "-" || kept[i + 1] == "pipe:" || kept[i + 1] == "pipe:0"))
      reads_stdin = true;

  std::vector<std::size_t> filters;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (is_filter_option(program, kept_classes, kept, i)) filters.push_back(i);

  bool analysis = false;
  for (std::size_t f : filters) analysis = analysis || names_analysis_filter(kept[f + 1]);
  const std::string chosen = level ? *level : (analysis ? "info" : "error");

  QuietRun run;
  // Standard input can carry one thing: when an input already reads it, all filters stay on the
  // command line.
  if (!reads_stdin && !filters.empty()) {
    std::size_t longest = filters.front();
    // With >= the later of two equally long filter texts is the one moved.
    for (std::size_t f : filters)
      if (kept[f + 1].size() >= kept[longest + 1].size()) longest = f;
    run.input = kept[longest + 1];
    kept[longest + 1] = "pipe:0";
    // "-vf" becomes "-/vf", ffmpeg's form for an option whose value is read from the file named
    // next.
    kept[longest] = "-/" + kept[longest].substr(1);
  }
  run.args = {"-hide_banner", "-loglevel", chosen};
  if (ffmpeg) run.args.push_back("-nostats");
  if (ffmpeg && !reads_stdin) run.args.push_back("-nostdin");
  run.args.insert(run.args.end(), kept.begin(), kept.end());
  return run;
}

}  // namespace quiet
