// The talvex binary as a user runs it: sub-command dispatch, usage and version, exit statuses, and
// option parsing for every sub-command — standard output versus standard error included.
#include <gtest/gtest.h>

#include "cli/usage.h"
#include "support/process.h"

namespace talvex {
namespace {

using testing::ProcessResult;
using testing::runProcess;
using testing::talvexBinary;

// Runs the built binary with args placed after its own path, capturing status, stdout and stderr.
ProcessResult talvex(std::vector<std::string> args) {
  args.insert(args.begin(), talvexBinary());
  return runProcess(args);
}

TEST(Dispatch, UsageVersionAndUnknownCommands) {
  const std::string usage = cli::usageText();
  ASSERT_TRUE(usage.starts_with("talvex 0.1.0 \xE2\x80\x94 self-hosted SSH jumpbox with reverse tunnels\n"));
  EXPECT_EQ(usage.size(), 1845u - 2 + 5);  // the format is 1845 bytes; "%s" becomes "0.1.0"

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Bare help forms print usage to stdout with status 0, while no command or an unknown one prints
  // it to stderr with status 2; unknown names appear quoted with tab and quote escaped, matching
  // is case-sensitive, and version ignores any extra words.
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-help"}, 2, "", "unknown command \"-help\"\n\n" + usage},
      {{"HELP"}, 2, "", "unknown command \"HELP\"\n\n" + usage},
      {{"bad\tword\""}, 2, "", "unknown command \"bad\\tword\\\"\"\n\n" + usage},
      {{"version"}, 0, "0.1.0\n", ""},
      {{"version", "extra", "words"}, 0, "0.1.0\n", ""},
  };
  for (const auto& c : cases) {
    // Labels each failure with the first argument, or "(none)" for the empty case.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto result = talvex(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// Each entry is the exact summary a sub-command prints, options sorted by name with their
// defaults.
TEST(Dispatch, EverySubCommandHasItsOptionSummary) {
  const std::pair<std::string, std::string> summaries[] = {
      {"server",
       "Usage of server:\n  -data string\n    \tstate directory (default \"/data\")\n"
       "  -listen string\n    \tlisten address (default \":2222\")\n"},
      {"keygen", "Usage of keygen:\n  -comment string\n    \tkey comment (default \"talvex-host-key\")\n"},
      {"show-host-key", "Usage of show-host-key:\n  -data string\n    \tstate directory (default \"/data\")\n"},
      {"add-client",
       "Usage of add-client:\n  -data string\n    \tstate directory (default \"/data\")\n"
       "  -server string\n    \tpublic address clients dial, host:port\n"},
      {"add-admin",
       "Usage of add-admin:\n  -allow string\n    \tcomma-separated machine names/globs this admin may reach "
       "(default: all)\n  -data string\n    \tstate directory (default \"/data\")\n"},
      {"client",
       "Usage of client:\n  -config string\n    \tpath to config.json\n  -seed string\n    \trun directly from a "
       "seed (no install)\n  -target string\n    \tlocal address tunnels connect to (with -seed) (default "
       "\"127.0.0.1:22\")\n"},
      {"enroll",
       "Usage of enroll:\n  -bin string\n    \twhere to install the talvex binary (default "
       "\"/usr/local/bin/talvex\")\n  -dir string\n    \tconfig directory (default \"/etc/talvex\")\n"
       "  -host-key string\n    \tdaemon public host key line (seedless mode)\n  -key-file string\n    \tinstall "
       "this private key instead of generating one (shared client key)\n  -name string\n    \tmachine name "
       "(seedless mode: key is generated locally)\n  -secret string\n    \tenrollment secret: register with the "
       "daemon automatically\n  -server string\n    \tdaemon address host:port (seedless mode)\n  -target "
       "string\n    \tlocal address tunnels connect to (default \"127.0.0.1:22\")\n"},
  };
  for (const auto& [command, summary] : summaries) {
    SCOPED_TRACE(command);
    // All four help spellings must exit 0 with the summary on stderr and nothing on stdout.
    for (const char* help : {"-h", "-help", "--h", "--help"}) {
      // These variables are removed so the printed summary does not depend on the caller's
      // environment.
      auto result = runProcess({talvexBinary(), command, help}, {.unsetEnv = {"TALVEX_PUBLIC_ADDR", "TALVEX_ENROLL_SECRET"}});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, summary);
    }
    // An undefined flag is reported on one line, followed by the same summary, with status 2.
    auto unknown = runProcess({talvexBinary(), command, "-nosuch", "x"}, {.unsetEnv = {"TALVEX_PUBLIC_ADDR"}});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "flag provided but not defined: -nosuch\n" + summary);
  }
}

TEST(Dispatch, OptionErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"keygen", "-comment"}, "flag needs an argument: -comment\n"},
      {{"server", "-listen"}, "flag needs an argument: -listen\n"},
      {{"keygen", "---comment=x"}, "bad flag syntax: ---comment=x\n"},
      {{"show-host-key", "-=x"}, "bad flag syntax: -=x\n"},
  };
  // Each case is a flag missing its value or with malformed dashes; the message must be followed
  // straight away by that sub-command's usage header, e.g. "flag needs an argument:
  // -comment\nUsage of keygen:\n".
  for (const auto& c : cases) {
    auto result = talvex(c.args);
    // Streams the offending argument into the failure message.
    EXPECT_EQ(result.status, 2) << c.args[1];
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.firstLine + "Usage of " + c.args[0] + ":\n")) << result.err;
  }
}

TEST(Dispatch, SecretFromTheEnvironmentIsNeverShownInHelp) {
  // The secret is placed only in the environment; the help text must not echo it, for instance as
  // a default value.
  auto result = runProcess({talvexBinary(), "enroll", "-h"}, {.setEnv = {{"TALVEX_ENROLL_SECRET", "hunter2-hunter2-hunter2"}}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err.find("hunter2"), std::string::npos);
}

TEST(Dispatch, CommandNotYetBuiltFailsPlainly) {
  // With no options, enroll fails with status 1 and an "error: " line, unlike the status 2 used
  // for usage and flag errors.
  auto result = talvex({"enroll"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
}

}  // namespace
}  // namespace talvex
