// What a Linux user expects around the programs: man pages that render,
// and bash completion of the options and of index files.
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace tess::testing {
namespace {

#ifdef TESS_MAN_PAGES
TEST(Packaging, ManPagesRender) {
  struct Row {
    std::string page;
    std::vector<std::string> says;
  };
  std::vector<Row> rows = {
      {"tessaline-cli.1",
       {"tessaline-cli - split files into segments and rebuild them", "--verify", "Exit status: 0 success"}}};
  if (PathExists(std::string(TESS_BINARY_DIR) + "/tessaline"))
    rows.push_back(
        {"tessaline.1",
         {"tessaline - split files into segments and rebuild them, in a window", "--quiet", "Exit status: 10"}});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.page);
    CommandResult man = RunCommand({"man", "-l", std::string(TESS_BINARY_DIR) + "/man/" + r.page},
                                   {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=200", "LANG=C.UTF-8"});
    ASSERT_EQ(man.exitCode, 0) << man.err;
    // man marks option names with backspaces when it writes to a pipe.
    std::string plain;
    for (char c : man.out) {
      if (c == '\b' && !plain.empty())
        plain.pop_back();
      else
        plain += c;
    }
    for (const auto& s : r.says) EXPECT_TRUE(Contains(plain, s)) << s << "\n" << plain;
  }
}
#endif

// Runs the completion function for words (the last one being completed) in
// dir; the candidates, one a line.
std::string Complete(const std::string& dir, const std::string& words) {
  const std::string script = "source '" + std::string(TESS_SOURCE_DIR) +
                             "/resources/tessaline-cli.bash-completion' && cd '" + dir + "' && COMP_WORDS=(" + words +
                             ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && { _tessaline_cli; true; } && "
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
  return RunCommand({"bash", "-c", script}).out;
}

TEST(Packaging, BashCompletion) {
  CommandResult shown = RunCommand({"bash", "-c",
                                    "source '" + std::string(TESS_SOURCE_DIR) +
                                        "/resources/tessaline-cli.bash-completion' && complete -p tessaline-cli"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out, "complete -o filenames -F _tessaline_cli tessaline-cli\n");

  TempDir dir;
  for (const char* name : {"a.bin", "a.bin.0000.seg", "a.bin.0001.seg", "b.bin.0000.SEG"}) WriteFile(dir / name, "x");
  struct Row {
    std::string words, candidates;
  };
  const std::vector<Row> rows = {
      {"tessaline-cli --ver", "--verbose\n--verify\n--version\n"},
      {"tessaline-cli --mode ''", "raw\nstd\nvid\n"},
      {"tessaline-cli --mode = r", "raw\n"},
      {"tessaline-cli --answers=n", "no\n"},
      {"tessaline-cli --verify ''", "a.bin.0000.seg\nb.bin.0000.SEG\n"},
      {"tessaline-cli a", "a.bin\na.bin.0000.seg\na.bin.0001.seg\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(Complete(dir.path(), r.words), r.candidates) << r.words;
}

}  // namespace
}  // namespace tess::testing
