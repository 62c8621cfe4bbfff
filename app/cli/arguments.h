#pragma once
// The terminal program's command line: the options table, how each option
// takes its value, and which options go together. Nothing here prints;
// main shows what a stop asks for.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/answer_policy.h"
#include "preview/preview_tools.h"

namespace tess::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

enum class Action { Job, Verify, Info };

struct Arguments {
  AnswerMode mode = AnswerMode::Default;
  Action action = Action::Job;
  // The arguments the job's own command line takes: options and the file.
  std::vector<std::string> core;
  std::string file;                // the FILE operand
  int operands = 0;                // FILE operands seen
  std::optional<uint64_t> sizeKB;  // from the --size form
  std::string modeValue;           // lower case, from either form
  int recoverySegments = 1;        // --raid=K
  bool raid = false, comp = false, json = false, noProgress = false, verbose = false;
  bool parallelPack = false;  // --pack=parallel
  PreviewToolRequest tool;    // --find / --grab
};

// Why the program ends while reading its arguments.
struct Stop {
  enum class Kind {
    Help,     // the usage text on standard output, exit 0
    Version,  // the version on standard output, exit 0
    Usage,    // the usage text on standard error, exit 2
    Error,    // a usage error (text), exit 2
  };
  Kind kind = Kind::Error;
  std::string text;
};

struct ParsedArguments {
  Arguments arguments;
  std::optional<Stop> stop;           // set: the program ends here
  std::vector<std::string> warnings;  // options the chosen mode ignores
};

// Reads the arguments one by one, then checks how they combine.
ParsedArguments ParseArguments(const std::vector<std::string>& args);

// The usage errors of options that do not go together, in the order they are
// reported; nothing when the combination is sound.
std::optional<Stop> CheckCombination(const Arguments& arguments);

const char* UsageText();

// Prints "tessaline-cli: text" and the --help hint on standard error;
// returns kExitUsage.
int UsageError(const std::string& text);

// A --size value in KB: digits, then nothing (KB), K, M or G (powers of
// 1024) or KB, MB or GB (powers of 1000 KB, as the window's MB unit).
std::optional<uint64_t> ParseSizeKB(const std::string& value);

// The index file of the set that name belongs to, when name ends with a
// segment number other than 0000 (".0003.seg", any case) and that index
// file exists; empty otherwise.
std::string IndexFileOfLaterSegment(const std::string& name);

}  // namespace tess::cli
