// The option parser against the behaviour of Go's flag package with ContinueOnError.
#include <gtest/gtest.h>

#include <sstream>

#include "base/flags.h"

namespace talvex::base {
namespace {

using Args = std::vector<std::string>;

// Expected summary, compared byte for byte: flags sorted by name, each as "  -name string", then a
// line of four spaces and a tab before the usage text, with a non-empty default quoted at its end.
constexpr std::string_view kServerSummary =
    "Usage of server:\n"
    "  -data string\n"
    "    \tstate directory (default \"/data\")\n"
    "  -listen string\n"
    "    \tlisten address (default \":2222\")\n";

// Each call builds a new set, so values parsed in one case never carry into the next; "listen" is
// added before "data" so the summary must sort.
FlagSet serverFlags() {
  FlagSet flags("server");
  // Defined out of name order: the summary sorts.
  flags.addString("listen", ":2222", "listen address");
  flags.addString("data", "/data", "state directory");
  return flags;
}

// One or two dashes are alike, and a value may follow as the next argument or after "=". Only the
// first "=" splits, so "-listen=a=b" gives "a=b", and the last repeat wins. Parsing stops at the
// first argument that is not a flag, a lone "-" or an empty string, and keeps it in positional.
// Only the first "--" is dropped, so "-data /x -- --" leaves {"--"}.
TEST(Flags, ParsesEverySpelling) {
  struct Case {
    Args args;
    std::string listen;
    std::string data;
    Args positional;
  };
  const Case cases[] = {
      {{}, ":2222", "/data", {}},
      {{"-listen", ":1"}, ":1", "/data", {}},
      {{"-listen=:1"}, ":1", "/data", {}},
      {{"--listen", ":1"}, ":1", "/data", {}},
      {{"--listen=:1"}, ":1", "/data", {}},
      {{"-listen="}, "", "/data", {}},
      {{"-listen=a=b"}, "a=b", "/data", {}},
      {{"-listen", "-data"}, "-data", "/data", {}},  // a value may start with "-"
      {{"-listen", ":1", "-listen", ":2"}, ":2", "/data", {}},
      {{"-data", "/x", "rest", "-listen", ":1"}, ":2222", "/x", {"rest", "-listen", ":1"}},
      {{"-", "-listen", ":1"}, ":2222", "/data", {"-", "-listen", ":1"}},
      {{"--", "-listen", ":1"}, ":2222", "/data", {"-listen", ":1"}},
      {{"-data", "/x", "--", "--"}, ":2222", "/x", {"--"}},
      {{"", "-listen", ":1"}, ":2222", "/data", {"", "-listen", ":1"}},
  };
  for (const auto& c : cases) {
    FlagSet flags = serverFlags();
    std::ostringstream err;
    // ASSERT stops a case whose parse failed before its values are read; the printed arguments
    // name the case.
    ASSERT_EQ(flags.parse(c.args, err), FlagSet::Outcome::Ok) << ::testing::PrintToString(c.args);
    EXPECT_EQ(flags.get("listen"), c.listen) << ::testing::PrintToString(c.args);
    EXPECT_EQ(flags.get("data"), c.data) << ::testing::PrintToString(c.args);
    EXPECT_EQ(flags.positional(), c.positional) << ::testing::PrintToString(c.args);
    // A successful parse writes nothing to the error stream.
    EXPECT_EQ(err.str(), "");
  }
}

// Each error is one line naming the flag with a single dash, however it was spelled ("--port=1"
// reports "-port"), followed by the summary. Three dashes, or a name that starts with "=", is a
// syntax error, and an unknown flag fails even after valid ones.
TEST(Flags, ReportsErrorsWithTheSummary) {
  struct Case {
    Args args;
    std::string line;
  };
  const Case cases[] = {
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"--port=1"}, "flag provided but not defined: -port"},
      {{"-data", "/x", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"--data"}, "flag needs an argument: -data"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    FlagSet flags = serverFlags();
    std::ostringstream err;
    EXPECT_EQ(flags.parse(c.args, err), FlagSet::Outcome::Error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), c.line + "\n" + std::string(kServerSummary));
  }
}

TEST(Flags, HelpWordsPrintTheSummaryUnlessDefined) {
  // Help words in either dash form return Help and print only the summary, with no error line,
  // even after valid flags and with an argument after them.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--h"}, Args{"--help"}, Args{"-data", "/x", "-h", "y"}}) {
    FlagSet flags = serverFlags();
    std::ostringstream err;
    EXPECT_EQ(flags.parse(args, err), FlagSet::Outcome::Help) << ::testing::PrintToString(args);
    EXPECT_EQ(err.str(), kServerSummary);
  }

  // Once "h" is defined, "-h" is that flag and takes the next argument as its value, but "-help"
  // is still a help word.
  FlagSet withH("x");
  withH.addString("h", "", "host");
  std::ostringstream err;
  EXPECT_EQ(withH.parse({"-h", "example"}, err), FlagSet::Outcome::Ok);
  EXPECT_EQ(withH.get("h"), "example");
  EXPECT_EQ(withH.parse({"-help"}, err), FlagSet::Outcome::Help);
}

// A usage text with a newline continues on a second line with the same indent, and the default
// follows the last line, quoted with \" and \t escapes. An empty default adds no "(default ...)",
// and a set with no flags prints only the heading.
TEST(Flags, SummaryLayout) {
  EXPECT_EQ(serverFlags().summary(), kServerSummary);

  FlagSet flags("add-admin");
  flags.addString("allow", "", "machines this admin may reach");
  flags.addString("comment", "a \"b\"\t", "two\nlines");
  EXPECT_EQ(flags.summary(),
            "Usage of add-admin:\n"
            "  -allow string\n"
            "    \tmachines this admin may reach\n"
            "  -comment string\n"
            "    \ttwo\n"
            "    \tlines (default \"a \\\"b\\\"\\t\")\n");
  EXPECT_EQ(FlagSet("version").summary(), "Usage of version:\n");
}

}  // namespace
}  // namespace talvex::base
