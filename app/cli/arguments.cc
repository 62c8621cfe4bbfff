/*
 * Turns the program's arguments into an Arguments record, or into a Stop that tells the caller why
 * to end. ParseArguments walks the list and hands each argument to ReadArgument, which looks it up
 * in the kOptions table and runs that entry's handler on the shared record. What the table does
 * not claim goes to the job's own command line (core) if SplitCommandLine knows it, and otherwise
 * counts as the FILE. Options may come in any order, so CheckCombination and IgnoredOptions run
 * only after the last argument has been read without a stop.
 */
#include "app/cli/arguments.h"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/core/command_line.h"
#include "container/segment_naming.h"
#include "platform/file_util.h"

namespace tess::cli {
namespace {

// The limits quoted in this text are enforced elsewhere: K in SetRecoverySegments, the size units
// in ParseSizeKB, the --pack rules in CheckCombination. Change them together.
const char kUsage[] =
    "Usage: tessaline-cli [FILE] [OPTION]...\n"
    "Split FILE into segments, or rebuild a file from its segment index file\n"
    "(a name containing .0000.seg). Runs one job unattended.\n"
    "\n"
    "Job options, written --key[=value] or /KEY[=VALUE] (keys and values in any case):\n"
    "  --size=SIZE         segment size: a number of KB, or with a suffix K, M, G\n"
    "                      (powers of 1024) or KB, MB, GB (powers of 1000 KB);\n"
    "                      the /SIZE form reads its leading digits as KB (8 or\n"
    "                      more digits: divided by 1000, in MB)\n"
    "  --mode=std|vid|raw  standard split, video smart split, raw split\n"
    "  -o, --dest=DIR      destination directory (for a rebuild: of the rebuilt file)\n"
    "  --raid[=K]          write a parity segment (standard split); with K from 2\n"
    "                      to 16, K - 1 more recovery segments after it, so that\n"
    "                      the set survives the loss of any K segments\n"
    "  --comp              compress the segments (standard split); every copy of\n"
    "                      the program writes the same bytes for the same file\n"
    "  --pack=default|parallel  with --comp: parallel chooses the blocks so that\n"
    "                      every CPU compresses at once; faster, above all with\n"
    "                      small segments, and rebuilt like any set, but its\n"
    "                      bytes differ from the default's (usage error without\n"
    "                      --comp or outside a standard split)\n"
    "  --edittime=A,B      cut one clip from A to B seconds (smart split)\n"
    "  --editframe=A,B     cut one clip from frame A to frame B (smart split)\n"
    "  --auto, --quiet     accepted; every run is unattended\n"
    "Options with a value also take it as the next argument: --size 1440.\n"
    "\n"
    "Program options:\n"
    "  --answers=default|yes|no  how questions are answered when standard input\n"
    "                      is not a terminal (default: each default button)\n"
    "  -y                  the same as --answers=yes\n"
    "  --verify            check the segment set of the index FILE without writing\n"
    "  --info              list the segments and parameters of the set of the index FILE\n"
    "  --json              with --verify or --info: one JSON object on standard output\n"
    "  --find=keyframe|black|fade  print the time and frame number of the next\n"
    "                      keyframe, black frame or fade frame of the video FILE\n"
    "  --at=SECONDS        where --find starts (default 0)\n"
    "  --reverse           --find searches backwards (the last one at or before)\n"
    "  --grab=SECONDS --out=FILE  save the frame at SECONDS as a 24-bit bitmap\n"
    "                      (\".BMP\" is appended unless FILE ends in .bmp)\n"
    "  -q                  no progress display\n"
    "  --verbose           the full completion report instead of one line\n"
    "  -h, --help          show this text\n"
    "  -V, --version       show the version\n"
    "  --                  what follows is the FILE, even if it starts with '-'\n"
    "\n"
    "Messages and questions go to standard error, completion reports to standard\n"
    "output. A rebuild never replaces an existing file unless it completed with\n"
    "the right MD5 signature; a damaged result is kept as NAME.damaged.\n"
    "\n"
    "Exit status: 0 success (for --verify: the set rebuilds exactly), 1 the job\n"
    "failed, was refused or aborted (for --verify: the set does not rebuild\n"
    "exactly), 2 bad usage, 130 interrupted.\n"
    "\n"
    "Examples:\n"
    "  tessaline-cli big.iso --size=1350 --mode=raw   floppy-sized raw pieces\n"
    "  tessaline-cli movie.mpg --size=700M --raid      CD-sized segments with parity\n"
    "  tessaline-cli movie.mpg.0000.seg -o restore     rebuild into restore/\n"
    "  tessaline-cli movie.mpg.0000.seg --verify       is the set complete and sound?\n";

std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char, which bytes from 0x80 up are
  // where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Stop Error(std::string text) { return Stop{Stop::Kind::Error, std::move(text)}; }

// A number of seconds, not negative.
std::optional<double> ParseSeconds(const std::string& text) {
  // An empty text must be refused here: strtod would read nothing, leave end on the terminator and
  // pass the next test as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Trailing text such as "5s" leaves end short of the terminator. strtod also accepts "inf" and
  // "nan", so the value must be finite as well.
  if (*end != '\0' || !std::isfinite(v) || v < 0 || v > 1e9) return std::nullopt;
  return v;
}

// Lets the job's own splitter judge a single argument: something in slot 1 is taken to mean that
// it is an option the job knows.
bool IsCoreOption(const std::string& arg) {
  std::array<std::string, 10> slots = SplitCommandLine({arg});
  return !slots[1].empty();
}

// What an option does with its value (empty for options without one).
using Apply = std::optional<Stop> (*)(Arguments& out, const char* name, const std::string& value);

enum class Takes {
  Nothing,  // --name, or -x
  Value,    // --name=VALUE, or the value as the next argument
  NextOnly  // the value only as the next argument (--name=VALUE is the job's own form)
};

// One row of kOptions. Rows are filled by position, so a new field belongs at the end with a
// default. The handler gets longName as its name argument, which is null for -y and -q, so their
// handlers must not read it.
struct Option {
  const char* longName;   // matched in any case; nullptr: none
  const char* shortName;  // matched exactly; nullptr: none
  Takes takes;
  Apply apply;
  // Must be set for a row that takes a value or claims a prefix, since MissingValue appends it
  // without a null test.
  const char* missing = nullptr;  // the end of the error for a missing value
  bool namedAsTyped = false;      // that error names the option as typed, not by its long name
  // Needs a longName: OptionClaimingPrefix compares it without a null test.
  bool claimsPrefix = false;      // any longer --name... is this option without its value
};

// A stop ends the reading loop, so --help wins over mistakes that follow it, while a mistake
// before it is reported instead.
std::optional<Stop> Help(Arguments&, const char*, const std::string&) { return Stop{Stop::Kind::Help, ""}; }
std::optional<Stop> Version(Arguments&, const char*, const std::string&) { return Stop{Stop::Kind::Version, ""}; }

std::optional<Stop> SetAnswers(Arguments& out, const char*, const std::string& value) {
  auto m = ParseAnswerMode(value);
  if (!m) return Error("invalid answer mode '" + value + "' (default, yes or no)");
  out.mode = *m;
  return std::nullopt;
}

std::optional<Stop> AnswerYes(Arguments& out, const char*, const std::string&) {
  // Writes the same field as --answers, so the last of the two on the line decides.
  out.mode = AnswerMode::Yes;
  return std::nullopt;
}

// The options that only switch something on.
template <bool Arguments::*flag>
std::optional<Stop> SetFlag(Arguments& out, const char*, const std::string&) {
  // The member is a template argument, so each instantiation is a plain function that fits the
  // table's Apply column.
  out.*flag = true;
  return std::nullopt;
}

template <Action action>
std::optional<Stop> SetAction(Arguments& out, const char*, const std::string&) {
  // With both --verify and --info given, the later one replaces the earlier without an error.
  out.action = action;
  return std::nullopt;
}

std::optional<Stop> SetReverse(Arguments& out, const char*, const std::string&) {
  out.tool.reverse = true;
  return std::nullopt;
}

std::optional<Stop> SetFind(Arguments& out, const char*, const std::string& value) {
  std::string v = Lower(value);
  if (v != "keyframe" && v != "black" && v != "fade")
    return Error("invalid frame type '" + value + "' (keyframe, black or fade)");
  // Stored in lower case. An empty find means that no search was asked for, which CheckCombination
  // relies on.
  out.tool.find = v;
  return std::nullopt;
}

std::optional<Stop> SetOut(Arguments& out, const char*, const std::string& value) {
  // "--out=" arrives here with an empty value, not as a missing one. It is refused because
  // CheckCombination reads an empty out as not given.
  if (value.empty()) return Error("option '--out' needs a file name");
  out.tool.out = value;
  return std::nullopt;
}

// --at and --grab.
std::optional<Stop> SetSeconds(Arguments& out, const char* name, const std::string& value) {
  std::optional<double> s = ParseSeconds(value);
  if (!s) return Error("invalid time '" + value + "' for '" + name + "' (seconds, 0 or more)");
  // The name is the table's long name, not what was typed, so "--AT=5" also compares equal to
  // "--at".
  if (std::string(name) == "--at")
    out.tool.at = *s;
  else
    out.tool.grab = *s;
  return std::nullopt;
}

std::optional<Stop> SetDest(Arguments& out, const char*, const std::string& value) {
  // The job gets the value joined to its option: "-o restore" becomes the single argument
  // "--dest=restore".
  out.core.push_back("--dest=" + value);
  return std::nullopt;
}

std::optional<Stop> SetSize(Arguments& out, const char*, const std::string& value) {
  // The size travels in its own field and not in core; main puts it on the split page after the
  // job's command line has been processed.
  out.sizeKB = ParseSizeKB(value);
  // Above 9999999 KB main stores the size as whole MB of 1000 KB, so the ceiling is 9999999 MB, or
  // 9999999000 KB.
  if (!out.sizeKB || *out.sizeKB > 9999999ull * 1000)
    return Error("invalid size '" + value + "' (a number of KB, or with K, M, G, KB, MB or GB)");
  return std::nullopt;
}

std::optional<Stop> SetMode(Arguments& out, const char*, const std::string& value) {
  // Kept besides the copy in core because CheckCombination and IgnoredOptions need to know the
  // mode. If the mode is given twice, the later one stands here.
  out.modeValue = Lower(value);
  if (out.modeValue != "std" && out.modeValue != "vid" && out.modeValue != "raw")
    return Error("invalid mode '" + value + "' (std, vid or raw)");
  out.core.push_back("--mode=" + out.modeValue);
  return std::nullopt;
}

std::optional<Stop> SetPack(Arguments& out, const char*, const std::string& value) {
  const std::string v = Lower(value);
  if (v != "default" && v != "parallel") return Error("invalid packing '" + value + "' (default or parallel)");
  // Assigned both ways, so a later --pack=default undoes an earlier --pack=parallel.
  out.parallelPack = v == "parallel";
  return std::nullopt;
}

// --edittime and --editframe go to the job's command line as they are.
std::optional<Stop> PassToJob(Arguments& out, const char* name, const std::string& value) {
  // The value is not checked here. "--editframe 10,20" is passed on as "--editframe=10,20", with
  // the name in the table's lower case.
  out.core.push_back(std::string(name) + "=" + value);
  return std::nullopt;
}

constexpr const char* kNeedsValue = "needs a value";

// The options of the program itself and those it reads for the job; every
// other option goes to the job's command line when that knows it.
const Option kOptions[] = {
    {"--help", "-h", Takes::Nothing, Help},
    {"--version", "-V", Takes::Nothing, Version},
    {"--answers", nullptr, Takes::Value, SetAnswers, "needs default, yes or no", false, true},
    {nullptr, "-y", Takes::Nothing, AnswerYes},
    {nullptr, "-q", Takes::Nothing, SetFlag<&Arguments::noProgress>},
    {"--verbose", nullptr, Takes::Nothing, SetFlag<&Arguments::verbose>},
    {"--json", nullptr, Takes::Nothing, SetFlag<&Arguments::json>},
    {"--find", nullptr, Takes::Value, SetFind, kNeedsValue},
    {"--at", nullptr, Takes::Value, SetSeconds, kNeedsValue},
    {"--grab", nullptr, Takes::Value, SetSeconds, kNeedsValue},
    {"--out", nullptr, Takes::Value, SetOut, kNeedsValue},
    {"--reverse", nullptr, Takes::Nothing, SetReverse},
    {"--verify", nullptr, Takes::Nothing, SetAction<Action::Verify>},
    {"--info", nullptr, Takes::Nothing, SetAction<Action::Info>},
    {"--dest", "-o", Takes::NextOnly, SetDest, "needs a directory", true},
    {"--size", nullptr, Takes::Value, SetSize, kNeedsValue, true},
    {"--mode", nullptr, Takes::Value, SetMode, kNeedsValue, true},
    {"--pack", nullptr, Takes::Value, SetPack, kNeedsValue, true},
    {"--edittime", nullptr, Takes::Value, PassToJob, kNeedsValue, true},
    {"--editframe", nullptr, Takes::Value, PassToJob, kNeedsValue, true},
};

// An argument as the table matches it: "--KEY=VALUE" splits at its first
// '=', the key in lower case.
struct Spelling {
  // The whole argument in lower case when nothing was split off.
  std::string key;
  // Unset means there was no '='; "--out=" gives a value that is set but empty. TakeValue depends
  // on the difference.
  std::optional<std::string> value;
};

Spelling Spell(const std::string& arg) {
  const std::string lower = Lower(arg);
  // Lowering keeps the length, so the position found in lower also cuts arg, and the value keeps
  // its case: "--OUT=A.bmp" gives "--out" and "A.bmp". Arguments that do not start with "--", such
  // as "/MODE=raw", stay whole.
  if (size_t eq = lower.find('='); lower.rfind("--", 0) == 0 && eq != std::string::npos)
    return {lower.substr(0, eq), arg.substr(eq + 1)};
  return {lower, std::nullopt};
}

const Option* FindOption(const std::string& arg, const Spelling& s) {
  for (const Option& o : kOptions) {
    // Compared with the argument as typed, since -V must not match -v.
    if (o.shortName && arg == o.shortName) return &o;
    // An '=' value matches only rows with Takes::Value. "--dest=DIR" therefore finds no row and
    // goes on to the job's command line, while "--dest DIR" is handled by SetDest.
    if (o.longName && s.key == o.longName && (!s.value || o.takes == Takes::Value)) return &o;
  }
  return nullptr;
}

// An option whose name begins the key (--answersX): a missing value.
const Option* OptionClaimingPrefix(const Spelling& s) {
  // Runs after FindOption has failed, so the exact name never gets here: "--answersyes" does, and
  // is reported as --answers without its value.
  for (const Option& o : kOptions)
    if (o.claimsPrefix && s.key.rfind(o.longName, 0) == 0) return &o;
  return nullptr;
}

// The value of args[i]: after its '=', or the next argument (then i moves
// past it); nothing when neither is there.
std::optional<std::string> TakeValue(const std::vector<std::string>& args, size_t& i, const Spelling& s) {
  if (s.value) return s.value;
  // The next argument is taken whatever it looks like, even with a leading '-': "--out -x.bmp"
  // names the file "-x.bmp".
  if (i + 1 < args.size()) return args[++i];
  return std::nullopt;
}

Stop MissingValue(const Option& o, const std::string& typed) {
  // With nothing after it, "-o" is reported as typed, "option '-o' needs a directory", but "--AT"
  // as "option '--at' needs a value".
  return Error("option '" + (o.namedAsTyped ? typed : std::string(o.longName)) + "' " + o.missing);
}

// The /KEY form keeps its own reading; RAID, COMP and MODE are noted to say
// when the mode ignores them.
void NoteJobOption(Arguments& out, const std::string& arg) {
  // Drops the leading slashes or dashes, so /RAID and --raid compare alike. The argument must hold
  // some other character, or substr would throw.
  const std::string upper = ToUpper(arg.substr(arg.find_first_not_of("/-")));
  if (upper == "RAID") out.raid = true;
  if (upper == "COMP") out.comp = true;
  if (upper.rfind("MODE=", 0) == 0) out.modeValue = Lower(upper.substr(5));
  // Passed on as typed; the upper-case copy serves only the tests above.
  out.core.push_back(arg);
}

std::optional<Stop> AddFile(Arguments& out, const std::string& arg) {
  // Counted before the test, so the first file leaves operands at 1, the count CheckCombination
  // demands for --find and --grab.
  if (++out.operands > 1) return Error("more than one file given: '" + arg + "'");
  if (arg == "-") return Error("reading standard input is not supported");
  // Kept twice: in core for the job, and in file for the preview tools, the inspections and the
  // --pack check.
  out.core.push_back(arg);
  out.file = arg;
  return std::nullopt;
}

// --raid=K: the parity segment and K - 1 recovery segments; the job's
// command line gets the plain RAID option.
std::optional<Stop> SetRecoverySegments(Arguments& out, const std::string& value) {
  char* end = nullptr;
  const long k = std::strtol(value.c_str(), &end, 10);
  // strtol clamps a number too big for long, so such input still fails the upper limit. K = 1 is
  // accepted and equals plain --raid, as recoverySegments starts at 1.
  if (value.empty() || *end != '\0' || k < 1 || k > 16)
    return Error("invalid number of recovery segments '" + value + "' (1 to 16)");
  out.recoverySegments = static_cast<int>(k);
  // Sends the option without its number: "--raid=3" leaves "--raid" in core, raid set and
  // recoverySegments at 3.
  NoteJobOption(out, "--raid");
  return std::nullopt;
}

// Reads args[i] (and its value, moving i past it).
std::optional<Stop> ReadArgument(const std::vector<std::string>& args, size_t& i, Arguments& out) {
  const std::string& arg = args[i];
  const Spelling s = Spell(arg);
  // Tested before the table, which has no --raid row. Plain --raid has no value and falls through
  // to the job's options below.
  if (s.key == "--raid" && s.value) return SetRecoverySegments(out, *s.value);
  if (const Option* o = FindOption(arg, s)) {
    if (o->takes == Takes::Nothing) return o->apply(out, o->longName, std::string());
    std::optional<std::string> value = TakeValue(args, i, s);
    if (!value) return MissingValue(*o, arg);
    return o->apply(out, o->longName, *value);
  }
  // Has to come before the job's options and the unknown-option error, so that the user hears
  // about the missing value.
  if (const Option* o = OptionClaimingPrefix(s)) return MissingValue(*o, arg);
  if (IsCoreOption(arg)) {
    NoteJobOption(out, arg);
    return std::nullopt;
  }
  // Only a leading '-' makes an unknown option. An unknown argument with a leading '/' may be an
  // absolute path, so it is taken as the FILE; a lone "-" goes on to AddFile for its own message.
  if (arg.size() > 1 && arg[0] == '-') return Error("unknown option '" + arg + "'");
  return AddFile(out, arg);
}

// Raw and video smart splits write no parity and no compression.
std::vector<std::string> IgnoredOptions(const Arguments& a) {
  std::vector<std::string> warnings;
  // An empty modeValue means that no mode was given, and it draws no warning, like "std".
  if (a.modeValue != "raw" && a.modeValue != "vid") return warnings;
  const std::string name = a.modeValue == "raw" ? "raw split" : "video smart split";
  // Only a warning: the option stays in core and the job goes on.
  if (a.raid) warnings.push_back("warning: --raid is ignored by the " + name);
  if (a.comp) warnings.push_back("warning: --comp is ignored by the " + name);
  return warnings;
}

}  // namespace

const char* UsageText() { return kUsage; }

int UsageError(const std::string& text) {
  std::fprintf(stderr, "tessaline-cli: %s\nTry 'tessaline-cli --help' for more information.\n", text.c_str());
  return kExitUsage;
}

std::optional<uint64_t> ParseSizeKB(const std::string& value) {
  size_t digits = 0;
  while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
  // Twelve digits keep both steps in range: stoull cannot overflow, and 999999999999 times the
  // largest factor, 1048576, is about 1.05e18, well inside 64 bits.
  if (digits == 0 || digits > 12) return std::nullopt;
  const uint64_t n = std::stoull(value.substr(0, digits));
  const std::string suffix = Lower(value.substr(digits));
  // Factors in KB. "700M" gives 700 * 1024 = 716800 and "700MB" gives 700 * 1000 = 700000. A
  // fraction fails, because "1.5G" leaves the suffix ".5g".
  static const std::pair<const char*, uint64_t> kUnits[] = {
      {"", 1}, {"k", 1}, {"m", 1024}, {"g", 1024 * 1024}, {"kb", 1}, {"mb", 1000}, {"gb", 1000 * 1000}};
  for (const auto& [name, factor] : kUnits)
    if (suffix == name) return n * factor;
  return std::nullopt;
}

std::string IndexFileOfLaterSegment(const std::string& name) {
  const std::string upper = ToUpper(FileNamePart(name));
  // The ending ".0003.seg" takes nine characters, and at least one must remain for the name before
  // it.
  if (upper.size() < 10) return std::string();
  const std::string end = upper.substr(upper.size() - 9);
  // In the nine characters, 0 is the dot, 1 to 4 are the number and 5 to 8 are ".SEG". Number 0000
  // is the index file itself, so it does not count as a later segment.
  if (end[0] != '.' || end.compare(5, 4, ".SEG") != 0 || end.compare(1, 4, "0000") == 0) return std::string();
  for (int i = 1; i <= 4; ++i)
    if (!std::isdigit(static_cast<unsigned char>(end[i]))) return std::string();
  // Cut from the name as given, so the directory and the case of the extension survive:
  // "d/a.0003.SEG" gives "d/a.0000.SEG".
  std::string index = name.substr(0, name.size() - 9) + ".0000" + name.substr(name.size() - 4);
  return FileExists(index) ? index : std::string();
}

std::optional<Stop> CheckCombination(const Arguments& a) {
  // The order of these checks decides which error is shown when several apply.
  if (a.tool.any()) {
    if (!a.tool.find.empty() && a.tool.grab) return Error("--find and --grab cannot be used together");
    if (a.tool.grab && a.tool.out.empty()) return Error("--grab needs --out=FILE");
    if (a.action != Action::Job) return Error("--find and --grab cannot be used with --verify or --info");
    if (a.operands != 1) return Error("--find and --grab need the video FILE");
  } else if (a.tool.reverse || !a.tool.out.empty()) {
    return Error("--reverse and --out go with --find or --grab");
  }
  // Only the FILE and the job's options fill core, so "--size=1440" alone also ends with the usage
  // text. --verify without a FILE passes here and is refused by main.
  if (a.core.empty() && a.action == Action::Job) return Stop{Stop::Kind::Usage, ""};
  if (a.json && a.action == Action::Job) return Error("--json goes with --verify or --info");
  // The parallel packing is a way of writing compressed standard segments;
  // anywhere else it would change nothing, which the user should hear.
  if (a.parallelPack) {
    if (a.action != Action::Job) return Error("--pack=parallel goes with a split, not with --verify or --info");
    // An empty modeValue passes, as it counts as the standard split.
    if (a.modeValue == "raw" || a.modeValue == "vid")
      return Error("--pack=parallel goes with the standard split (--mode=std)");
    if (!a.comp) return Error("--pack=parallel needs --comp: it packs compressed segments");
    // A later segment whose index file exists is refused too, because main turns such a split into
    // a rebuild.
    if (NamesIndexFile(a.file) || !IndexFileOfLaterSegment(a.file).empty())
      return Error("--pack=parallel goes with a split, not with a rebuild");
  }
  return std::nullopt;
}

ParsedArguments ParseArguments(const std::vector<std::string>& args) {
  ParsedArguments parsed;
  // After a stop this holds only what was read up to then, so callers must look at stop first.
  Arguments& out = parsed.arguments;
  bool optionsEnded = false;  // after "--" every argument is a file name
  // ReadArgument gets i by reference and moves it past a value taken from the next argument, so
  // that value is not read again as an option or file.
  for (size_t i = 0; i < args.size() && !parsed.stop; ++i) {
    // Tested before "--", so a second "--" is a file name.
    if (optionsEnded)
      parsed.stop = AddFile(out, args[i]);
    else if (args[i] == "--")
      optionsEnded = true;
    else
      parsed.stop = ReadArgument(args, i, out);
  }
  if (!parsed.stop) parsed.stop = CheckCombination(out);
  if (!parsed.stop) parsed.warnings = IgnoredOptions(out);
  return parsed;
}

}  // namespace tess::cli
